/*
 * Builds the debug texts from the parts up: a pair prints its offset and its term's own debug
 * text, and the two list builders join such pieces with commas between brackets, so an empty list
 * prints as [].
 */
#include "fulltext/query/query_debug.h"

#include <fmt/format.h>

namespace fendral::query {

std::string field_debug(schema::Field field) { return fmt::format("Field({})", field); }

std::string offset_term_debug(const std::pair<uint32_t, schema::Term>& pair) {
  return fmt::format("({}, {})", pair.first, pair.second.debug());
}

std::string offset_terms_debug(const std::vector<std::pair<uint32_t, schema::Term>>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += offset_term_debug(pairs[i]);
  }
  return out + "]";
}

std::string terms_debug(const std::vector<schema::Term>& terms) {
  std::string out = "[";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += terms[i].debug();
  }
  return out + "]";
}

}  // namespace fendral::query
