/*
 * Evaluates one semantic path filter call: it checks the argument, resolves the class name in the
 * environment's taxonomy, then applies the filter's class test to the path nodes its definition
 * selects.
 */
#include "query/executor/paths/semantic_filters.h"

#include <algorithm>
#include <fmt/format.h>

#include "query/executor/where/scopes.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

DbResult<bool> eval_semantic_path_filter(PathEnv& env, const PathBinding& path, const functions::FunctionDef& filter,
                                         std::string_view name, std::span<const ast::Expr> args) {
  if (args.size() != 1) {
    return std::unexpected(DbError::query_execution(
        fmt::format("{} requires exactly 1 string literal class name in Path Queries F4-D.1", name)));
  }
  const auto* lit = args[0].get_if<ast::Expr::Literal>();
  if (lit == nullptr || lit->value.kind() != PropertyValue::Kind::String) {
    return std::unexpected(
        DbError::query_execution(fmt::format("{} requires a string literal class name in Path Queries F4-D.1", name)));
  }
  const taxonomy::TaxonomyIndex* taxonomy = env.taxonomy();
  if (taxonomy == nullptr) return false;
  auto class_id = taxonomy->class_id_by_name(lit->value.as_string());
  if (!class_id) return false;

  auto passes = [&](const Node& n) { return eval_semantic_predicate(n, filter.class_test, *taxonomy, *class_id); };
  // front() and back() need a node, hence the tests for an empty path. Once the class is known, an
  // empty path gives false for Start, End and Any, but true for the default case, since all_of
  // holds over no nodes.
  const auto& nodes = path.nodes;
  switch (filter.path_nodes) {
    case functions::PathNodes::Start: return !nodes.empty() && passes(nodes.front());
    case functions::PathNodes::End: return !nodes.empty() && passes(nodes.back());
    case functions::PathNodes::Any: return std::any_of(nodes.begin(), nodes.end(), passes);
    default: return std::all_of(nodes.begin(), nodes.end(), passes);
  }
}


}  // namespace zudizid::query::zql::executor
