/*
 * Parses Turtle into subject, predicate and object views, one token at a time. Reader::run passes
 * each token to statement_start when no construct is open, else to in_frame, which acts on the
 * state of the innermost Frame. Nesting lives on stack_ and not in recursive calls, so deep input
 * costs heap memory, not call stack. A term already in its final form stays a view of the source;
 * one that must be built is stored by keep(). Views from read_turtle_views therefore need both the
 * source text and the document alive, while read_turtle copies the triples into strings of their
 * own.
 */
#include "rdf_owl/importer/turtle_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/cancel.h"
#include "rdf_owl/importer/turtle_lexer.h"

namespace zudizid::rdf_owl::importer {

std::string TurtleError::display() const {
  return fmt::format("Turtle syntax error at line {}, column {}: {}", line, column, message);
}

// Copies go one after another into the current block. When one does not fit, a new block is
// started, at least kBlockSize long, and the rest of the old one stays unused. Blocks are not
// resized and sit on the heap, so earlier views hold while blocks_ grows.
std::string_view TurtleDocument::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) {
    const size_t size = std::max(kBlockSize, text.size());
    blocks_.push_back(std::unique_ptr<char[]>(new char[size]));  // not zeroed
    free_ = blocks_.back().get();
    left_ = size;
  }
  std::memcpy(free_, text.data(), text.size());
  const std::string_view kept(free_, text.size());
  free_ += text.size();
  left_ -= text.size();
  return kept;
}

namespace {

// One open construct. `Statement` is a top-level subject with its
// predicate-object list, `PropertyList` a "[ ... ]", `Collection` a "( ... )".
struct Frame {
  // A Statement closes with '.', a PropertyList with ']' and a Collection with ')'. A Collection
  // is in state Items for its whole life; the other two kinds move through the verb and object
  // states.
  enum class Kind { Statement, PropertyList, Collection } kind;
  enum class State {
    SubjectPending,  // a collection is building this statement's subject
    VerbRequired,    // after a subject or "[": a verb must follow
    VerbOptional,    // after ";": a verb, another ";" or the end
    BlankSubject,    // after a "[ ... ]" subject: a verb or "."
    Object,          // after a verb or ",": an object must follow
    ObjectPending,   // a collection is building the current object
    AfterObject,     // after an object: ",", ";" or the end
    Items,           // inside a collection
  } state;
  std::string_view subject;
  std::string_view predicate;
  // Filled for a Collection only. Its list cells are made at the ')', when the number of items is
  // known.
  std::vector<std::string_view> items;
};

using State = Frame::State;
using Kind = Frame::Kind;

// Escapes just the backslash, the double quote, LF and CR, and copies the runs between them whole.
// Other characters stay raw, so a literal written with \t ends up holding a real tab. Different
// spellings of one value thus give one term text.
void append_escaped_literal(std::string_view value, std::string& out) {
  for (size_t i = 0;;) {
    const size_t stop = std::min(value.find_first_of("\\\"\n\r", i), value.size());
    out.append(value.substr(i, stop - i));
    if (stop == value.size()) return;
    switch (value[stop]) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += "\\r"; break;
    }
    i = stop + 1;
  }
}

