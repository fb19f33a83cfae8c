/*
 * Turns the two literal node ids of a shortestPath call into a distance on the graph. The checks
 * run from argument count to literal type to UUID form, and the first to fail gives the error, the
 * source's before the target's.
 */
#include "query/executor/aggregations/shortest_path_call.h"

#include <fmt/format.h>

#include "algorithms/shortest_path/shortest_path.h"

namespace zudizid::query::zql::executor::aggregations {

DbResult<PropertyValue> evaluate_shortest_path_call(const graph::Graph& graph, std::span<const ast::Expr> args) {
  // Has to precede the reads of args[0] and args[1].
  if (args.size() != 2) {
    return std::unexpected(
        DbError::query_execution("shortestPath() requires exactly two arguments (source_id, target_id)"));
  }
  const std::string* source_text = args[0].string_literal();
  const std::string* target_text = args[1].string_literal();
  if (!source_text || !target_text) {
    return std::unexpected(DbError::query_execution("shortestPath() arguments must be string literals (node UUIDs)"));
  }
  auto source = common::Uuid::parse(*source_text);
  if (!source)
    return std::unexpected(DbError::query_execution(fmt::format("Invalid node UUID for source: {}", *source_text)));
  auto target = common::Uuid::parse(*target_text);
  if (!target)
    return std::unexpected(DbError::query_execution(fmt::format("Invalid node UUID for target: {}", *target_text)));
  auto found = algorithms::shortest_path(graph, *source, *target);
  if (!found) return std::unexpected(std::move(found.error()));
  // No path is a value, not an error: the call yields -1.0, which a condition such as "less than
  // 3" also accepts.
  return PropertyValue::float64(*found ? (*found)->distance : -1.0);
}

}  // namespace zudizid::query::zql::executor::aggregations
