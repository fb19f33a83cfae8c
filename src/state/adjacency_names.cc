/*
 * Gives node ids and edge type names small dense numbers and looks them up again. A node id is
 * sought first in the adopted table, which takes no lock, and only then in the shard its hash
 * picks, so an adopted id does not enter the shard maps. New node numbers come from one counter
 * shared by the shards, which adoption sets to the count of adopted ids. Edge types share one
 * mutex and take their map's size as the next id.
 */
#include "state/adjacency_names.h"

#include <algorithm>
#include <functional>

#include "storage/mapped_lists.h"

namespace zudizid::graph {

namespace {

size_t stored_slot_of(const Uuid& id, size_t mask) { return std::hash<Uuid>{}(id) & mask; }

}  // namespace

void NodeNumbers::adopt_stored(std::vector<Uuid> ascending) {
  const size_t n = std::min<size_t>(ascending.size(), storage::kUnknownEnds);
  ascending.resize(n);
  stored_table_ = storage::numbering_slots(ascending);
  // The slots are built before the ids move away, and both spans point into the member vectors,
  // which must then stay unchanged.
  stored_ids_ = std::move(ascending);
  stored_ = stored_ids_;
  stored_slots_ = stored_table_;
  next_.store(n, std::memory_order_release);
}

bool NodeNumbers::adopt_mapped(std::shared_ptr<void> keep, std::span<const Uuid> ids, std::span<const uint32_t> slots) {
  const size_t n = ids.size();
  // Slots are a power of two, at least 16 and twice the ids: 8 ids need 16, 9 need 32.
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (n >= storage::kUnknownEnds || slots.size() != (n == 0 ? 0 : want)) return false;
  stored_keep_ = std::move(keep);
  stored_ = ids;
  stored_slots_ = slots;
  next_.store(n, std::memory_order_release);
  return true;
}

std::optional<uint32_t> NodeNumbers::stored_number(const Uuid& id) const {
  if (stored_slots_.empty()) return std::nullopt;
  const size_t mask = stored_slots_.size() - 1;
  // Linear probing that wraps, from slot 15 to 0 in a table of 16; an empty slot ends the search,
  // so the table must never be full.
  for (size_t at = stored_slot_of(id, mask);; at = (at + 1) & mask) {
    const uint32_t i = stored_slots_[at];
    if (i == storage::kUnknownEnds) return std::nullopt;
    if (stored_[i] == id) return i;
  }
}

std::optional<uint32_t> NodeNumbers::number(const Uuid& id) {
  if (auto stored = stored_number(id)) return stored;
  Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.mu);
  return number_locked(shard, id);
}

std::optional<uint32_t> NodeNumbers::number_locked(Shard& shard, const Uuid& id) {
  if (auto it = shard.numbers.find(id); it != shard.numbers.end()) return it->second;
  // kUnknownEnds is never a number, so that no valid word equals the
  // unknown one whatever its type half.
  const uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  if (n >= storage::kUnknownEnds) {
    // Puts the counter back, since size() reports it and each failed attempt raises it.
    next_.store(storage::kUnknownEnds, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Indexed by the full number: slots below the adopted count stay unset, as id() reads those from
  // stored_.
  ids_.set(n, id);
  shard.numbers.emplace(id, static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> NodeNumbers::find(const Uuid& id) const {
  if (auto stored = stored_number(id)) return stored;
  const Shard& shard = shards_[shard_of(id)];
  std::lock_guard lock(shard.mu);
  if (auto it = shard.numbers.find(id); it != shard.numbers.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> EdgeTypes::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(ids_.size());
  for (const auto& [name, id] : ids_) out[id] = name;
  return out;
}

std::optional<uint32_t> EdgeTypes::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  return std::nullopt;
}

std::optional<uint32_t> EdgeTypes::id(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  // Nothing is erased from the map, so its size is the next unused id.
  const uint64_t n = ids_.size();
  if (n >= decltype(names_)::kCapacity) return std::nullopt;
  names_.set(n, std::string(name));
  ids_.emplace(std::string(name), static_cast<uint32_t>(n));
  return static_cast<uint32_t>(n);
}

}  // namespace zudizid::graph