// Bytes of text per triple in a typical document (prefixed names, short
// literals): the triple list is reserved for that many up front.
constexpr size_t kBytesPerTripleGuess = 24;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), lex_(text) {
    // Growing a list of a million triples moves every one several times.
    out_.triples.reserve(text.size() / kBytesPerTripleGuess);
  }

  std::expected<TurtleDocument, TurtleError> run();

 private:
  struct Fault {
    size_t pos;
    std::string message;
  };
  using Step = std::optional<Fault>;

  Step statement_start(const Token& t);
  Step in_frame(const Token& t);
  Step directive(bool sparql, bool is_prefix);
  // A term that can stand as subject or object, from `t` (and a literal's
  // suffix); nullopt with `fault` when `t` starts none.
  std::optional<std::string_view> simple_term(const Token& t, bool allow_literal, Step& fault);
  std::optional<std::string_view> literal(const Token& t, Step& fault);
  std::string_view iri_text(const Token& t);
  // The decoded text of an escaped token, kept in the document.
  std::string_view decoded(const Token& t);
  std::string_view fresh_blank();
  // A token's text as messages show it.
  static std::string shown(const Token& t) {
    std::string text;
    append_decoded(t, text);
    return text;
  }
  // The source text from `from` to `to`.
  std::string_view span(size_t from, size_t to) const { return text_.substr(from, to - from); }
  // Hands a finished term (a collection's head) to the frame below.
  void deliver(std::string_view term);
  // The views are stored as they are, so they must point into the source text, a constant or the
  // document's blocks, not into scratch_ or value_.
  void emit(std::string_view s, std::string_view p, std::string_view o) { out_.triples.push_back({s, p, o}); }
  TurtleError error_at(size_t pos, std::string message) const;

  std::string_view text_;
  TurtleLexer lex_;
  std::vector<Frame> stack_;
  TurtleDocument out_;
  // Keys and values are views as well, into the source or the document's blocks. The values are
  // namespace IRIs without their brackets.
  std::unordered_map<std::string_view, std::string_view> prefixes_;
  uint64_t blank_counter_ = 0;
  std::string scratch_;  // a term being built, before it is kept
  std::string value_;    // a literal's decoded value
};

// Counts from the start of the text, which is affordable because it runs once, when the read ends.
// Lines and columns start at 1. UTF-8 continuation bytes are not counted, so a two-byte é moves
// the column by one.
TurtleError Reader::error_at(size_t pos, std::string message) const {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos && i < text_.size(); ++i) {
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column, std::move(message)};
}

// Overwrites scratch_, so it must not be called while another term is being built there.
std::string_view Reader::decoded(const Token& t) {
  scratch_.clear();
  append_decoded(t, scratch_);
  return out_.keep(scratch_);
}

std::string_view Reader::fresh_blank() {
  // '#' is not allowed in a label that the lexer accepts, so "_:#1" cannot clash with a blank node
  // named in the text. The buffer has room for the three characters and the 20 digits of the
  // largest counter.
  char buffer[32] = "_:#";
  auto [end, ec] = std::to_chars(buffer + 3, buffer + sizeof buffer, ++blank_counter_);
  return out_.keep(std::string_view(buffer, end - buffer));
}

std::string_view Reader::iri_text(const Token& t) {
  if (t.kind == Tok::A) return kRdfType;
  // Prefixed names are not expanded here, even when the prefix is declared; only a literal's
  // datatype is.
  if (t.kind == Tok::PName) return t.escaped ? decoded(t) : t.text;
  if (!t.escaped) return span(t.pos, t.end);  // "<...>" as written
  // The token's text lacks the brackets, so they are put back around the decoded IRI.
  scratch_.assign(1, '<');
  append_decoded(t, scratch_);
  scratch_ += '>';
  return out_.keep(scratch_);
}

