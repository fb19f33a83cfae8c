// Search text -> user tree (grammar) -> query objects. The logical tree of
// the design is folded into the conversion: a node is built straight into
// its query, and an emptied clause (one whose every child vanished) becomes
// nothing, as trimming would make it.
#include "fulltext/query/query_parser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "common/io_error.h"
#include "fulltext/query/boolean_query.h"
#include "fulltext/query/fuzzy_term_query.h"
#include "fulltext/query/literal_values.h"
#include "fulltext/query/phrase_prefix_query.h"
#include "fulltext/query/phrase_query.h"
#include "fulltext/query/range_query.h"
#include "fulltext/query/regex_query.h"
#include "fulltext/query/term_query.h"
#include "fulltext/query/term_set_query.h"
#include "fulltext/query_grammar/query_grammar.h"

namespace fendral::query {

using query_grammar::UserInputAst;
using query_grammar::UserInputLeaf;
using query_grammar::UserInputLiteral;
using Kind = QueryParserError::Kind;

namespace {

QueryParserError error(Kind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

// What a node converts to: a query (absent when the node vanished) and the
// errors met on the way.
struct QueryParser::Built {
  std::shared_ptr<const Query> query;
  // Errors move up in the order of a clause's items, so the first one met ends up at the front,
  // where parse takes it.
  std::vector<QueryParserError> errors;
  bool only_excluding = false;  // a clause whose every child is excluding
};

// Recursive over three node shapes: a clause becomes a BooleanQuery of its children's queries, a
// boost wraps its inner query, and a leaf goes to the converter of its kind. The tree is taken by
// value because children are moved out of it on the way down.
QueryParser::Built QueryParser::convert(UserInputAst ast) const {
  if (auto* clause = std::get_if<UserInputAst::Clause>(&ast.v)) {
    Built out;
    std::vector<BooleanQuery::Clause> clauses;
    // Stays true while each child is either MustNot or itself only_excluding. For -a -b it ends
    // true. For a -b it ends false if a builds a query, but true if a yields no token, since a
    // vanished leaf counts as excluding. A clause with no items also ends true.
    bool all_excluding = true;
    const Occur fallback = and_by_default_ ? Occur::Must : Occur::Should;
    for (auto& [occur, child] : clause->items) {
      const Occur o = occur.value_or(fallback);
      Built b = convert(std::move(child));
      for (auto& e : b.errors) out.errors.push_back(std::move(e));
      if (o != Occur::MustNot && !b.only_excluding) all_excluding = false;
      if (b.query) clauses.emplace_back(o, std::move(b.query));
    }
    out.only_excluding = all_excluding;
    // A clause made only of MustNot children still builds a query; the flag lets parse refuse it
    // at the top, while a nested one as in a (-b) passes.
    if (!clauses.empty()) out.query = std::make_shared<BooleanQuery>(std::move(clauses));
    return out;
  }
  if (auto* boost = std::get_if<UserInputAst::Boost>(&ast.v)) {
    Built b = convert(std::move(*boost->inner));
    const float factor = static_cast<float>(boost->factor);
    // A factor within 1.1920929e-7 of 1 gets no wrapper. Otherwise a vanished inner node becomes a
    // boosted EmptyQuery, while only_excluding and the errors pass through from the inner node.
    if (std::fabs(factor - 1.0f) >= 1.1920929e-7f) {
      b.query = std::make_shared<BoostQuery>(b.query ? b.query : std::make_shared<EmptyQuery>(), factor);
    }
    return b;
  }
  auto& leaf = std::get<UserInputLeaf>(ast.v);
  Built out;
  std::visit(
      [&](auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, UserInputLiteral>) {
          out = convert_literal(l);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::All>) {
          out.query = std::make_shared<AllQuery>();
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Range>) {
          out = convert_range(l);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Set>) {
          out = convert_set(l);
        } else if constexpr (std::is_same_v<T, UserInputLeaf::Exists>) {
          out.errors.push_back(error(Kind::UnsupportedQuery, "Unsupported query: Exists queries are not supported."));
        } else {
          out = convert_regex(l);
        }
      },
      leaf.v);
  // A leaf that builds nothing stands as an empty clause, which excludes.
  out.only_excluding = !out.query;
  return out;
}

// The grammar keeps a star that ends a bare word inside the word ("librar*"),
// where the tokenizer would drop it and the word would be searched as is.
// Such a word is a prefix search of the word before the star, as a quoted
// text followed by a star is.
static UserInputLiteral with_trailing_star_as_prefix(const UserInputLiteral& lit) {
  // Returned as written: quoted text, a literal already marked as prefix, a lone star, and a star
  // after a backslash. Otherwise librar* becomes librar with prefix set, and convert_target judges
  // its tokens.
  const std::string& w = lit.phrase;
  if (lit.delimiter != query_grammar::Delimiter::None || lit.prefix || w.size() < 2 || w.back() != '*' ||
      w[w.size() - 2] == '\\') {
    return lit;
  }
  UserInputLiteral stripped = lit;
  stripped.phrase.pop_back();
  stripped.prefix = true;
  return stripped;
}

// Finds the fields to search, lets convert_target build the leaves of each, and joins them. No
// leaf and no error is a valid outcome: a literal whose text yields no token vanishes.
QueryParser::Built QueryParser::convert_literal(const UserInputLiteral& written) const {
  const UserInputLiteral lit = with_trailing_star_as_prefix(written);
  Built out;
  // (field, JSON path) pairs the literal is searched in.
  std::vector<std::pair<schema::Field, std::string>> targets;
  if (!lit.field_name) {
    if (default_fields_.empty()) {
      out.errors.push_back(error(Kind::NoDefaultField, "No default field declared and no field specified in query"));
      return out;
    }
    for (schema::Field f : default_fields_) targets.emplace_back(f, "");
  } else if (auto found = schema_.find_field(*lit.field_name)) {
    // The name may run on into a JSON path, which find_field hands back as the second part.
    targets.emplace_back(found->first, std::string(found->second));
  } else {
    // Not a field: a path inside every default JSON field.
    for (schema::Field f : default_fields_) {
      const auto& type = schema_.get_field_entry(f).field_type;
      if (type.tag() == schema::FieldTypeTag::JsonObject && type.text_indexing() != nullptr) {
        targets.emplace_back(f, *lit.field_name);
      }
    }
    if (targets.empty()) {
      out.errors.push_back(error(Kind::FieldDoesNotExist, fmt::format("Field does not exist: '{}'", *lit.field_name)));
      return out;
    }
  }
  std::vector<std::shared_ptr<const Query>> leaves;
  std::vector<QueryParserError> errors;
  // Targets fail independently: their errors gather in a local list that counts only when no
  // target built a leaf. With a text field and a numeric field as defaults, a word that cannot be
  // read as a number still searches the text field without an error.
  for (const auto& [f, path] : targets) {
    std::vector<std::shared_ptr<const Query>> made;
    convert_target(f, path, lit, made, errors);
    auto boost = field_boosts_.find(f);
    for (auto& q : made) {
      if (boost != field_boosts_.end() && std::fabs(boost->second - 1.0f) >= 1.1920929e-7f) {
        q = std::make_shared<BoostQuery>(std::move(q), boost->second);
      }
      leaves.push_back(std::move(q));
    }
  }
  if (leaves.empty()) {
    out.errors = std::move(errors);
    return out;
  }
  if (leaves.size() == 1) {
    out.query = std::move(leaves.front());
  } else {
    // Should regardless of and_by_default_: one matching field, or one matching reading of a JSON
    // value, is enough.
    std::vector<BooleanQuery::Clause> clauses;
    for (auto& q : leaves) clauses.emplace_back(Occur::Should, std::move(q));
    out.query = std::make_shared<BooleanQuery>(std::move(clauses));
  }
  return out;
}

// Checks go from the field to the text: indexed, path allowed, then by type. Non-text fields read
// the whole phrase as one typed value; text and JSON fields use the field's tokenizer, and the
// number of tokens picks the kind of query. On failure errors gains one entry and leaves is
// untouched.
void QueryParser::convert_target(schema::Field field, std::string_view json_path, const UserInputLiteral& lit,
                                 std::vector<std::shared_ptr<const Query>>& leaves,
                                 std::vector<QueryParserError>& errors) const {
  const auto& entry = schema_.get_field_entry(field);
  const std::string& text = lit.phrase;
  auto fail = [&](Kind k, std::string message) { errors.push_back(error(k, std::move(message))); };
  const auto tag = entry.field_type.tag();
  if (!entry.is_indexed()) return fail(Kind::FieldNotIndexed, fmt::format("The field '{}' is not declared as indexed", entry.name));
  if (!json_path.empty() && tag != schema::FieldTypeTag::JsonObject) {
    return fail(Kind::FieldDoesNotExist, fmt::format("Field does not exist: '{}.{}'", entry.name, json_path));
  }
  if (tag != schema::FieldTypeTag::Str && tag != schema::FieldTypeTag::JsonObject) {
    // The result has two layers: an empty optional means the field's type has no typed terms, an
    // error inside it means the text could not be read as a value of that type.
    auto t = typed_term(field, entry, text, true);
    if (!t) {
      return fail(Kind::UnsupportedQuery, fmt::format("Unsupported query: terms of field {} are not supported.",
                                                      zudizid::common::debug_quote(entry.name)));
    }
    if (!*t) return errors.push_back(std::move(t->error()));
    leaves.push_back(term_query(std::move(**t)));
    return;
  }
  const auto* indexing = entry.field_type.text_indexing();
  auto analyzer = tokenizers_.get(indexing->tokenizer);
  if (!analyzer) {
    return fail(Kind::UnknownTokenizer, fmt::format("The tokenizer '{}' for the field '{}' is unknown",
                                                    zudizid::common::debug_quote(indexing->tokenizer), zudizid::common::debug_quote(entry.name)));
  }
  const bool json = tag == schema::FieldTypeTag::JsonObject;
  std::optional<schema::Term> prefix;
  if (json) {
    const auto& options = std::get<schema::JsonObjectOptions>(entry.field_type.options());
    prefix = schema::Term::from_field_json_path(field, json_path, options.expand_dots_enabled);
  }
  // Offsets are the tokenizer's positions, not a running count, so a gap in the positions stays a
  // gap in the phrase.
  PhraseQuery::Terms terms;
  auto stream = analyzer->token_stream(text);
  while (stream->advance()) {
    const auto& t = stream->token();
    if (json) {
      schema::Term term = *prefix;
      term.append_type_and_value(schema::ValueType::Str, std::span<const uint8_t>(
                                                             reinterpret_cast<const uint8_t*>(t.text.data()), t.text.size()));
      terms.emplace_back(static_cast<uint32_t>(t.position), std::move(term));
    } else {
      terms.emplace_back(static_cast<uint32_t>(t.position), schema::Term::from_field_text(field, t.text));
    }
  }
  // A phrase compares positions, so two or more tokens need them in the index; a single token
  // becomes a term query and passes with any record option. A JSON value of several tokens is
  // tested here before its typed reading.
  if (terms.size() >= 2 && indexing->record != schema::RecordOption::WithFreqsAndPositions) {
    return fail(Kind::FieldWithoutPositions, fmt::format("The field '{}' does not have positions indexed", entry.name));
  }
  if (json) {
    // A JSON value: its typed reading first, then its text; the literal's
    // slop and prefix do not apply.
    if (auto typed = schema::append_json_value_to_term(*prefix, text, true)) leaves.push_back(term_query(std::move(*typed)));
    if (terms.size() >= 2) {
      leaves.push_back(std::make_shared<PhraseQuery>(std::move(terms), 0));
    } else if (terms.size() == 1) {
      leaves.push_back(term_query(std::move(terms.front().second)));
    }
    return;
  }
  if (terms.size() >= 2) {
    if (lit.prefix) {
      leaves.push_back(std::make_shared<PhrasePrefixQuery>(std::move(terms)));
    } else {
      leaves.push_back(std::make_shared<PhraseQuery>(std::move(terms), lit.slop));
    }
    return;
  }
  // Reached with zero or one token. A prefix search needs at least two, so librar* is refused if
  // the tokenizer makes one token of librar.
  if (lit.prefix) {
    return fail(Kind::PhraseTooShort,
                fmt::format("The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
                            zudizid::common::debug_quote(text), zudizid::common::debug_quote(indexing->tokenizer)));
  }
  if (!terms.empty()) leaves.push_back(term_query(std::move(terms.front().second)));
}

// Typed values, single text tokens and JSON readings pass through here, so a field's fuzzy setting
// reaches them; phrase terms, range bounds and set elements are built elsewhere and stay exact.
std::shared_ptr<const Query> QueryParser::term_query(schema::Term term) const {
  if (auto f = field_fuzzy_.find(term.field()); f != field_fuzzy_.end()) {
    return std::make_shared<FuzzyTermQuery>(std::move(term), f->second.distance, f->second.transposition_cost_one,
                                            f->second.prefix);
  }
  return std::make_shared<TermQuery>(std::move(term), schema::RecordOption::WithFreqs);
}

// Unlike a literal, a bound must come down to exactly one term. JSON values and typed fields are
// read whole; text goes through the tokenizer so that the bound has the form of the indexed
// tokens.
std::expected<schema::Term, QueryParserError> QueryParser::boundary_term(schema::Field field, std::string_view json_path,
                                                                         std::string_view text) const {
  const auto& entry = schema_.get_field_entry(field);
  const auto tag = entry.field_type.tag();
  const bool is_json = tag == schema::FieldTypeTag::JsonObject;
  // Fast storage alone passes this check, since ranges can run on columns; convert_target insists
  // on an indexed field.
  if (!entry.is_indexed() && !entry.is_fast()) {
    return std::unexpected(error(Kind::FieldNotIndexed, fmt::format("The field '{}' is not declared as indexed", entry.name)));
  }
  if (!json_path.empty() && !is_json) {
    return std::unexpected(error(Kind::UnsupportedQuery, fmt::format("Unsupported query: Json path is not supported for field {}",
                                                                     zudizid::common::debug_quote(entry.name))));
  }
  if (is_json) {
    const auto& options = std::get<schema::JsonObjectOptions>(entry.field_type.options());
    auto prefix = schema::Term::from_field_json_path(field, json_path, options.expand_dots_enabled);
    // The typed reading wins when there is one; otherwise the raw text becomes a string value
    // without passing the tokenizer.
    if (auto typed = schema::append_json_value_to_term(prefix, text, false)) return std::move(*typed);
    prefix.append_type_and_value(schema::ValueType::Str,
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return prefix;
  }
  if (tag == schema::FieldTypeTag::Str) {
    const auto* indexing = entry.field_type.text_indexing();
    if (indexing == nullptr) {
      return std::unexpected(error(Kind::FieldNotIndexed, fmt::format("The field '{}' is not declared as indexed", entry.name)));
    }
    auto analyzer = tokenizers_.get(indexing->tokenizer);
    if (!analyzer) {
      return std::unexpected(error(Kind::UnknownTokenizer,
                                   fmt::format("The tokenizer '{}' for the field '{}' is unknown",
                                               zudizid::common::debug_quote(indexing->tokenizer),
                                               zudizid::common::debug_quote(entry.name))));
    }
    std::vector<schema::Term> tokens;
    auto stream = analyzer->token_stream(text);
    while (stream->advance()) tokens.push_back(schema::Term::from_field_text(field, stream->token().text));
    // Zero tokens fail as several do. With a tokenizer that lower-cases and splits at spaces, Cat
    // gives the bound cat, while big cat is refused because a range end is a single key.
    if (tokens.size() == 1) return std::move(tokens.front());
    std::vector<std::string> shown;
    for (const auto& t : tokens) shown.push_back(t.debug());
    return std::unexpected(error(Kind::UnsupportedQuery,
                                 fmt::format("Unsupported query: Range query boundary cannot have multiple tokens: {} [{}].",
                                             zudizid::common::debug_quote(text), fmt::join(shown, ", "))));
  }
  auto t = typed_term(field, entry, text, false);
  if (!t) {
    return std::unexpected(error(Kind::UnsupportedQuery, fmt::format("Unsupported query: terms of field {} are not supported.",
                                                                     zudizid::common::debug_quote(entry.name))));
  }
  return std::move(*t);
}

std::optional<std::pair<schema::Field, std::string_view>> QueryParser::resolve_field(
    const std::optional<std::string>& name, std::string_view without_field, Built& out) const {
  if (!name) {
    out.errors.push_back(error(Kind::UnsupportedQuery, fmt::format("Unsupported query: {}", without_field)));
    return std::nullopt;
  }
  // There is no fallback to the default JSON fields as in convert_literal: an unknown name is an
  // error.
  auto found = schema_.find_field(*name);
  if (!found) out.errors.push_back(error(Kind::FieldDoesNotExist, fmt::format("Field does not exist: '{}'", *name)));
  return found;
}

QueryParser::Built QueryParser::convert_range(const UserInputLeaf::Range& range) const {
  Built out;
  auto found = resolve_field(range.field, "Range query need to target a specific field.", out);
  if (!found) return out;
  auto bound = [&](const query_grammar::UserInputBound& b) {
    using BK = query_grammar::UserInputBound::Kind;
    // A value of * leaves the side open whatever kind the grammar gave it.
    if (b.kind == BK::Unbounded || b.value == "*") return TermBound{};
    auto t = boundary_term(found->first, found->second, b.value);
    if (!t) {
      // The open bound returned after an error only lets the other side be checked too; the
      // recorded error makes parse fail.
      out.errors.push_back(std::move(t.error()));
      return TermBound{};
    }
    return TermBound{b.kind == BK::Inclusive ? TermBound::Kind::Included : TermBound::Kind::Excluded, std::move(*t)};
  };
  TermBound lower = bound(range.lower);
  TermBound upper = bound(range.upper);
  // RangeQuery::weight refuses a range open on both sides, so none is built and the leaf vanishes.
  if (lower.kind != TermBound::Kind::Unbounded || upper.kind != TermBound::Kind::Unbounded) {
    out.query = std::make_shared<RangeQuery>(std::move(lower), std::move(upper));
  }
  return out;
}

QueryParser::Built QueryParser::convert_set(const UserInputLeaf::Set& set) const {
  Built out;
  auto found = resolve_field(set.field, "Set query need to target a specific field.", out);
  if (!found) return out;
  std::vector<schema::Term> terms;
  for (const auto& e : set.elements) {
    auto t = boundary_term(found->first, found->second, e);
    if (t) {
      terms.push_back(std::move(*t));
    } else {
      out.errors.push_back(std::move(t.error()));
    }
  }
  // Elements that fail are left out and reported; a set without elements still builds a query, one
  // with no terms.
  out.query = std::make_shared<TermSetQuery>(std::move(terms));
  return out;
}

QueryParser::Built QueryParser::convert_regex(const UserInputLeaf::Regex& regex) const {
  Built out;
  auto unsupported = [&](std::string why) {
    out.errors.push_back(error(Kind::UnsupportedQuery, "Unsupported query: " + why));
    return out;
  };
  if (!allow_regex_) return unsupported("Regex queries are not allowed.");
  auto found = resolve_field(regex.field, "Regex query need to target a specific field.", out);
  if (!found) return out;
  if (!found->second.empty()) return unsupported("Regex query does not support json paths.");
  if (schema_.get_field_entry(found->first).field_type.tag() != schema::FieldTypeTag::Str) {
    return unsupported("Regex query only supported on text fields");
  }
  // The pattern is checked while parsing, so a malformed one comes back as a parse error instead
  // of surfacing during a search.
  auto q = RegexQuery::from_pattern(regex.pattern, found->first);
  if (!q) return unsupported("Invalid regex: " + q.error());
  out.query = std::make_shared<RegexQuery>(std::move(*q));
  return out;
}

// Runs the grammar, then simplification, then conversion. The result is a query or the first
// error; a text that converts to nothing gives an EmptyQuery, so callers get no null pointer.
std::expected<std::shared_ptr<const Query>, QueryParserError> QueryParser::parse(std::string_view text) const {
  auto ast = query_grammar::parse_query(text);
  if (!ast) return std::unexpected(error(Kind::SyntaxError, fmt::format("Syntax Error: {}", text)));
  // The shape is read before the tree is moved into simplify, since top points into it and
  // simplification may change what stands at the root.
  const auto* top = std::get_if<UserInputAst::Clause>(&ast->v);
  const bool top_is_leaf = std::holds_alternative<UserInputLeaf>(ast->v);
  bool empty_clause = top != nullptr && top->items.empty();
  Built b = convert(query_grammar::simplify(std::move(*ast)));
  // A lone leaf that vanished counts as empty input and gives EmptyQuery below; without this, the
  // flag a vanished leaf carries would report it as only excluding terms.
  if (top_is_leaf && !b.query) empty_clause = true;
  if (!empty_clause && b.only_excluding) {
    // Appended last, so an error met during conversion is reported in its place.
    b.errors.push_back(error(Kind::OnlyExcludingTerms, "Invalid query: Only excluding terms given"));
  }
  if (!b.errors.empty()) return std::unexpected(std::move(b.errors.front()));
  if (!b.query) return std::shared_ptr<const Query>(std::make_shared<EmptyQuery>());
  return std::move(b.query);
}

}  // namespace fendral::query
