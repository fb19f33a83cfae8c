/*
 * Splits a UTF-8 Turtle text into tokens that are views of that text. next() and peek() both draw
 * on scan(), which skips blanks and comments, looks at the first byte and hands over to a scanner
 * for that token shape. The scanners share pos_ and must move it past the token before calling
 * make(), which takes the token's end from it. Escapes are checked while scanning and applied
 * later by append_decoded, which leaves out bounds checks because it counts on that earlier check.
 */
#include "rdf_owl/importer/turtle_lexer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/utf8.h"

namespace zudizid::rdf_owl::importer {

namespace {

// Decodes the code point at `pos` (the text is valid UTF-8); sets `len`.
char32_t code_point_at(std::string_view s, size_t pos, size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the sequence length, and 0x7F >> n masks off its length bits. For C3 A9, n
  // is 2, C3 & 0x1F is 3, and (3 << 6) | 0x29 is U+00E9. `pos` must stand on a lead byte.
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> n);
  for (int i = 1; i < n && pos + i < s.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  // Capped at the bytes left, so a caller that adds `len` to its position cannot pass the end of
  // the text.
  len = std::min<size_t>(n, s.size() - pos);
  return cp;
}

constexpr bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The narrowest of three nested sets: pn_chars_u adds '_', and pn_chars adds '-', digits and
// combining marks. First characters are tested against the narrower sets, later ones against
// pn_chars. The gaps count too: U+00D7 and U+00F7, the multiplication and division signs, are no
// name characters.
constexpr bool pn_chars_base(char32_t c) {
  return in(c, 'A', 'Z') || in(c, 'a', 'z') || in(c, 0xC0, 0xD6) || in(c, 0xD8, 0xF6) || in(c, 0xF8, 0x2FF) ||
         in(c, 0x370, 0x37D) || in(c, 0x37F, 0x1FFF) || in(c, 0x200C, 0x200D) || in(c, 0x2070, 0x218F) ||
         in(c, 0x2C00, 0x2FEF) || in(c, 0x3001, 0xD7FF) || in(c, 0xF900, 0xFDCF) || in(c, 0xFDF0, 0xFFFD) ||
         in(c, 0x10000, 0xEFFFF);
}
constexpr bool pn_chars_u(char32_t c) { return pn_chars_base(c) || c == '_'; }
constexpr bool pn_chars(char32_t c) {
  return pn_chars_u(c) || c == '-' || in(c, '0', '9') || c == 0xB7 || in(c, 0x300, 0x36F) || in(c, 0x203F, 0x2040);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// pn_chars over the ASCII range, for the byte-at-a-time fast path.
constexpr std::array<bool, 128> kAsciiNameChar = [] {
  // Has 128 entries, so a byte must be known to be below 0x80 before it is used as an index. The
  // two tables below have 256 and take any byte.
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = pn_chars(c);
  return table;
}();

// ASCII characters a local name may hold anywhere after its first and
// end on: pn_chars and ':'.
constexpr std::array<bool, 256> kAsciiLocalRun = [] {
  std::array<bool, 256> table{};
  // '.' is left out because it may not end a name. A run over this table therefore stops at a
  // valid end wherever it stops.
  for (size_t c = 0; c < 128; ++c) table[c] = kAsciiNameChar[c] || c == ':';
  return table;
}();

// Bytes that end or refuse an IRI's plain run: controls, space, '<', '>',
// '"', '{', '}', '|', '^', '`' and the backslash.
constexpr std::array<bool, 256> kIriStop = [] {
  std::array<bool, 256> table{};
  // Bytes from 0x80 up stay false, so multi-byte characters pass through the plain run without
  // being decoded.
  for (int c = 0; c <= 0x20; ++c) table[c] = true;
  for (unsigned char c : std::string_view("<>\"{}|^`\\")) table[c] = true;
  return table;
}();

using common::ascii_iequals;

// Checks \uXXXX or \UXXXXXXXX at s[pos] == 'u' or 'U' and moves past it;
// appends the character to `out` when given.
bool unicode_escape(std::string_view s, size_t& pos, std::string* out) {
  const size_t digits = s[pos] == 'u' ? 4 : 8;
  // The last digit sits at pos + digits and has to lie inside the text: "u00E9" at 0 needs a size
  // of at least 5.
  if (pos + digits >= s.size()) return false;
  char32_t cp = 0;
  for (size_t i = 1; i <= digits; ++i) {
    const char c = s[pos + i];
    if (!is_hex(c)) return false;
    // c | 0x20 lowers a letter, so 'E' gives 'e' - 'a' + 10 = 14. Eight hex digits fill exactly 32
    // bits, so cp cannot overflow.
    cp = cp * 16 + static_cast<char32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  // Surrogates and values above 0x10FFFF are not characters and have no valid UTF-8 form.
  if (cp > 0x10FFFF || in(cp, 0xD800, 0xDFFF)) return false;
  if (out != nullptr) common::append_utf8(*out, cp);
  // Steps over the letter and its digits. On failure `pos` still stands on the letter, which iri()
  // uses to place its error.
  pos += digits + 1;
  return true;
}

// The escapes of a checked string body.
void append_string_body(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, slash - i));
    i = slash + 1;
    // Reads s[i] unchecked: string() has already refused a text in which nothing follows the
    // backslash.
    switch (s[i]) {
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'f': out += '\f'; break;
      case 'u':
      // unicode_escape has moved i past the whole escape, so `continue` goes round the loop and
      // skips the ++i below.
      case 'U': unicode_escape(s, i, &out); continue;
      default: out += s[i];  // '"', '\'' or '\\'
    }
    ++i;
  }
}

}  // namespace