std::optional<std::string_view> Reader::literal(const Token& t, Step& fault) {
  // A short double-quoted string without escapes is written as its term is.
  const bool as_written = !t.escaped && text_[t.pos] == '"' && t.end - t.pos == t.text.size() + 2;
  // `after` refers to the lexer's peek slot, which next() does not overwrite, so its kind can
  // still be tested once the token is consumed. If it is an Error token, it stays there and is
  // reported on the next read.
  const Token& after = lex_.peek();
  if (after.kind != Tok::LangTag && after.kind != Tok::Carets) {
    if (as_written) return span(t.pos, t.end);
  } else if (after.kind == Tok::LangTag && as_written && after.pos == t.end) {
    return span(t.pos, lex_.next().end);
  }
  value_.clear();
  // Decoded into value_ first and escaped again into scratch_, so the result does not depend on
  // how the source spelled it.
  append_decoded(t, value_);
  scratch_.assign(1, '"');
  append_escaped_literal(value_, scratch_);
  scratch_ += '"';
  if (after.kind == Tok::LangTag) {
    scratch_ += '@';
    scratch_ += lex_.next().text;
  } else if (after.kind == Tok::Carets) {
    const size_t carets_end = lex_.next().end;
    const Token dt = lex_.next();
    if (dt.kind != Tok::Iri && dt.kind != Tok::PName) {
      fault = Fault{dt.pos, dt.kind == Tok::Error ? std::string(dt.text) : "expected a datatype IRI after '^^'"};
      return std::nullopt;
    }
    std::optional<std::string_view> ns;
    size_t colon = 0;
    if (dt.kind == Tok::PName) {
      colon = dt.text.find(':');  // the prefix part holds no escapes
      // A declared prefix makes the datatype a full IRI; an undeclared one leaves `ns` empty and
      // the name as written.
      if (auto it = prefixes_.find(dt.text.substr(0, colon)); it != prefixes_.end()) ns = it->second;
    }
    // The span serves only when string, carets and datatype touch. Carets are two bytes long, so
    // carets_end - 2 is where they start.
    if (as_written && !dt.escaped && !ns && t.end == carets_end - 2 && dt.pos == carets_end) {
      return span(t.pos, dt.end);  // "lex"^^<iri> or "lex"^^p:x as written
    }
    scratch_ += "^^";
    if (ns) {
      scratch_ += '<';
      scratch_ += *ns;
      Token local = dt;
      local.text = dt.text.substr(colon + 1);
      append_decoded(local, scratch_);
      scratch_ += '>';
    } else if (dt.kind == Tok::Iri) {
      scratch_ += '<';
      append_decoded(dt, scratch_);
      scratch_ += '>';
    } else {
      append_decoded(dt, scratch_);
    }
  }
  return out_.keep(scratch_);
}

std::optional<std::string_view> Reader::simple_term(const Token& t, bool allow_literal, Step& fault) {
  switch (t.kind) {
    case Tok::Iri:
    case Tok::PName: return iri_text(t);
    case Tok::BlankNode: return t.text;
    default: break;
  }
  // Returns without a fault, so the caller words the message for the place it is in.
  if (!allow_literal) return std::nullopt;
  switch (t.kind) {
    case Tok::Integer:
    case Tok::Decimal:
    case Tok::Double:
    case Tok::True:
    case Tok::False: return t.text;
    case Tok::String: return literal(t, fault);
    default: return std::nullopt;
  }
}

Reader::Step Reader::directive(bool sparql, bool is_prefix) {
  std::string_view name;
  if (is_prefix) {
    const Token ns = lex_.next();
    // A PName holds at least its ':', so back() has a character to read. "p:x" is refused because
    // it does not end in one.
    if (ns.kind != Tok::PName || ns.text.back() != ':') {
      return Fault{ns.pos, ns.kind == Tok::Error ? std::string(ns.text) : "expected a prefix name ending in ':'"};
    }
    const std::string_view written = ns.escaped ? decoded(ns) : ns.text;
    name = written.substr(0, written.size() - 1);
  }
  const Token iri = lex_.next();
  if (iri.kind != Tok::Iri) return Fault{iri.pos, iri.kind == Tok::Error ? std::string(iri.text) : "expected an IRI"};
  // A second declaration of a prefix replaces the first for the terms that follow; triples already
  // emitted are not touched.
  if (is_prefix) prefixes_[name] = iri.escaped ? decoded(iri) : iri.text;
  // The @ forms end in '.', the PREFIX and BASE forms do not.
  if (!sparql) {
    const Token dot = lex_.next();
    if (dot.kind != Tok::Dot) {
      return Fault{dot.pos, dot.kind == Tok::Error ? std::string(dot.text) : "expected '.' after a directive"};
    }
  }
  return std::nullopt;
}

void Reader::deliver(std::string_view term) {
  // There is a frame here because a Collection is pushed on top of another frame, never onto an
  // empty stack. The caller must have popped the Collection first.
  Frame& f = stack_.back();
  if (f.kind == Kind::Collection) {
    f.items.push_back(term);
  } else if (f.state == State::ObjectPending) {
    emit(f.subject, f.predicate, term);
    f.state = State::AfterObject;
  } else {  // SubjectPending
    f.subject = term;
    f.state = State::VerbRequired;
  }
}

