/*
 * Reads precomputed algorithm results out of the statement's cache, as one node's value, a mean
 * over nodes, a stored shortest path or a column of scores. The algorithm's slot is picked in one
 * place and handed to a generic callable, so the readers work for floating and integer results
 * alike. Nothing here computes a missing slot: single values come back as Null, while the mean
 * reports an error.
 */
#include "query/executor/where/algorithm_cache.h"

#include "common/parallel.h"
#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <string>

namespace zudizid::query::zql::executor::aggregations {

namespace {

template <class T>
PropertyValue value_of(const std::optional<algorithms::NodeMap<T>>& slot, const Uuid& node) {
  // An unfilled slot and a node without an entry both give Null, so a caller that must tell them
  // apart has to ask slot_missing first.
  if (!slot) return PropertyValue::null();
  const T* v = slot->find(node);
  if (!v) return PropertyValue::null();
  if constexpr (std::is_same_v<T, double>) {
    return PropertyValue::float64(*v);
  } else {
    return PropertyValue::integer(static_cast<int64_t>(*v));
  }
}

template <class T>
PropertyValue mean_of(const algorithms::NodeMap<T>& slot, std::span<const Node> nodes) {
  if (nodes.empty()) return PropertyValue::float64(0.0);
  double sum = 0;
  for (const Node& n : nodes) {
    // A node without an entry adds nothing to the sum but still counts in the divisor: scores 0.2
    // and 0.4 among four nodes give 0.6 / 4 = 0.15.
    if (const T* v = slot.find(n.id)) sum += static_cast<double>(*v);
  }
  return PropertyValue::float64(sum / static_cast<double>(nodes.size()));
}

// Calls f(slot) with the slot of `a`.
template <class F>
decltype(auto) with_slot(const AlgorithmCache& cache, Algorithm a, F&& f) {
  // The slots differ in type, so f must return the same type for all of them or the deduced return
  // type does not compile. A new algorithm needs its own case, or it would read the leiden slot.
  switch (a) {
    case Algorithm::PageRank:
      return f(cache.pagerank);
    case Algorithm::Degree:
      return f(cache.degree);
    case Algorithm::Clustering:
      return f(cache.clustering);
    case Algorithm::Betweenness:
      return f(cache.betweenness);
    case Algorithm::Community:
      return f(cache.community);
    case Algorithm::CommunityFast:
      return f(cache.community_fast);
    case Algorithm::Leiden:
      break;
  }
  return f(cache.leiden);
}

}  // namespace

bool is_algorithm_function(const ast::Expr& expr) {
  const functions::FunctionDef* f = functions::call_function(expr);
  return f && f->kind == functions::FunctionKind::Algorithm;
}

bool AlgorithmCache::has(Algorithm a) const {
  return with_slot(*this, a, [](const auto& slot) { return slot.has_value(); });
}

PropertyValue algorithm_value_for_node(const functions::FunctionDef& f, const Uuid& node, const AlgorithmCache& cache) {
  if (!f.algorithm) return PropertyValue::null();
  return with_slot(cache, *f.algorithm, [&](const auto& slot) { return value_of(slot, node); });
}

PropertyValue shortest_path_value(const ast::Expr::FunctionCall& call, const AlgorithmCache& cache) {
  // Only a call with exactly two string literals can match. The pair is looked up in the order
  // written.
  if (call.args.size() != 2 || !call.args[0].string_literal() || !call.args[1].string_literal())
    return PropertyValue::null();
  auto it = cache.shortest_paths.find({*call.args[0].string_literal(), *call.args[1].string_literal()});
  return it == cache.shortest_paths.end() ? PropertyValue::null() : it->second;
}

std::optional<DbError> slot_missing(const AlgorithmCache& cache, Algorithm a) {
  if (cache.has(a)) return std::nullopt;
  return DbError::query_execution(std::string(functions::algorithm_def(a).not_precomputed));
}

ScoreColumn::ScoreColumn(const AlgorithmCache& cache, Algorithm a, std::span<const Uuid> ids) {
  // The slot is read without a test for presence, so it must be filled before a column is made.
  // The column keeps raw pointers into the slot's values, so the cache must outlive it and that
  // slot must stay unchanged.
  with_slot(cache, a, [&](const auto& slot) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(slot->values)>::value_type, double>) {
      doubles_ = slot->values.data();
    } else {
      counts_ = slot->values.data();
    }
    const std::vector<Uuid>& keys = slot->keys.ids();
    // When ids is a prefix of the slot's keys, entry i of both is the same node and positions_
    // stays empty. Keys A, B, C with ids A, B take this way; ids B, A need the lookups below.
    if (keys.size() >= ids.size() && std::equal(ids.begin(), ids.end(), keys.begin())) return;
    // Sized before the parallel part, so that blocks only write elements of their own range and
    // never move the storage.
    positions_.resize(ids.size());
    const size_t blocks = common::blocks_for(ids.size(), 1 << 13, 64);
    common::parallel_for(blocks, [&](size_t b) {
      const auto [first, last] = common::block_range(ids.size(), blocks, b);
      for (size_t i = first; i < last; ++i) positions_[i] = slot->keys.find(ids[i]);
    });
  });
}

std::optional<DbResult<PropertyValue>> evaluate_algorithm_mean(const functions::FunctionDef& f, std::span<const Node> nodes,
                                                               const AlgorithmCache& cache) {
  if (!f.algorithm) return std::nullopt;
  return with_slot(cache, *f.algorithm, [&](const auto& slot) -> DbResult<PropertyValue> {
    // Tested before the mean is taken, so a missing slot is an error even for an empty node list,
    // which otherwise gives 0.0. A function with no algorithm has already returned none, which is
    // neither a value nor an error.
    if (!slot) return std::unexpected(DbError::query_execution(std::string(f.not_precomputed)));
    return mean_of(*slot, nodes);
  });
}

}  // namespace zudizid::query::zql::executor::aggregations
