/*
 * Hands out 32-bit numbers for node ids and edge type names, and records which id or name each
 * number stands for. Node ids are spread over locked shards that share one atomic counter, while
 * type names sit behind a single lock.
 */
#include "graph/state/adjacency_names.h"

#include <functional>

namespace zudizid::graph {

std::optional<uint32_t> NodeNumbers::number(const Uuid& id) {
  Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.mu);
  return number_locked(shard, id);
}

// The caller must hold shard.mu: it makes lookup and insert one step, so an id gets one number.
std::optional<uint32_t> NodeNumbers::number_locked(Shard& shard, const Uuid& id) {
  if (auto it = shard.numbers.find(id); it != shard.numbers.end()) return it->second;
  // kUnknownEnds is never a number, so that no valid word equals the
  // unknown one whatever its type half.
  const uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  if (n >= storage::kUnknownEnds) {
    next_.store(storage::kUnknownEnds, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Set before the number enters the map, so that a number found there already has its id.
  ids_.set(n, id);
  shard.numbers.emplace(id, static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> NodeNumbers::find(const Uuid& id) const {
  const Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.numbers.find(id); it != shard.numbers.end()) return it->second;
  return std::nullopt;
}

std::optional<uint32_t> EdgeTypes::id(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const uint64_t n = ids_.size();
  // Tested after the lookup, so a full table still answers for the names it holds.
  if (n >= decltype(names_)::kCapacity) return std::nullopt;
  names_.set(n, std::string(name));
  ids_.emplace(std::string(name), static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

}  // namespace zudizid::graph
