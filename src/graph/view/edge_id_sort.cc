#include "graph/view/edge_id_sort.h"

#include <algorithm>
#include <bit>
#include <span>
#include <utility>

#include "common/parallel.h"

namespace zudizid::graph::edge_sort {

IdRanges IdRanges::of(const IdBits& a, const IdBits& b, size_t total) {
  IdRanges r;
  const uint64_t hi_varies = (a.hi_or | b.hi_or) ^ (a.hi_and & b.hi_and);
  const uint64_t lo_varies = (a.lo_or | b.lo_or) ^ (a.lo_and & b.lo_and);
  r.by_hi = hi_varies != 0;
  const uint64_t varies = r.by_hi ? hi_varies : lo_varies;
  // About a thousand ends a range, at most 256 ranges: scattering into
  // more streams than that misses the TLB on every write.
  const int bits = std::min(8, static_cast<int>(std::bit_width(total / 1024)));
  const int top = static_cast<int>(std::bit_width(varies));  // bits up to the highest that varies
  r.shift = bits == 0 ? 0 : std::max(0, top - bits);  // one range: no shift (64 would be undefined)
  r.mask = (uint64_t{1} << std::min(bits, top)) - 1;
  return r;
}

template <class N>
SortedSide<N> sort_side(ListedSide<N>& side, const IdRanges& ranges) {
  const size_t blocks = side.parts.size() - 1, count = ranges.count();
  auto part = [&](size_t b) {
    return std::span<const ListedEnd<N>>(side.ends.data() + side.parts[b], side.parts[b + 1] - side.parts[b]);
  };
  // at[b][k]: how many ends of part b fall in range k; then where the next
  // of them goes.
  std::vector<std::vector<size_t>> at(blocks, std::vector<size_t>(count, 0));
  common::parallel_for(blocks, [&](size_t b) {
    for (const ListedEnd<N>& e : part(b)) ++at[b][ranges.of(e)];
  });
  SortedSide<N> sorted;
  sorted.starts.assign(count + 1, 0);
  size_t next = 0;
  for (size_t k = 0; k < count; ++k) {
    sorted.starts[k] = next;
    for (size_t b = 0; b < blocks; ++b) next += std::exchange(at[b][k], next);
  }
  sorted.starts[count] = next;
  sorted.ends = common::HugeArray<ListedEnd<N>>(next);  // every slot is written below
  common::parallel_for(blocks, [&](size_t b) {
    for (const ListedEnd<N>& e : part(b)) sorted.ends[at[b][ranges.of(e)]++] = e;
  });
  side.ends = {};
  const size_t sorts = common::blocks_for(count, 16);
  common::parallel_for(sorts, [&](size_t s) {
    auto [lo, hi] = common::block_range(count, sorts, s);
    for (size_t k = lo; k < hi; ++k) {
      // (A lambda, not the function itself: the sort then inlines the compare.)
      std::sort(sorted.ends.data() + sorted.starts[k], sorted.ends.data() + sorted.starts[k + 1],
                [](const ListedEnd<N>& x, const ListedEnd<N>& y) { return before(x, y); });
    }
  });
  return sorted;
}

template SortedSide<Uuid> sort_side(ListedSide<Uuid>&, const IdRanges&);
template SortedSide<uint32_t> sort_side(ListedSide<uint32_t>&, const IdRanges&);
template SortedSide<uint64_t> sort_side(ListedSide<uint64_t>&, const IdRanges&);

}  // namespace zudizid::graph::edge_sort