void append_decoded(const Token& token, std::string& out) {
  // Without escapes the view is already the final text, whatever the kind.
  if (!token.escaped) {
    out.append(token.text);
    return;
  }
  const std::string_view s = token.text;
  if (token.kind == Tok::String) return append_string_body(s, out);
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
    } else if (token.kind == Tok::Iri) {
      ++i;
      unicode_escape(s, i, &out);
    } else {  // a local name's \x stands for x
      // "ex:a\.b" gives "ex:a.b". A percent escape has no backslash and stays as its three
      // characters.
      out += s[i + 1];
      i += 2;
    }
  }
}

// The token views error_, so a later error() call changes the text under an earlier Error token.
// Code that keeps the message has to copy it, as Reader does when it fills a Fault.
Token TurtleLexer::error(size_t pos, std::string what) {
  error_ = std::move(what);
  return {Tok::Error, error_, pos, pos_, false};
}

// The reference stays readable after next() consumes the token, because next() leaves peek_ as it
// is; the next scan made by peek() overwrites it. Reader::literal relies on this.
const Token& TurtleLexer::peek() {
  if (!peeked_) {
    peek_ = scan();
    peeked_ = true;
  }
  return peek_;
}

Token TurtleLexer::next() {
  if (peeked_) {
    peeked_ = false;
    return peek_;
  }
  return scan();
}

void TurtleLexer::skip_space_and_comments() {
  while (pos_ < text_.size()) {
    // A '#' inside an IRI does not get here, since iri() consumes everything up to the '>'. The
    // line break that ends a comment is skipped by the next turn of the loop.
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else if (c == '#') {
      while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
    } else {
      return;
    }
  }
}

