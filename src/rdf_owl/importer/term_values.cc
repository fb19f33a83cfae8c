/*
 * Turns the text of Turtle terms into what the graph stores: a short name for an IRI or prefixed
 * name, and a PropertyValue for an object term. The two public functions share no state, and both
 * trim their input first. literal_value branches on the first character: bare terms are tried as
 * boolean, integer and then floating point, while quoted ones are unescaped and, with a ^^ suffix,
 * handed to typed_value, which picks a parser by XSD type. A parser answers nullopt for text
 * outside its form, and the caller then tries the next reading or keeps the text as a string.
 */
#include "rdf_owl/importer/term_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace zudizid::rdf_owl::importer {

namespace {

constexpr std::string_view kXsd = "http://www.w3.org/2001/XMLSchema#";

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign and digits, fitting a signed 64-bit integer.
std::optional<int64_t> parse_int(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_digits(digits)) return std::nullopt;
  // from_chars takes a leading minus but not a plus. The digit check above has already turned away
  // empty text, so s[0] exists, and mixed signs such as +-5.
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // 9223372036854775808, one above the largest int64_t, ends here: literal_value then reads it as
  // a double, while typed_value keeps its text.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The decimal and double lexical forms: sign, digits with an optional point
// (digits on at least one side), optional exponent.
std::optional<double> parse_decimal_or_double(std::string_view s) {
  // The form is checked by hand because from_chars alone would also accept inf and nan. Digits on
  // both sides of the point share one count, so "5." and ".5" pass but a lone sign or point does
  // not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!(i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v unset on overflow and underflow alike.
    const bool negative = s[0] == '-';
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body[e + 1] == '-';
    return tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
  }
  return v;
}

std::optional<double> parse_special_double(std::string_view s) {
  if (s == "INF" || s == "+INF") return std::numeric_limits<double>::infinity();
  if (s == "-INF") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// The XSD local name of a datatype term, or empty when it is not XSD's.
std::string_view xsd_name(std::string_view datatype) {
  if (datatype.size() > 2 && datatype.front() == '<' && datatype.back() == '>') {
    std::string_view iri = datatype.substr(1, datatype.size() - 2);
    if (iri.starts_with(kXsd)) return iri.substr(kXsd.size());
    return {};
  }
  if (datatype.starts_with("xsd:")) return datatype.substr(4);
  return {};
}

// The text is moved only on return, so a value that does not fit its type keeps its lexical form:
// "abc" typed xsd:integer becomes the string abc. An unrecognised datatype also gives a string,
// and the datatype itself is dropped.
PropertyValue typed_value(std::string lexical, std::string_view datatype) {
  const std::string_view type = xsd_name(datatype);
  static constexpr std::string_view kIntegerTypes[] = {
      "integer", "int", "long", "short", "byte", "nonNegativeInteger", "positiveInteger", "negativeInteger",
      "nonPositiveInteger", "unsignedLong", "unsignedInt", "unsignedShort", "unsignedByte"};
  for (std::string_view t : kIntegerTypes) {
    if (type == t) {
      if (auto v = parse_int(lexical)) return PropertyValue::integer(*v);
      return PropertyValue::string(std::move(lexical));
    }
  }
  if (type == "decimal" || type == "double" || type == "float") {
    std::optional<double> v = parse_decimal_or_double(lexical);
    if (!v && type != "decimal") v = parse_special_double(lexical);
    // The shared parser allows exponents but xsd:decimal does not: 1e3 stays a string here, yet
    // becomes 1000.0 as xsd:double.
    if (type == "decimal" && lexical.find_first_of("eE") != std::string::npos) v.reset();
    if (v) return PropertyValue::float64(*v);
    return PropertyValue::string(std::move(lexical));
  }
  if (type == "boolean") {
    if (lexical == "true" || lexical == "1") return PropertyValue::boolean(true);
    if (lexical == "false" || lexical == "0") return PropertyValue::boolean(false);
  }
  return PropertyValue::string(std::move(lexical));
}

}  // namespace

// The result is a view into the term, so the term's text must outlive it. Brackets are tested
// before the colon, or the colon of an IRI's scheme would be taken for a prefix separator. A '#'
// wins over any '/', and an IRI ending in either gives an empty name. The blank node _:b0 gives
// b0, so callers must test for blank nodes on the whole term.
std::string_view local_name(std::string_view term) {
  term = trim(term);
  if (!term.empty() && term.front() == '<' && term.back() == '>' && term.size() >= 2) {
    std::string_view inner = term.substr(1, term.size() - 2);
    if (auto hash = inner.rfind('#'); hash != std::string_view::npos) return inner.substr(hash + 1);
    if (auto slash = inner.rfind('/'); slash != std::string_view::npos) return inner.substr(slash + 1);
    return inner;
  }
  if (auto colon = term.find(':'); colon != std::string_view::npos) return term.substr(colon + 1);
  return term;
}

PropertyValue literal_value(std::string_view term) {
  term = trim(term);
  if (term.empty()) return PropertyValue::string("");
  if (term.front() != '"') {
    if (term == "true") return PropertyValue::boolean(true);
    if (term == "false") return PropertyValue::boolean(false);
    // Integer comes before double because the double form also accepts plain digits: 42 becomes an
    // integer, 42.0 a float64.
    if (auto v = parse_int(term)) return PropertyValue::integer(*v);
    if (auto v = parse_decimal_or_double(term)) return PropertyValue::float64(*v);
    return PropertyValue::string(std::string(term));
  }
  // The quoted value, escapes \\ \" \n \r undone, then its suffix.
  std::string value;
  size_t i = 1;
  for (;;) {
    // Plain runs are copied whole up to the next quote or backslash; with neither left, stop is
    // the end of the term, which ends the loop.
    const size_t stop = std::min(term.find_first_of("\"\\", i), term.size());
    value.append(term.substr(i, stop - i));
    i = stop;
    if (i == term.size() || term[i] == '"') break;
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (i + 1 < term.size()) {
      ++i;
      value += term[i] == 'n' ? '\n' : term[i] == 'r' ? '\r' : term[i];
    } else {
      value += term[i];
    }
    ++i;
  }
  // For "42"^^xsd:integer, i rests on the closing quote at index 3, so the suffix is ^^xsd:integer
  // and the result the integer 42. Another suffix, such as the language tag @en, is dropped.
  std::string_view suffix = i < term.size() ? term.substr(i + 1) : std::string_view();
  if (suffix.starts_with("^^")) return typed_value(std::move(value), suffix.substr(2));
  return PropertyValue::string(std::move(value));
}

}  // namespace zudizid::rdf_owl::importer
