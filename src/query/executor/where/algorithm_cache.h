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
#include <map>
#include <string>
#include <utility>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "algorithms/types.h"
#include "query/functions/function_registry.h"
#include "query/parser/ast_expr.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/property_value.h"

namespace zudizid::query::zql::executor::aggregations {

// The slots and the functions that read them are the function registry's
// (query/functions/function_registry.h).
using functions::Algorithm;
using functions::algorithm_name;
using functions::algorithm_named;
using functions::kAlgorithmCount;

// Whether `expr` is a call of an algorithm function: one of the seven
// above or shortestPath.
bool is_algorithm_function(const ast::Expr& expr);

struct AlgorithmCache {
  std::optional<algorithms::NodeMap<double>> pagerank;
  std::optional<algorithms::NodeMap<double>> betweenness;
  std::optional<algorithms::NodeMap<double>> clustering;
  std::optional<algorithms::NodeMap<double>> degree;
  std::optional<algorithms::NodeMap<uint64_t>> community;
  std::optional<algorithms::NodeMap<uint64_t>> community_fast;
  std::optional<algorithms::NodeMap<uint64_t>> leiden;
  // shortestPath(source, target) by its two texts, for the calls outside
  // FIND (precompute.h shortest_path_calls).
  std::map<std::pair<std::string, std::string>, PropertyValue> shortest_paths;

  bool has(Algorithm a) const;
};

// A node's value of a bound call's function `f`: Float for the four
// centralities, Int for the community numbers; Null when `f` reads no slot
// (shortestPath, or no algorithm), its slot is absent or the node has no
// entry.
PropertyValue algorithm_value_for_node(const functions::FunctionDef& f, const Uuid& node, const AlgorithmCache& cache);
// A shortestPath call's precomputed value; Null when it was not computed.
PropertyValue shortest_path_value(const ast::Expr::FunctionCall& call, const AlgorithmCache& cache);

// The mean of the algorithm function `f` over `nodes`, as a Float: a node
// without entry adds nothing but counts in the divisor, and no nodes give
// 0.0. An absent slot is DbError::QueryExecution with "<name> algorithm not
// precomputed" ("community algorithm not precomputed" for community_fast;
// leiden's text carries a hint). A function that reads no slot gives
// nullopt: not this function's to evaluate.
std::optional<DbResult<PropertyValue>> evaluate_algorithm_mean(const functions::FunctionDef& f, std::span<const Node> nodes,
                                                               const AlgorithmCache& cache);

// The scores of one function for a fixed list of node ids, found once for a
// caller that forms many means over that list (one per group). When the
// slot lists exactly these ids first and in this order, as the whole-graph
// view does for the nodes read in key order, nothing is looked up; otherwise
// each id is found once, on several blocks. The slot must be present and
// outlive the column.
class ScoreColumn {
 public:
  ScoreColumn(const AlgorithmCache& cache, Algorithm a, std::span<const Uuid> ids);

  // evaluate_algorithm_mean over the nodes `ids[at(0)] .. ids[at(count - 1)]`
  // (count > 0): the same sum in the same order, so the same bits.
  template <class At>
  PropertyValue mean(size_t count, At&& at) const {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t node = at(i);
      const uint32_t p = positions_.empty() ? static_cast<uint32_t>(node) : positions_[node];
      if (p != algorithms::IdIndex::kAbsent) sum += doubles_ ? doubles_[p] : static_cast<double>(counts_[p]);
    }
    return PropertyValue::float64(sum / static_cast<double>(count));
  }

 private:
  const double* doubles_ = nullptr;     // the slot's values when they are scores
  const uint64_t* counts_ = nullptr;    // or when they are community numbers
  std::vector<uint32_t> positions_;     // ids[i]'s place in the slot; empty: i
};

// The not-precomputed error of `a` when its slot is absent.
std::optional<DbError> slot_missing(const AlgorithmCache& cache, Algorithm a);

}  // namespace zudizid::query::zql::executor::aggregations