Reader::Step Reader::statement_start(const Token& t) {
  if (t.kind == Tok::LangTag && (t.text == "prefix" || t.text == "base")) return directive(false, t.text == "prefix");
  if (t.kind == Tok::SparqlPrefix || t.kind == Tok::SparqlBase) return directive(true, t.kind == Tok::SparqlPrefix);
  if (t.kind == Tok::LBracket) {
    const std::string_view blank = fresh_blank();
    // "[]" is a plain subject and needs a predicate next. "[ ex:p 1 ]" may stand alone, so its
    // statement waits in BlankSubject, where '.' is accepted.
    if (lex_.peek().kind == Tok::RBracket) {
      lex_.next();
      stack_.push_back({Kind::Statement, State::VerbRequired, blank, {}, {}});
      return std::nullopt;
    }
    stack_.push_back({Kind::Statement, State::BlankSubject, blank, {}, {}});
    stack_.push_back({Kind::PropertyList, State::VerbRequired, blank, {}, {}});
    return std::nullopt;
  }
  if (t.kind == Tok::LParen) {
    // The subject is still unknown. deliver() fills it in once the collection closes.
    stack_.push_back({Kind::Statement, State::SubjectPending, {}, {}, {}});
    stack_.push_back({Kind::Collection, State::Items, {}, {}, {}});
    return std::nullopt;
  }
  Step fault;
  auto subject = simple_term(t, false, fault);
  if (!subject) {
    return Fault{t.pos, t.kind == Tok::Error ? std::string(t.text) : fmt::format("expected a subject, found '{}'", shown(t))};
  }
  stack_.push_back({Kind::Statement, State::VerbRequired, *subject, {}, {}});
  return std::nullopt;
}

