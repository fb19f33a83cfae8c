// Parsed statements kept by their exact text, so that a statement run again
// is not parsed again (kept from its second parse on: a text seen once costs
// no copy). The parse is a function of the text alone (the
// grammar never changes and the build reads nothing else), so an entry can
// never be out of date; failed parses are not kept.
//
//   auto statement = parser::parse_statement_cached(text);  // a copy, owned by the caller
//
// Bounded: texts longer than kMaxCachedText are parsed every time, and the
// cache is emptied when it holds kMaxCachedStatements. Any number of threads
// may call it at once.
#pragma once

#include <cstddef>
#include <string_view>

#include "query/parser/ast.h"
#include "query/parser/build_error.h"

namespace zudizid::query::zql::parser {

inline constexpr std::size_t kMaxCachedText = 4096;
inline constexpr std::size_t kMaxCachedStatements = 512;

// parse_statement(text), the same statement or the same error.
DbResult<ast::Statement> parse_statement_cached(std::string_view text);

}  // namespace zudizid::query::zql::parser
