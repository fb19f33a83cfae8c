// Kelm: the embedded key-value engine, as the graph database sees it.
//
// This header is the engine's whole public face: no file outside kv/ (bar
// the engine's own tests) includes another header of kv/, and neither this
// header nor the ones it includes (kv/ivec.h, kv/error.h, kv/public/*.h)
// includes a header of the engine's inside (scripts/check-layers rejects
// both). A change of how the engine lays out, installs or logs its pages
// stays behind it.
//
//   auto db = kelm::config::Config().path(dir).flush_every_ms(500).open();  // Result<Db>
//   if (!db) return db.error().display();
//   auto tree = db->open_tree("nodes");                     // created at most once
//   tree->insert("node:1", "payload");                      // visible at once
//   kelm::Batch batch;
//   batch.insert("node:2", "payload");
//   batch.remove("node:1");
//   tree->apply_batch(std::move(batch));                    // all or nothing
//   for (auto it = tree->scan_prefix("node:"); auto next = it.next();) {
//     if (!*next) return (*next).error().display();
//     const auto& [key, value] = **next;                    // kelm::IVec each
//   }
//   tree->flush();                                          // durable now
//
// What it offers:
//   - Db (kv/public/db.h): one open engine directory, its named trees and the
//     default tree. Opened with config::Config::open (kv/public/config.h),
//     which also holds the tunings: cache capacity, flush period, compression
//     (refused: the engine has none), temporary stores.
//   - Tree, Batch, Bound, Iter, apply_batches (kv/public/tree.h): point reads
//     and writes, atomic batches on one tree or on several trees of one
//     engine, forward range scans, flushes.
//   - Leaf-at-a-time reads (kv/public/leaf_reads.h): count_keys, visit_range,
//     AscendingReader, PinnedAscendingReader.
//   - apply_load_batch (below): a batch of a bulk load stored with whole leaves.
//   - IVec (kv/ivec.h), the immutable shared byte string of keys and values,
//     and Error / Result (kv/error.h).
//
// Rules:
//   - Every fallible call returns kelm::Result<T>; an Error keeps its
//     display text, which the graph layer passes on unchanged. The engine
//     throws nothing across this face.
//   - Every handle (Db, Tree) may be copied and used from any thread at once.
//     A write is visible to every reader when its call returns; it is
//     durable after a flush (Tree::flush, or the periodic flusher every
//     flush_every_ms), never before.
//   - A batch is atomic, also across a crash; apply_batches makes the batches
//     of several trees of the same engine one atomic batch.
//   - An Iter is not a snapshot: it holds a private copy of one leaf at a
//     time, so writes made while it runs may or may not be seen past that leaf.
//   - Keys compare as unsigned bytes, shorter first on a common prefix.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kv/error.h"
#include "kv/ivec.h"
#include "kv/public/config.h"
#include "kv/public/db.h"
#include "kv/public/leaf_reads.h"
#include "kv/public/tree.h"

namespace kelm {

// `tree.apply_batch(batch)` for a batch from a bulk load (mostly new keys,
// or rewrites in key order): the same atomicity, stored content, node shapes
// and recovery, with runs of writes that fall in one leaf stored with one
// page write per resulting leaf instead of one link per key
// (kv/tree/bulk_install.h states the contract).
Result<void> apply_load_batch(const Tree& tree, Batch batch);

// The same for a list of writes, as if each were inserted into a batch in
// list order (a later write of a key replaces an earlier one), without
// building the batch's table.
Result<void> apply_load_batch(const Tree& tree, std::vector<std::pair<IVec, IVec>> writes);

// Load batches stored on several threads since the process started, for
// tests and diagnostics.
uint64_t parallel_load_batches();

}  // namespace kelm
