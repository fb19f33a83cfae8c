// The graph-wide tables that the in-memory adjacency entries
// (storage/adjacency_entry.h) name ends and types by.
//
//   NodeNumbers   node id <-> dense uint32 number, handed out on first
//                 sight and never reused while the graph is open (a
//                 deleted node keeps its number); an open may start it
//                 with a stored numbering (adopt_stored)
//   EdgeTypes     edge type name <-> uint32 id, interned
//
// Reading a number's id or a type id's name takes no lock: the values sit
// in fixed-size chunks that never move, published through atomic pointers,
// and a number or id reaches a reader only through a release store after
// its value was written (an entry's ends word, or the table's own mutex).
// Handing out takes the table's mutexes (NodeNumbers: one of 16 shards by
// hash), which are leaves: nothing else is taken while one is held.
//
// A table that runs out of numbers (2^32 - 1 nodes, 2^20 types) hands out
// none: the entries that would use one stay unknown.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/parallel.h"
#include "common/thread_annotations.h"
#include "common/uuid.h"
#include "storage/adjacency_entry.h"
#include "storage/node.h"

namespace zudizid::graph {

// Slots 0 .. 2^(ChunkBits + IndexBits) - 1 of T, each chunk allocated when
// its first slot is set. A slot is set once, before its index is published.
template <class T, unsigned ChunkBits, unsigned IndexBits>
class PublishedSlots {
 public:
  static constexpr uint64_t kCapacity = uint64_t{1} << (ChunkBits + IndexBits);

  PublishedSlots() : chunks_(std::make_unique<std::atomic<T*>[]>(kChunks)) {}
  ~PublishedSlots() {
    for (size_t c = 0; c < kChunks; ++c) delete[] chunks_[c].load(std::memory_order_relaxed);
  }
  PublishedSlots(const PublishedSlots&) = delete;
  PublishedSlots& operator=(const PublishedSlots&) = delete;

  // Callers of set for one slot are serialised by their table.
  void set(uint64_t at, T value) {
    std::atomic<T*>& chunk = chunks_[at >> ChunkBits];
    T* slots = chunk.load(std::memory_order_acquire);
    if (slots == nullptr) {
      auto fresh = std::make_unique<T[]>(kChunkSize);
      if (chunk.compare_exchange_strong(slots, fresh.get(), std::memory_order_acq_rel)) slots = fresh.release();
    }
    slots[at & (kChunkSize - 1)] = std::move(value);
  }
  const T& get(uint64_t at) const {
    return chunks_[at >> ChunkBits].load(std::memory_order_acquire)[at & (kChunkSize - 1)];
  }

 private:
  static constexpr size_t kChunkSize = size_t{1} << ChunkBits;
  static constexpr size_t kChunks = size_t{1} << IndexBits;
  std::unique_ptr<std::atomic<T*>[]> chunks_;
};

class NodeNumbers {
 public:
  // Starts the numbering with `ascending` (ids each once; the stored
  // adjacency pieces hand them in ascending order, the mapped lists in the
  // order of the numbering they were written with): ascending[i] gets
  // number i. Only while no number is handed out
  // and nothing else uses the table. Looking one of them up then takes no
  // lock: they sit in one array and a flat table of positions, which cost
  // less than the shards' maps per id.
  void adopt_stored(std::vector<Uuid> ascending);
  // The same over arrays that stay where they are while `keep` lives (a
  // mapped file): ids[i] gets number i, found through `slots`, which must
  // be storage::numbering_slots(ids), as adopt_stored builds it. Nothing is
  // copied or hashed, so an open pays only for the pages its lookups touch.
  // False (nothing adopted) when the sizes do not fit.
  bool adopt_mapped(std::shared_ptr<void> keep, std::span<const Uuid> ids, std::span<const uint32_t> slots);
  // The node's number, handed out now when it has none; none when the
  // numbers ran out.
  std::optional<uint32_t> number(const Uuid& id);
  std::optional<uint32_t> find(const Uuid& id) const;
  // Numbers every id `id_at(i)` for i < n into `out[i]` (kUnknownEnds when
  // the numbers ran out), shard by shard on several threads, each shard's
  // lock taken once: a whole graph's ends without contention.
  template <class IdAt>
  void number_all(size_t n, IdAt id_at, uint32_t* out);
  // The id of a number handed out (read from an entry), without a lock.
  const Uuid& id(uint32_t number) const { return number < stored_.size() ? stored_[number] : ids_.get(number); }
  uint64_t size() const { return next_.load(std::memory_order_acquire); }

 private:
  static constexpr size_t kShards = 16;
  static size_t shard_of(const Uuid& id) { return (std::hash<Uuid>{}(id) >> 5) % kShards; }
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<Uuid, uint32_t> numbers GUARDED_BY(mu);
  };
  std::optional<uint32_t> number_locked(Shard& shard, const Uuid& id) REQUIRES(shard.mu);
  // The number adopt_stored gave `id`, if any.
  std::optional<uint32_t> stored_number(const Uuid& id) const;
  // Set before the table is shared, then only read: the ids and their
  // table either held here or where `stored_keep_` holds them.
  std::span<const Uuid> stored_;
  std::span<const uint32_t> stored_slots_;  // positions in stored_ by hash, kUnknownEnds where empty
  std::vector<Uuid> stored_ids_;
  std::vector<uint32_t> stored_table_;
  std::shared_ptr<void> stored_keep_;
  PublishedSlots<Uuid, 16, 16> ids_;
  std::atomic<uint64_t> next_{0};
  std::array<Shard, kShards> shards_;
};

class EdgeTypes {
 public:
  // The type's id, interned now when it has none; none when the ids ran
  // out.
  std::optional<uint32_t> id(std::string_view name);
  // The type's id when it has one, interning nothing.
  std::optional<uint32_t> find(std::string_view name) const;
  // The name of an id handed out, without a lock; valid while the graph is
  // open.
  std::string_view name(uint32_t id) const { return names_.get(id); }
  // Every name interned so far, by id.
  std::vector<std::string> names() const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> ids_ GUARDED_BY(mu_);
  PublishedSlots<std::string, 8, 12> names_;
};

template <class IdAt>
void NodeNumbers::number_all(size_t n, IdAt id_at, uint32_t* out) {
  std::array<std::vector<size_t>, kShards> at;
  for (size_t i = 0; i < n; ++i) {
    if (auto stored = stored_number(id_at(i))) {
      out[i] = *stored;
      continue;
    }
    at[shard_of(id_at(i))].push_back(i);
  }
  common::parallel_for(kShards, [&](size_t s) {
    std::lock_guard lock(shards_[s].mu);
    for (size_t i : at[s]) out[i] = number_locked(shards_[s], id_at(i)).value_or(storage::kUnknownEnds);
  });
}

struct AdjacencyNames {
  NodeNumbers nodes;
  EdgeTypes types;

  // The ends word of `edge` as its source's outgoing entry (`outgoing`) or
  // its target's incoming one; unknown when a table ran out.
  uint64_t ends_of(const Edge& edge, bool outgoing) {
    return ends_word(outgoing ? edge.target : edge.source, types.id(edge.edge_type));
  }
  // The word of an entry whose far end is `far`, of the type `type` names
  // (none: ran out).
  uint64_t ends_word(const Uuid& far, std::optional<uint32_t> type) {
    if (!type) return storage::AdjacencyEntry::kUnknown;
    auto n = nodes.number(far);
    return n ? storage::AdjacencyEntry::pack(*n, *type) : storage::AdjacencyEntry::kUnknown;
  }
};

}  // namespace zudizid::graph