Reader::Step Reader::in_frame(const Token& t) {
  Frame& f = stack_.back();
  if (t.kind == Tok::Error) return Fault{t.pos, std::string(t.text)};
  // Not used for a Collection, whose ')' is handled in the Items branch.
  const Tok close = f.kind == Kind::Statement ? Tok::Dot : Tok::RBracket;

  // An object, or an item of a collection.
  if (f.state == State::Object || f.state == State::Items) {
    const bool item = f.state == State::Items;
    if (item && t.kind == Tok::RParen) {
      // The items are moved out before the pop, which destroys the frame and leaves `f` dangling.
      // deliver() then looks up the new top frame itself.
      std::vector<std::string_view> items = std::move(f.items);
      stack_.pop_back();
      std::string_view head = kRdfNil;
      if (!items.empty()) {
        std::vector<std::string_view> cells(items.size());
        // The cells are all named before the loop, because each rest triple names the cell after
        // it. (1 2) gives _:#1 with first 1 and rest _:#2, then _:#2 with first 2 and rest
        // kRdfNil; _:#1 is the head. An empty collection makes no cells and is kRdfNil itself.
        for (auto& cell : cells) cell = fresh_blank();
        for (size_t i = 0; i < items.size(); ++i) {
          emit(cells[i], kRdfFirst, items[i]);
          emit(cells[i], kRdfRest, i + 1 < items.size() ? cells[i + 1] : kRdfNil);
        }
        head = cells[0];
      }
      deliver(head);
      return std::nullopt;
    }
    if (t.kind == Tok::LBracket) {
      const std::string_view blank = fresh_blank();
      if (item) {
        f.items.push_back(blank);
      } else {
        // The triple that links to the blank node is emitted before the node's own triples. The
        // state is set now because push_back below may move the frames and leave `f` dangling.
        emit(f.subject, f.predicate, blank);
        f.state = State::AfterObject;
      }
      // "[]" gets no frame: a PropertyList starts in VerbRequired, which would refuse the ']'.
      if (lex_.peek().kind == Tok::RBracket) {
        lex_.next();
      } else {
        stack_.push_back({Kind::PropertyList, State::VerbRequired, blank, {}, {}});
      }
      return std::nullopt;
    }
    if (t.kind == Tok::LParen) {
      // Set before the push for the same reason. An enclosing collection keeps its state, since
      // deliver() just appends to its items.
      if (!item) f.state = State::ObjectPending;
      stack_.push_back({Kind::Collection, State::Items, {}, {}, {}});
      return std::nullopt;
    }
    Step fault;
    auto term = simple_term(t, true, fault);
    // Tested before `term`, because a bad datatype leaves `term` empty as well and its own message
    // says more.
    if (fault) return fault;
    if (!term) return Fault{t.pos, fmt::format("expected an object, found '{}'", shown(t))};
    if (item) {
      f.items.push_back(*term);
    } else {
      emit(f.subject, f.predicate, *term);
      f.state = State::AfterObject;
    }
    return std::nullopt;
  }

  // A verb.
  if (f.state == State::VerbRequired || f.state == State::VerbOptional || f.state == State::BlankSubject) {
    if (t.kind == Tok::Iri || t.kind == Tok::PName || t.kind == Tok::A) {
      f.predicate = iri_text(t);
      f.state = State::Object;
      return std::nullopt;
    }
    // Extra semicolons are skipped, as in "ex:a ex:b 1 ;; ex:c 2 ."
    if (f.state == State::VerbOptional && t.kind == Tok::Semicolon) return std::nullopt;
    // A close is accepted after ';' or after a "[ ... ]" subject, but not in VerbRequired, where a
    // subject would be left without a predicate.
    if (f.state != State::VerbRequired && t.kind == close) {
      stack_.pop_back();
      return std::nullopt;
    }
    return Fault{t.pos, fmt::format("expected a predicate, found '{}'", shown(t))};
  }

  // After an object.
  if (t.kind == Tok::Comma) {
    // The predicate stays in the frame, so the next object reuses it; after ';' the subject stays
    // and a new verb replaces the predicate.
    f.state = State::Object;
  } else if (t.kind == Tok::Semicolon) {
    f.state = State::VerbOptional;
  } else if (t.kind == close) {
    stack_.pop_back();
  } else {
    return Fault{t.pos, fmt::format("expected ',', ';' or '{}', found '{}'", close == Tok::Dot ? "." : "]", shown(t))};
  }
  return std::nullopt;
}

std::expected<TurtleDocument, TurtleError> Reader::run() {
  // `read` counts tokens from 0, so cancellation is checked at the first token and then every
  // 4096.
  for (uint64_t read = 0;; ++read) {
    const Token t = lex_.next();
    // A statement's cancel ends the read; the caller checks the token
    // before it looks at the error.
    if (read % 4096 == 0 && common::cancel_requested()) return std::unexpected(error_at(t.pos, "cancelled"));
    if (t.kind == Tok::Error) return std::unexpected(error_at(t.pos, std::string(t.text)));
    if (t.kind == Tok::End) {
      // A frame still open means that a '.', ']' or ')' is missing.
      if (!stack_.empty()) return std::unexpected(error_at(t.pos, "text ends inside a statement"));
      // The document is moved out, so a Reader serves for one run.
      return std::move(out_);
    }
    Step fault = stack_.empty() ? statement_start(t) : in_frame(t);
    if (fault) return std::unexpected(error_at(fault->pos, std::move(fault->message)));
  }
}

}  // namespace

std::expected<TurtleDocument, TurtleError> read_turtle_views(std::string_view text) { return Reader(text).run(); }

std::expected<std::vector<Triple>, TurtleError> read_turtle(std::string_view text) {
  auto document = read_turtle_views(text);
  if (!document) return std::unexpected(std::move(document.error()));
  std::vector<Triple> triples;
  triples.reserve(document->triples.size());
  // The strings are copied while `document` still owns the blocks that its views point into.
  for (const TripleView& t : document->triples) {
    triples.push_back({std::string(t.subject), std::string(t.predicate), std::string(t.object)});
  }
  return triples;
}

}  // namespace zudizid::rdf_owl::importer