Token TurtleLexer::scan() {
  skip_space_and_comments();
  const size_t start = pos_;
  // pos_ does not move at the end of the text, so further calls return End again.
  if (pos_ >= text_.size()) return make(Tok::End, start, {});
  const char c = text_[pos_];
  auto single = [&](Tok kind) {
    ++pos_;
    return make(kind, start, text_.substr(start, 1));
  };
  switch (c) {
    case '<': return iri(start);
    case '"':
    case '\'': return string(start);
    case '@': return lang_tag(start);
    case '^':
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '^') {
        pos_ += 2;
        return make(Tok::Carets, start, text_.substr(start, 2));
      }
      return error(start, "expected '^^'");
    case ';': return single(Tok::Semicolon);
    case ',': return single(Tok::Comma);
    case '[': return single(Tok::LBracket);
    case ']': return single(Tok::RBracket);
    case '(': return single(Tok::LParen);
    case ')': return single(Tok::RParen);
    case '.':
      // ".5" is a number, while a point with no digit after it is punctuation.
      if (pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) return number(start);
      return single(Tok::Dot);
    case '+':
    case '-': return number(start);
    case '_':
      // A '_' without ':' goes on to name(), which refuses it because a prefix may not start with
      // '_'.
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ':') return blank_node(start);
      break;
    default:
      if (is_digit(c)) return number(start);
  }
  return name(start);
}

Token TurtleLexer::iri(size_t start) {
  ++pos_;
  const size_t first = pos_;
  bool escaped = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (!kIriStop[static_cast<unsigned char>(c)]) {
      ++pos_;
      continue;
    }
    if (c == '>') {
      const std::string_view inner = text_.substr(first, pos_ - first);
      ++pos_;
      return make(Tok::Iri, start, inner, escaped);
    }
    if (c == '\\') {
      ++pos_;
      // In both failing cases pos_ is one past the backslash, so pos_ - 1 points the error at it.
      if (pos_ >= text_.size() || (text_[pos_] != 'u' && text_[pos_] != 'U') || !unicode_escape(text_, pos_, nullptr)) {
        return error(pos_ - 1, "bad escape in IRI");
      }
      escaped = true;
      continue;
    }
    return error(pos_, fmt::format("character not allowed in an IRI: {:?}", std::string(1, c)));
  }
  return error(start, "IRI without its closing '>'");
}

Token TurtleLexer::string(size_t start) {
  const char quote = text_[pos_];
  auto three_quotes = [&](size_t at) {
    return at + 2 < text_.size() && text_[at] == quote && text_[at + 1] == quote && text_[at + 2] == quote;
  };
  // An empty short string followed by something else, as in "" . , fails this test: the first
  // quote opens it and the second closes it at once.
  const bool long_form = three_quotes(pos_);
  pos_ += long_form ? 3 : 1;
  const size_t first = pos_;
  bool escaped = false;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == quote) {
      if (!long_form) {
        const std::string_view body = text_.substr(first, pos_ - first);
        ++pos_;
        return make(Tok::String, start, body, escaped);
      }
      if (three_quotes(pos_)) {
        // A long string may end in up to two more quotes: """a"""" is a".
        size_t end = pos_ + 3;
        while (end < text_.size() && text_[end] == quote && end - pos_ < 5) ++end;
        // For """a"""" the loop stops with `end` four past the first closing quote. Leaving out
        // the last three quotes gives the text a". The limit of 5 allows two quotes of content
        // plus the three that close.
        pos_ = end;
        return make(Tok::String, start, text_.substr(first, end - 3 - first), escaped);
      }
      // One or two quotes inside a long string are content.
      ++pos_;
      continue;
    }
    if (!long_form && (c == '\n' || c == '\r')) return error(pos_, "line break inside a short string");
    if (c == '\\') {
      const size_t at = pos_;
      // The escaped character is consumed together with its backslash, so \" cannot be taken for
      // the closing quote.
      ++pos_;
      if (pos_ >= text_.size()) return error(at, "string ends in a backslash");
      const char e = text_[pos_];
      switch (e) {
        case 't':
        case 'b':
        case 'n':
        case 'r':
        case 'f':
        case '"':
        case '\'':
        case '\\': ++pos_; break;
        case 'u':
        case 'U':
          if (!unicode_escape(text_, pos_, nullptr)) return error(at, "bad \\u escape in a string");
          break;
        default: return error(at, fmt::format("unknown escape \\{} in a string", e));
      }
      escaped = true;
      continue;
    }
    ++pos_;
  }
  return error(start, "string without its closing quote");
}

