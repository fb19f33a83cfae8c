// What the names of a FIND query refer to, settled once before any road
// runs it: projection aliases in HAVING, the functions its calls name and
// the variables its references use.
#pragma once

#include <optional>

#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::query::zql::executor {

// The one place where projection aliases are resolved: in HAVING, a bare
// name that is the alias of an expression projection (and no variable the
// pattern binds) stands for that projection's expression, so
// `count(n) AS c ... HAVING c > 2` tests count(n) > 2. ORDER BY needs no
// rewriting: it reads aliases as the result's own columns.
void resolve_aliases(ast::Query& query);

// Refuses, in this order:
// - a call of an unknown function, or with a wrong number of arguments, in
//   FIND, WHERE, ORDER BY, GROUP BY or HAVING (function_table.h). A call
//   standing as a projection of a relationship-pattern aggregation is left
//   to that road, which names it in its own message;
// - a reference to a variable the FROM patterns do not bind, as
//   SemanticValidation "Variable '{}' in {} not found in pattern" with the
//   clause FIND, WHERE, ORDER BY, GROUP BY or HAVING. A node pattern without
//   a variable binds "n"; "path" is bound in a relationship query; ORDER BY
//   may name an alias; the arguments of a function that checks its own
//   (function_table.h) are not looked at. A relationship query with an unnamed node takes its
//   end names from the references themselves, so its variables are not
//   checked.
std::optional<DbError> check_query_names(const ast::Query& query);

}  // namespace zudizid::query::zql::executor
