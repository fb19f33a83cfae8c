// AdjacencyEntry: one edge of a node's in-memory adjacency list (the lists
// and the map holding them: adjacency_map.h).
//
// The stored lists ("idx:out:{}" / "idx:in:{}") hold edge ids alone; the
// in-memory lists keep beside each id what a hop needs of the edge without
// reading its record: the node at its far end and its type, as numbers of
// the graph's tables (graph/adjacency_names.h). The far end of an outgoing
// entry is the edge's target, of an incoming one its source; a self-loop's
// far end is its own node.
//
// Rules for the `ends` word (far number in the low half, type id in the
// high half):
// - kUnknownEnds as the type says the ends are not known (a list loaded
//   from the stored ids); a reader that reads the record may fill them in.
//   kUnlearnableEnds says they are not known and must not be learned (the
//   record moved away from this list's node); either way the far half means
//   nothing.
// - A holder of the side's shared lock reads and writes it only through
//   load_ends / store_ends (atomic, so readers that learn ends race
//   nothing); a holder of the exclusive lock may copy entries freely.
//   Copying a whole entry under a shared lock is a data race: take the id
//   and load_ends instead.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/uuid.h"

namespace zudizid::storage {

inline constexpr uint32_t kUnknownEnds = 0xFFFFFFFFu;
inline constexpr uint32_t kUnlearnableEnds = 0xFFFFFFFEu;

constexpr uint64_t pack_ends(uint32_t far, uint32_t type) { return uint64_t{type} << 32 | far; }

struct alignas(8) AdjacencyEntry {
  static constexpr uint64_t pack(uint32_t far, uint32_t type) { return pack_ends(far, type); }
  static constexpr uint32_t far_of(uint64_t word) { return static_cast<uint32_t>(word); }
  static constexpr uint32_t type_of(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
  static constexpr bool known(uint64_t word) { return type_of(word) < kUnlearnableEnds; }
  static constexpr uint64_t kUnknown = pack_ends(0, kUnknownEnds);
  static constexpr uint64_t kUnlearnable = pack_ends(0, kUnlearnableEnds);

  common::Uuid edge;
  uint64_t ends = kUnknown;

  // Acquire/release: the word publishes a node number, whose id a reader
  // then reads from the numbers' table.
  uint64_t load_ends() const {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(ends)).load(std::memory_order_acquire);
  }
  void store_ends(uint64_t word) const {
    std::atomic_ref<uint64_t>(const_cast<uint64_t&>(ends)).store(word, std::memory_order_release);
  }
  // Sets the word when it is still kUnknown (a reader learning the ends).
  // A plain load first: readers learning side by side mostly find the ends
  // known and then write nothing to the shared line.
  void learn_ends(uint64_t word) const {
    std::atomic_ref<uint64_t> ref(const_cast<uint64_t&>(ends));
    uint64_t unknown = kUnknown;
    if (ref.load(std::memory_order_relaxed) != kUnknown) return;
    ref.compare_exchange_strong(unknown, word, std::memory_order_release, std::memory_order_relaxed);
  }

  bool operator==(const AdjacencyEntry&) const = default;
};
static_assert(sizeof(AdjacencyEntry) == 24);

}  // namespace zudizid::storage