Token TurtleLexer::lang_tag(size_t start) {
  ++pos_;
  const size_t first = pos_;
  while (pos_ < text_.size() && is_alpha(text_[pos_])) ++pos_;
  if (pos_ == first) return error(start, "expected a language tag or directive after '@'");
  // A '-' is taken only when a letter or digit follows: "en-GB" is read whole, while "en-" stops
  // after "en". The first part holds letters only, later parts digits as well.
  while (pos_ + 1 < text_.size() && text_[pos_] == '-' && (is_alpha(text_[pos_ + 1]) || is_digit(text_[pos_ + 1]))) {
    ++pos_;
    while (pos_ < text_.size() && (is_alpha(text_[pos_]) || is_digit(text_[pos_]))) ++pos_;
  }
  return make(Tok::LangTag, start, text_.substr(first, pos_ - first));
}

Token TurtleLexer::number(size_t start) {
  if (text_[pos_] == '+' || text_[pos_] == '-') ++pos_;
  auto digits = [&] {
    const size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ - from;
  };
  const size_t whole = digits();
  size_t fraction = 0;
  bool point = false;
  // A point belongs to the number only when a digit follows it; otherwise it
  // ends the statement ("ex:a ex:b 3.").
  if (pos_ + 1 < text_.size() && text_[pos_] == '.' && is_digit(text_[pos_ + 1])) {
    point = true;
    ++pos_;
    fraction = digits();
  } else if (whole == 0 && pos_ < text_.size() && text_[pos_] == '.') {
    // Reached by a sign followed by a point without a digit, such as "+.".
    return error(start, "expected digits");
  }
  // The kind follows from the spelling: "3" is Integer, "3.5" Decimal, and an exponent makes it
  // Double, so "3e0" is a Double too.
  Tok kind = point ? Tok::Decimal : Tok::Integer;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    const size_t mark = pos_;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) {
      // An 'e' straight after a number must start an exponent, so "1ex" is an error and not the
      // number 1 followed by a word.
      pos_ = mark;
      return error(mark, "exponent without digits");
    }
    kind = Tok::Double;
  }
  // Catches a lone sign and also "+e5", which has exponent digits but none before them.
  if (whole + fraction == 0) return error(start, "expected a number");
  return make(kind, start, text_.substr(start, pos_ - start));
}

void TurtleLexer::skip_name_chars() {
  size_t last_good = pos_;
  size_t len = 0;
  while (pos_ < text_.size()) {
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b < 0x80) {
      if (kAsciiNameChar[b]) {
        last_good = ++pos_;
      } else if (b == '.') {
        // The point is passed but last_good stays behind. In "a.b." last_good ends at 3, just
        // after the b, so the first point belongs to the name and the last one is handed back.
        ++pos_;
      } else {
        break;
      }
      continue;
    }
    if (!pn_chars(code_point_at(text_, pos_, len))) break;
    pos_ += len;
    last_good = pos_;
  }
  pos_ = last_good;  // trailing points end the statement
}

Token TurtleLexer::blank_node(size_t start) {
  pos_ += 2;
  size_t len = 0;
  if (pos_ < text_.size()) {
    const char32_t c = code_point_at(text_, pos_, len);
    // A label may start with a digit or '_', which a prefix may not, but not with '-' or '.'.
    if (!(pn_chars_u(c) || in(c, '0', '9'))) return error(pos_, "bad blank node label");
    pos_ += len;
  } else {
    return error(start, "bad blank node label");
  }
  skip_name_chars();
  return make(Tok::BlankNode, start, text_.substr(start, pos_ - start));
}

