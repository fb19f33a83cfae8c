// Semantic validation of a parsed statement: refuses combinations of clauses
// and functions that the executors cannot honour, before any data is read.
// Pure: reads the statement tree only.
//
// The first rule that fails decides the error (DbError::SemanticValidation
// with a fixed message); warnings are returned only when nothing fails.
//   Query              the query rules, in order (validate.cc)
//   Add                refused with no pattern element
//   Update             needs a SET; every SET variable bound by the pattern;
//                      warns when neither WHERE nor LIMIT bounds it
//   Delete             never refused; warns without WHERE
//   Explain, Profile   the held statement's error, no warnings
//   Sketch             the sketched statement's result
//   others             accepted
//
// Validation happens before a statement does anything: every FIND is
// validated before it is bound, and ADD, UPDATE and DELETE before their
// transaction begins. It reads the statement and the function registry only,
// so a run, EXPLAIN and PROFILE refuse alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::query::binder {

struct ValidationWarning {
  std::string message;
  // 0 GROUP BY without aggregation, 1 DELETE bounded only by LIMIT,
  // 2 DELETE or UPDATE touching every matching node.
  uint8_t kind = 0;
};

DbResult<std::vector<ValidationWarning>> validate(const zql::ast::Statement& statement);
// The rules of one kind of statement, as validate(Statement) applies them
// to a statement of that kind (no copy into a Statement needed).
DbResult<std::vector<ValidationWarning>> validate(const zql::ast::Query& query);
DbResult<std::vector<ValidationWarning>> validate(const zql::ast::AddStmt& add);
DbResult<std::vector<ValidationWarning>> validate(const zql::ast::UpdateStmt& update);
DbResult<std::vector<ValidationWarning>> validate(const zql::ast::DeleteStmt& del);

// A query whose FROM is exactly one pattern holding a relationship element.
bool is_path_shaped(const zql::ast::Query& query);

}  // namespace zudizid::query::binder
