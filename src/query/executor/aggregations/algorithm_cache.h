// AlgorithmCache: the per-query results of the graph-algorithm functions,
// one optional map per function, and the reads the executor makes of it.
//
// Function names: pagerank, degree, clustering, betweenness (floats),
// community, community_fast, leiden (community numbers). A slot is absent
// when the query does not name its function; a named function over no nodes
// leaves an empty map. `community_fast` has a slot of its own, so a query
// naming both community functions gets each one's numbers.
//
// The cache belongs to the query that computed it (precompute_algorithms)
// and is read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "algorithms/id_index.h"
#include "query/parser/ast_expr.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/property_value.h"

namespace zudizid::query::zql::executor::aggregations {

enum class Algorithm : uint8_t { PageRank, Degree, Clustering, Betweenness, Community, CommunityFast, Leiden };
inline constexpr size_t kAlgorithmCount = 7;

// The function a call names, its name lower-cased (full Unicode lower-casing:
// only ASCII letters and the Kelvin sign can lower-case into these names).
std::optional<Algorithm> algorithm_named(std::string_view name);
// Whether a call of `name` is an algorithm function: one of the seven above
// or shortestPath, lower-cased as above.
bool is_algorithm_name(std::string_view name);
// Whether `expr` is a call of an algorithm function.
bool is_algorithm_function(const ast::Expr& expr);
// The lower-case name, e.g. "community_fast".
std::string_view algorithm_name(Algorithm a);

struct AlgorithmCache {
  std::optional<algorithms::NodeMap<double>> pagerank;
  std::optional<algorithms::NodeMap<double>> betweenness;
  std::optional<algorithms::NodeMap<double>> clustering;
  std::optional<algorithms::NodeMap<double>> degree;
  std::optional<algorithms::NodeMap<uint64_t>> community;
  std::optional<algorithms::NodeMap<uint64_t>> community_fast;
  std::optional<algorithms::NodeMap<uint64_t>> leiden;

  bool has(Algorithm a) const;
};

// A node's value of the function `name` (matched lower-cased): Float for the
// four centralities, Int for the community numbers; Null when the name is no
// algorithm, its slot is absent or the node has no entry.
PropertyValue algorithm_value_for_node(std::string_view name, const Uuid& node, const AlgorithmCache& cache);

// The mean of the function `name` (exactly as written, so lower case) over
// `nodes`, as a Float: a node without entry adds nothing but counts in the
// divisor, and no nodes give 0.0. An absent slot is DbError::QueryExecution
// with "<name> algorithm not precomputed" ("community algorithm not
// precomputed" for community_fast; leiden's text carries a hint). A name
// that is no algorithm gives nullopt: not this function's to evaluate.
std::optional<DbResult<PropertyValue>> evaluate_algorithm_mean(std::string_view name, std::span<const Node> nodes,
                                                               const AlgorithmCache& cache);

// evaluate_algorithm_mean of `a` over the nodes `id_at(0) .. id_at(count - 1)`
// (count > 0), for a caller that keeps ids instead of nodes: the same sum in
// the same order, so the same bits.
template <class IdAt>
DbResult<PropertyValue> algorithm_mean(const AlgorithmCache& cache, Algorithm a, size_t count, IdAt&& id_at);

// The not-precomputed error of `a` when its slot is absent.
std::optional<DbError> slot_missing(const AlgorithmCache& cache, Algorithm a);
// The score of `node` as the means add it (a community number as a
// double); nullopt without an entry. The slot must be present.
std::optional<double> mean_term(const AlgorithmCache& cache, Algorithm a, const Uuid& node);

template <class IdAt>
DbResult<PropertyValue> algorithm_mean(const AlgorithmCache& cache, Algorithm a, size_t count, IdAt&& id_at) {
  if (auto missing = slot_missing(cache, a)) return std::unexpected(std::move(*missing));
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    if (auto v = mean_term(cache, a, id_at(i))) sum += *v;
  return PropertyValue::float64(sum / static_cast<double>(count));
}

}  // namespace zudizid::query::zql::executor::aggregations