bool TurtleLexer::local_part(bool& escaped, const char*& fault) {
  size_t last_good = pos_;
  bool first = true;
  size_t len = 0;
  while (pos_ < text_.size()) {
    const char ch = text_[pos_];
    // The first character skips this fast path because its rules are stricter: '-' is in the table
    // but may not come first.
    if (!first && kAsciiLocalRun[static_cast<unsigned char>(ch)]) {
      // The common case: a run of ASCII name characters and colons.
      do {
        ++pos_;
      } while (pos_ < text_.size() && kAsciiLocalRun[static_cast<unsigned char>(text_[pos_])]);
      last_good = pos_;
      continue;
    }
    if (ch == '%') {
      if (pos_ + 2 >= text_.size() || !is_hex(text_[pos_ + 1]) || !is_hex(text_[pos_ + 2])) {
        fault = "bad percent escape in a prefixed name";
        return false;
      }
      // Stays in the token as written, so `escaped` is not set for it.
      pos_ += 3;
    } else if (ch == '\\') {
      static constexpr std::string_view kEscapable = "_~.-!$&'()*+,;=/?#@%";
      if (pos_ + 1 >= text_.size() || kEscapable.find(text_[pos_ + 1]) == std::string_view::npos) {
        fault = "bad escape in a prefixed name";
        return false;
      }
      escaped = true;
      // An escaped character counts as a good end, so "ex:a\." keeps its point while "ex:a." does
      // not.
      pos_ += 2;
    } else {
      const auto b = static_cast<unsigned char>(ch);
      char32_t c = b;
      len = 1;
      bool ok = false;
      if (b < 0x80) {
        // A first character may be a digit or ':' but not '-' or '.'; the point is absent from
        // kAsciiNameChar.
        ok = first ? (kAsciiNameChar[b] && b != '-') || b == ':' : kAsciiNameChar[b] || b == ':' || b == '.';
      } else {
        c = code_point_at(text_, pos_, len);
        ok = first ? pn_chars_u(c) : pn_chars(c);
      }
      if (!ok) break;
      pos_ += len;
      if (c == '.') {
        first = false;
        continue;  // not a good end
      }
    }
    first = false;
    last_good = pos_;
  }
  // Goes back over trailing points. An empty local part succeeds as well, which makes "ex:" a
  // valid name.
  pos_ = last_good;
  return true;
}

Token TurtleLexer::name(size_t start) {
  // PN_PREFIX (or a keyword) up to ':' or the end of the word.
  size_t len = 0;
  const char32_t c0 = code_point_at(text_, pos_, len);
  if (c0 != ':') {
    if (!pn_chars_base(c0)) {
      return error(start, fmt::format("unexpected character {:?}", std::string(text_.substr(pos_, len))));
    }
    pos_ += len;
    skip_name_chars();
    const std::string_view word = text_.substr(start, pos_ - start);
    // The colon is tested before the keywords, so a prefix may be called "a" or "base": "a:b" is a
    // PName. In "true." the word is "true", since skip_name_chars gave the point back.
    if (pos_ >= text_.size() || text_[pos_] != ':') {
      if (word == "a") return make(Tok::A, start, word);
      if (word == "true") return make(Tok::True, start, word);
      if (word == "false") return make(Tok::False, start, word);
      // PREFIX and BASE match in any case; a, true and false have to be written exactly.
      if (ascii_iequals(word, "prefix")) return make(Tok::SparqlPrefix, start, word);
      if (ascii_iequals(word, "base")) return make(Tok::SparqlBase, start, word);
      return error(start, fmt::format("unexpected word '{}'", word));
    }
  }
  ++pos_;  // ':'
  bool escaped = false;
  const char* fault = nullptr;
  if (!local_part(escaped, fault)) return error(pos_, fault);
  return make(Tok::PName, start, text_.substr(start, pos_ - start), escaped);
}

}  // namespace zudizid::rdf_owl::importer
