// Load batches and the bulk install: a run of a load batch's writes that
// falls under one leaf parent, stored with one page write per resulting leaf
// and one for the parent instead of one link per key. Only batches applied
// with `apply_load_batch` take this path; every other batch goes key by key.
//
// Contract. `install_run` is called by a write batch (exclusive side of the
// concurrency control held, guard pinned) with the batch's remaining writes
// in ascending key order. It takes the longest run at the front that
//   - sets values (no removal; a key may be new or stored already), and
//   - falls, leaf after leaf, in the range of the leaf parent the first key
//     descends to, each leaf reached by a descent that would change nothing
//     on its way and routed its whole range by the parent,
// and stores it leaf by leaf. Where the writes falling in a leaf are a run
// of new keys into an empty key range of it (no stored key between the
// run's first and last key) long enough to fill two leaves, the leaf and the
// run are built bottom-up: full leaves (the split threshold's size) in key
// order, the last two sharing what is left so that neither falls under the
// merge threshold, each bound the split rule's shortest separator, as many
// as the parent takes. Elsewhere it replays the per-key path's leaf splits
// (same split points, prefix lengths and thresholds) on private copies.
// Either way each resulting leaf is installed with one page write (the leaf
// itself replaced, every new right sibling allocated) and, once at the end,
// the parent with one replace holding every new separator. The run stops
// when the parent is over its threshold: the next key, and any key met on a
// path that is not clean (a split or merge due, a missing separator), is
// left to the per-key path, which makes those repairs exactly as before.
// A leaf already over its threshold is split by the replay before its first
// key, as the per-key descent splits it before that key's write, or cut
// into full leaves by a bottom-up build with the run. The nodes
// above the parent route every key of its range alike, so the first key's
// clean descent stands for the whole run.
//
// Result: the number of writes consumed from the front (0: none; the
// caller applies writes[0] with the per-key path). Consumed writes are
// visible when it returns, and `olds` holds the previous value of each (none:
// the key was new). On an error `olds` still lists every write already
// installed (possibly none), so that the batch's undo covers them; leaves
// installed before the error stay reachable through their siblings, as after
// any interrupted split. The page writes use the ordinary replace message
// kind, and a batch's manifest covers them as it covers splits, so recovery
// is unchanged. The stored content equals that of the per-key path, and so
// do the node shapes outside bottom-up builds; the page ids of new leaves
// differ (they are allocated right to left, so each leaf's right sibling is
// known when it is written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kv/kelm.h"  // apply_load_batch, the public entry of this path
#include "kv/tree/tree.h"

namespace kelm::tree {

// Whether `key` lies below a node's upper bound `hi` (empty: none).
inline bool below_hi(Bytes key, const IVec& hi) { return hi.empty() || IVec::compare(key, hi.bytes()) < 0; }

// One write of a batch: the key and its value (none: remove).
using BatchWrite = std::pair<const IVec, std::optional<IVec>>;

// The pages a series of installs changed, so that they can be put back as
// they were: each page replaced or linked, with the record it held before
// the first change (a page may be listed again; the first entry counts),
// and each page allocated.
struct InstallTrace {
  std::vector<std::pair<PageId, pagecache::PageView>> before;
  std::vector<PageId> allocated;
};

// `trace` (optional) receives the pages this install changed.
Result<size_t> install_run(TreeInner& tree, std::span<BatchWrite* const> writes, std::vector<std::optional<IVec>>& olds,
                           const Guard& guard, InstallTrace* trace = nullptr);

// The previous value of one write a batch applied (none: the key was new),
// for the batch's undo. The key stays in its batch.
struct Applied {
  TreeInner* tree;
  const IVec* key;
  std::optional<IVec> old;
};

// Applies one tree's writes of a batch, in ascending key order, inside the
// batch's exclusive section (guard pinned): every write key by key, or, for
// a load batch (`whole_leaves`), runs within one leaf through `install_run`
// and the rest key by key. A large load batch installs its runs under
// different parents on several threads (parallel_install.cc); the stored
// content and node shapes are those of the serial order. `applied` receives
// the previous value of every write installed, also on an error.
Result<void> apply_writes(TreeInner& tree, std::span<BatchWrite* const> ordered, bool whole_leaves,
                          std::vector<Applied>& applied, const Guard& guard);

// Counters of the threaded installs since the process started, for tests and
// diagnostics: batches installed on several threads, chunks of them that
// installed writes ahead, and chunks put back because the serial order would
// have taken them key by key.
struct ParallelInstallStats {
  uint64_t batches = 0;
  uint64_t chunks_ahead = 0;
  uint64_t chunks_put_back = 0;
  uint64_t cut_pieces = 0;  // pieces of batches cut on several threads
  uint64_t cut_redone = 0;  // cuts finished on the caller's thread after the pieces
};
ParallelInstallStats parallel_install_stats();

}  // namespace kelm::tree
