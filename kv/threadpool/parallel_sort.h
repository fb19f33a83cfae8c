// Sorting a large vector on the engine's pool (threadpool.h).
//
//   kelm::threadpool::sort_in_blocks(
//       v, less, [](auto first, auto last, auto lt) { std::stable_sort(first, last, lt); }, 1 << 16);
//
// The vector is cut into one block per thread of the small team; the blocks
// are sorted side by side and then merged pairwise, each round's merges on
// the pool too. std::merge takes equal elements from the left block first,
// so stably sorted blocks give exactly std::stable_sort's order, and under a
// total order any block sort gives std::sort's. Elements are moved, never
// copied; the element type must be default-constructible (the merge target).
// `less` and the block sort must not throw (they run on pool threads).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "kv/threadpool/threadpool.h"

namespace kelm::threadpool {

// Sorts `v` by `less`, each block with sort_block(first, last, less); the
// whole vector on the caller's thread below `parallel_from` elements or when
// the team is one thread.
template <class T, class A, class Less, class SortBlock>
void sort_in_blocks(std::vector<T, A>& v, Less less, SortBlock sort_block, size_t parallel_from) {
  const size_t threads = small_team();
  if (v.size() < parallel_from || threads == 1) {
    sort_block(v.begin(), v.end(), less);
    return;
  }
  const size_t blocks = threads;
  std::vector<size_t> bounds(blocks + 1);
  for (size_t b = 0; b <= blocks; ++b) bounds[b] = v.size() * b / blocks;
  parallel_for(blocks, threads, [&](size_t b) {
    sort_block(v.begin() + static_cast<std::ptrdiff_t>(bounds[b]), v.begin() + static_cast<std::ptrdiff_t>(bounds[b + 1]),
               less);
  });
  std::vector<T, A> scratch(v.size());
  for (size_t width = 1; width < blocks; width *= 2) {
    const size_t merges = (blocks + 2 * width - 1) / (2 * width);
    parallel_for(merges, threads, [&](size_t m) {
      auto at = [&](size_t block) { return v.begin() + static_cast<std::ptrdiff_t>(bounds[std::min(blocks, block)]); };
      auto lo = at(2 * width * m), mid = at(2 * width * m + width), hi = at(2 * width * (m + 1));
      std::merge(std::make_move_iterator(lo), std::make_move_iterator(mid), std::make_move_iterator(mid),
                 std::make_move_iterator(hi), scratch.begin() + (lo - v.begin()), less);
    });
    v.swap(scratch);
  }
}

}  // namespace kelm::threadpool
