// Load batches and the bulk install: a run of a load batch's writes that
// falls in one leaf, stored with one page write per resulting leaf instead
// of one link per key. Only batches applied with `apply_load_batch` take
// this path; every other batch goes key by key.
//
// Contract. `install_run` is called by a write batch (exclusive side of the
// concurrency control held, guard pinned) with the batch's remaining writes
// in ascending key order. It takes the longest run at the front that
//   - sets values (no removal; a key may be new or stored already), and
//   - falls in the range of the one leaf the first key descends to,
// and stores it exactly as the per-key path would: it replays that path's
// leaf splits (same split points, prefix lengths and thresholds) on private
// copies, installs each resulting leaf with one page write (the leaf itself
// replaced, every new right sibling allocated) and the parent with one
// replace holding the new separators. The run stops before the key whose
// descent would split the parent; that key, and any key met on a path that
// is not clean (a split or merge due, a missing separator), is left to the
// per-key path, which makes those repairs exactly as before.
//
// Result: the number of writes consumed from the front (0: none; the
// caller applies writes[0] with the per-key path). Consumed writes are
// visible when it returns, and `olds` holds the previous value of each (none:
// the key was new). On an error `olds` still lists every write already
// installed (possibly none), so that the batch's undo covers them. The page
// writes use the ordinary replace message kind, and a batch's manifest
// covers them as it covers splits, so recovery is unchanged. The stored
// content and node shapes equal those of the per-key path; only the page ids
// of new leaves differ (they are allocated right to left, so each leaf's
// right sibling is known when it is written).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kv/tree/tree.h"

namespace kelm {

// `tree.apply_batch(batch)` for a batch from a bulk load (mostly new keys,
// or rewrites in key order): the same atomicity, content, node shapes and
// recovery, with runs installed as whole leaves.
Result<void> apply_load_batch(const Tree& tree, Batch batch);

}  // namespace kelm

namespace kelm::tree {

// One write of a batch: the key and its value (none: remove).
using BatchWrite = std::pair<const IVec, std::optional<IVec>>;

Result<size_t> install_run(TreeInner& tree, std::span<BatchWrite* const> writes, std::vector<std::optional<IVec>>& olds,
                           const Guard& guard);

}  // namespace kelm::tree
