// The sort behind the whole-graph edge join of the graph view: the (edge,
// node) pairs listed by the outgoing and by the incoming adjacency are each
// sorted by edge id, so that the join can walk both sides in step.
//
//   ListedSide<uint32_t> sources = ..., targets = ...;     // ends, parts, bits
//   IdRanges ranges = IdRanges::of(sources.bits, targets.bits, total);
//   SortedSide<uint32_t> s = sort_side(sources, ranges);   // consumes sources.ends
//   // s.ends[s.starts[k] .. s.starts[k + 1]): range k, sorted; the ranges in
//   // order are the whole side sorted by (edge id, node).
//
// Contract:
// - An edge id is read as two big-endian words (hi, lo): integer order of
//   (hi, lo) is the order of the ids' bytes, the key order of the edges tree.
// - IdRanges cuts ids into count() ranges (1, 2, 4, ... 256) by the highest
//   bits that vary among the ids of both sides: of(hi word when it varies,
//   else lo word). The range of an id never decreases as the id grows, and
//   an id falls in the same range on both sides, so range k of one side
//   joins with range k of the other only. About a thousand ends a range,
//   at most 256 ranges (from 128 Ki ends on); one range for fewer than
//   1024 ends, or when no bit of the ids varies.
// - sort_side scatters a side's pairs into the ranges part by part in
//   parallel (the order within a part is kept, then lost to the sort), and
//   sorts each range by (hi, lo, node). The result holds every pair of the
//   input once; the side's own array is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/huge_array.h"
#include "common/uuid.h"

namespace zudizid::graph::edge_sort {

using common::Uuid;

// One end of an edge as an adjacency list names it: the edge id as two
// big-endian words and the node at that end, as its id (Uuid) or its
// position in the node list's index (uint32_t); or both ends' positions,
// source in the high half (uint64_t), when the list names the far end too.
template <class N>
struct ListedEnd {
  uint64_t hi, lo;
  N node;
};

// Bytes [at, at + 8) of an id as one big-endian word.
inline uint64_t word_at(const Uuid::Bytes& b, size_t at) {
  uint64_t w = 0;
  for (size_t i = 0; i < 8; ++i) w = (w << 8) | b[at + i];
  return w;
}

template <class N>
Uuid id_of(const ListedEnd<N>& e) {
  Uuid::Bytes b;
  for (size_t i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(e.hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(e.lo >> (56 - 8 * i));
  }
  return Uuid(b);
}

template <class N>
bool same_edge(const ListedEnd<N>& a, const ListedEnd<N>& b) {
  return a.hi == b.hi && a.lo == b.lo;
}

// Edge id, then node: a strict total order on pairs.
template <class N>
bool before(const ListedEnd<N>& a, const ListedEnd<N>& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return a.node < b.node;
}

// Which bits of the ids' two words vary among the ids added: a bit varies
// when it is set in some (or) and clear in some (and).
struct IdBits {
  uint64_t hi_or = 0, hi_and = ~uint64_t{0}, lo_or = 0, lo_and = ~uint64_t{0};

  void add(uint64_t hi, uint64_t lo) {
    hi_or |= hi;
    hi_and &= hi;
    lo_or |= lo;
    lo_and &= lo;
  }
  void add(const IdBits& other) {
    hi_or |= other.hi_or;
    hi_and &= other.hi_and;
    lo_or |= other.lo_or;
    lo_and &= other.lo_and;
  }
};

// The pairs of one adjacency map in no particular order, written in parts
// (part b is ends[parts[b], parts[b + 1]); parts holds one entry more than
// there are parts, at least two), and the bits of their ids.
template <class N>
struct ListedSide {
  common::HugeArray<ListedEnd<N>> ends;
  std::vector<size_t> parts;
  IdBits bits;
};

struct IdRanges {
  bool by_hi = true;
  int shift = 0;
  uint64_t mask = 0;

  // The ranges for `total` ends whose ids have the bits `a` and `b`.
  static IdRanges of(const IdBits& a, const IdBits& b, size_t total);
  size_t count() const { return static_cast<size_t>(mask) + 1; }
  template <class N>
  size_t of(const ListedEnd<N>& e) const {
    return static_cast<size_t>(((by_hi ? e.hi : e.lo) >> shift) & mask);
  }
};

// One side's pairs sorted by edge id, then node; range k is
// ends[starts[k], starts[k + 1]) (starts has count() + 1 entries).
template <class N>
struct SortedSide {
  common::HugeArray<ListedEnd<N>> ends;
  std::vector<size_t> starts;
};

template <class N>
SortedSide<N> sort_side(ListedSide<N>& side, const IdRanges& ranges);

extern template SortedSide<Uuid> sort_side(ListedSide<Uuid>&, const IdRanges&);
extern template SortedSide<uint32_t> sort_side(ListedSide<uint32_t>&, const IdRanges&);
extern template SortedSide<uint64_t> sort_side(ListedSide<uint64_t>&, const IdRanges&);

}  // namespace zudizid::graph::edge_sort
