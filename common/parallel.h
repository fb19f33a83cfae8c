// The process-wide pool for data-parallel work: a parallel for over [0, n),
// a team-limited parallel for, and a sort of a vector in blocks. Every
// engine and the graph use it; dedicated threads (an engine's IO or flusher
// threads, the write applier, side threads) and the Python-call runtime
// (runtime.h) are separate and never run this pool's work.
//
//   common::parallel_for(parts.size(), [&](size_t p) { out[p] = work(parts[p]); });
//
// What runs where: the work runs on the pool's worker threads and on the
// caller, which always takes part, so every call finishes even when no
// worker is free or none could be started (a worker that cannot start, for
// want of memory or under the thread limit, is simply not there; a later
// call tries again). Workers are named "zudizid-par" and started on first
// use. Results must not depend on which thread ran an item:
// write each item's result to its own slot and combine the slots in index
// order afterwards (sums across blocks in block order), and the result is
// the same on any machine and thread count.
//
// Exceptions: f should not throw. If it does (std::bad_alloc when memory runs
// out), no further piece starts, the call waits for the pieces under way and
// rethrows the first exception on the caller.
//
// Nesting: f may call into this pool again; a nested call is served the same
// way. While it waits, a calling thread runs only items of its own call (and
// of the calls nested in them), never unrelated work, so calling with a lock
// held is safe as long as f does not take that lock.
//
// Cancellation: none of the pool's own. Each item runs under the caller's
// statement cancel token (cancel.h); an f that polls `cancel_requested()`
// can return early, and the call still returns only when every item has.
// Each item also holds the caller's read views and publish holds
// (visibility.h): it reads what its caller reads.
//
// Fork: a forked child has none of the parent's workers; its first call
// starts a pool of its own (the parent's is dropped, never joined).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/visibility.h"

namespace zudizid::common {

namespace parallel_detail {

// Threads that may run one call's items at once: the caller and the workers
// (the workers that could be started, and at least the caller).
size_t pool_threads();

// Runs piece(lo, hi) over [0, n) cut into pieces of `grain` items, on the
// caller and the pool's workers; returns when every piece has run, or
// rethrows the first exception a piece threw once the pieces under way are
// done (no new piece starts after a throw).
void run_pieces(size_t n, size_t grain, void (*piece)(void*, size_t, size_t), void* context);

}  // namespace parallel_detail

// Calls f(i) for every i in [0, n) and returns when all are done. The range
// is cut into contiguous pieces (about 32 per thread); a piece runs its items
// in order on one thread. n of 1 runs on the caller alone.
template <class F>
void parallel_for(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t{0});
    return;
  }
  const CancelToken* token = current_cancel_token();
  const HeldViews views = held_views();
  auto run_piece = [&](size_t lo, size_t hi) {
    CancelScope scope(token);
    InheritViews inherited(views);
    for (size_t i = lo; i != hi; ++i) f(i);
  };
  // Pieces small enough to balance the threads, large enough to keep task
  // overhead negligible.
  const size_t grain = std::max<size_t>(1, n / (parallel_detail::pool_threads() * 32));
  using RunPiece = decltype(run_piece);
  parallel_detail::run_pieces(
      n, grain, [](void* c, size_t lo, size_t hi) { (*static_cast<RunPiece*>(c))(lo, hi); }, &run_piece);
}

// Calls f(i) for every i in [0, n) on at most `threads` threads at once, each
// taking the next item until none is left, and returns when all are done.
// For work whose items contend (locks, IO) beyond a few threads; with
// `threads` of 1 the caller runs every item in order.
template <class F>
void parallel_for(size_t n, size_t threads, F&& f) {
  const size_t team = std::min(threads, n);
  if (team <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  parallel_for(team, [&](size_t) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(i);
  });
}

// The thread count for team-limited engine work: the hardware threads, at
// most eight. (A bulk load of 1M nodes and 5M edges in batches of 10,000 ran
// 15% faster on eight cores with eight than with four; beyond that page
// writes mostly wait for the log's segment accountant lock.)
size_t small_team();

// [begin, end) of block `b` when `n` items are cut into `blocks` pieces.
inline std::pair<size_t, size_t> block_range(size_t n, size_t blocks, size_t b) {
  return {n * b / blocks, n * (b + 1) / blocks};
}

// Pieces for `n` items of roughly `grain` each, at least 1, at most
// `max_blocks`: chosen from the input alone, never from the thread count.
inline size_t blocks_for(size_t n, size_t grain, size_t max_blocks = 256) {
  return std::clamp<size_t>(n / std::max<size_t>(grain, 1), 1, max_blocks);
}

// Sorts `v` by `less` in `blocks` pieces (block_range's bounds), each with
// sort_block(first, last, less), side by side, then merges them pairwise,
// each round's merges side by side. A merge takes equal elements from the
// left block first, so stably sorted blocks give exactly std::stable_sort's
// order, and any block sort gives std::sort's under a total order; otherwise
// the order of equal elements follows from the input and `blocks` alone.
// Elements are moved, never copied; T must be default-constructible (the
// merge target). `less` and the block sort must not throw.
template <class T, class A, class Less, class SortBlock>
void sort_blocks(std::vector<T, A>& v, size_t blocks, Less less, SortBlock sort_block) {
  if (blocks <= 1 || v.size() < 2) {
    sort_block(v.begin(), v.end(), less);
    return;
  }
  auto at = [&](size_t b) { return v.begin() + static_cast<std::ptrdiff_t>(block_range(v.size(), blocks, std::min(b, blocks)).first); };
  parallel_for(blocks, [&](size_t b) { sort_block(at(b), at(b + 1), less); });
  std::vector<T, A> scratch(v.size());
  for (size_t width = 1; width < blocks; width *= 2) {
    const size_t merges = (blocks + 2 * width - 1) / (2 * width);
    parallel_for(merges, [&](size_t m) {
      auto lo = at(2 * width * m), mid = at(2 * width * m + width), hi = at(2 * width * (m + 1));
      std::merge(std::make_move_iterator(lo), std::make_move_iterator(mid), std::make_move_iterator(mid),
                 std::make_move_iterator(hi), scratch.begin() + (lo - v.begin()), less);
    });
    v.swap(scratch);
  }
}

// Sorts `v` by `less` (a strict weak order) with std::sort in blocks of
// about 64Ki elements, at most 16. Elements that compare equal may end in
// any order (a fixed one for a given input), so give `less` a total order
// where that matters.
template <class T, class A, class Less>
void parallel_sort(std::vector<T, A>& v, Less less) {
  sort_blocks(v, blocks_for(v.size(), 1 << 16, 16), less, [](auto first, auto last, auto lt) { std::sort(first, last, lt); });
}

// Sorts `v` by `less` in one block per thread of the small team with
// sort_block, or whole on the caller below `parallel_from` elements.
//
//   sort_in_blocks(v, less, [](auto f, auto l, auto lt) { std::stable_sort(f, l, lt); }, 1 << 16);
template <class T, class A, class Less, class SortBlock>
void sort_in_blocks(std::vector<T, A>& v, Less less, SortBlock sort_block, size_t parallel_from) {
  sort_blocks(v, v.size() < parallel_from ? 1 : small_team(), less, sort_block);
}

}  // namespace zudizid::common
