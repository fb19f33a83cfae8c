// Pieces of the queries' debug texts: records print as
// `Name { field: value, ... }`, lists in brackets, pairs in parentheses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fulltext/schema/term.h"

namespace fendral::query {

// "Field(3)"
std::string field_debug(schema::Field field);
// "(2, Term(...))"
std::string offset_term_debug(const std::pair<uint32_t, schema::Term>& pair);
// "[(0, Term(...)), (1, Term(...))]"
std::string offset_terms_debug(const std::vector<std::pair<uint32_t, schema::Term>>& pairs);
// "[Term(...), Term(...)]"
std::string terms_debug(const std::vector<schema::Term>& terms);

}  // namespace fendral::query
