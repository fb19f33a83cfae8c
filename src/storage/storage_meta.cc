/*
 * Keeps the storage layer's small bookkeeping records, such as counters, record counts, close
 * state, index names and the replay mark, and passes flushes on to the database. Writes made here
 * gather in a WriteSet and take effect through its apply; a method that is handed a set only adds
 * to it and leaves applying to its caller. Where a change has to be on disk before the method
 * returns, a flush follows the write. Database errors come back as DbError results.
 */
#include <algorithm>

#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

namespace {

std::string_view counter_key(Storage::Counter counter) {
  switch (counter) {
    case Storage::Counter::NextTimestamp: return keys::kNextTimestamp;
    case Storage::Counter::NextTxId: return keys::kNextTxId;
    case Storage::Counter::NodeCount: return keys::kNodeCount;
    case Storage::Counter::EdgeCount: return keys::kEdgeCount;
  }
  // Reached only by a value outside the enumerators.
  return {};
}

}  // namespace

DbResult<std::optional<uint64_t>> Storage::read_counter(Counter counter) const {
  return get_counter(db_, counter_key(counter));
}

// Picks the key and leaves the work to the overload taking one, which mark_wal_replayed_through
// also uses for a key that has no Counter.
DbResult<void> Storage::store_counter_max(Counter counter, uint64_t candidate) const {
  return store_counter_max(counter_key(counter), candidate);
}

DbResult<uint64_t> Storage::stage_counter_max(WriteSet& w, Counter counter, uint64_t candidate) const {
  return stage_counter_max(w, counter_key(counter), candidate);
}

// Both counts go into one set and are applied together. They replace what was stored, so unlike
// the max variants a count can go down.
DbResult<void> Storage::store_record_counts(uint64_t nodes, uint64_t edges) const {
  WriteSet w(db_);
  if (auto r = w.put("", keys::kNodeCount, records::encode_counter(nodes)); !r) return r;
  if (auto r = w.put("", keys::kEdgeCount, records::encode_counter(edges)); !r) return r;
  return w.apply();
}

// Removes the counts and the marker but not the lists stored with it, which are read only while
// the marker is there. On an error `w` may hold some of the removals, so it should not be applied.
DbResult<void> Storage::stage_removal_of_close_state(WriteSet& w) const {
  for (std::string_view key : {keys::kNodeCount, keys::kEdgeCount, keys::kCleanClose}) {
    if (auto r = w.remove("", key); !r) return r;
  }
  return {};
}

DbResult<void> Storage::drop_close_state() const {
  WriteSet w(db_);
  if (auto r = stage_removal_of_close_state(w); !r) return r;
  if (auto r = w.apply(); !r) return r;
  // Comes after the apply so that it covers the removals just made.
  if (auto r = db_.flush(); !r) return std::unexpected(DbError(r.error()));
  return {};
}

DbResult<std::vector<std::string>> Storage::index_trace() const {
  std::vector<std::string> names;
  auto it = db_.scan_prefix(keys::kIndexTracePrefix);
  while (auto next = it.next()) {
    // The outer optional ends the scan and the inner result tells of a failed step. One failure
    // drops the names gathered so far, so a caller does not take a partial list for the whole.
    if (!*next) return std::unexpected(DbError((*next).error()));
    // Key "meta:index:age" gives "age", copied into a string of its own.
    names.emplace_back((**next).first.view().substr(keys::kIndexTracePrefix.size()));
  }
  return names;
}

DbResult<void> Storage::add_index_trace(std::string_view name) const {
  WriteSet w(db_);
  // The key alone is the record, hence the empty value; adding a name twice leaves one key.
  if (auto r = w.put("", std::string(keys::kIndexTracePrefix) + std::string(name), std::string_view{}); !r) return r;
  return w.apply();
}

DbResult<void> Storage::remove_index_trace(std::string_view name) const {
  WriteSet w(db_);
  if (auto r = w.remove("", std::string(keys::kIndexTracePrefix) + std::string(name)); !r) return r;
  if (auto r = w.apply(); !r) return r;
  // Unlike add_index_trace, a removal is flushed before the method returns.
  if (auto r = db_.flush(); !r) return std::unexpected(DbError(r.error()));
  return {};
}

DbResult<void> Storage::put_node_record(WriteSet& w, const Uuid& id, kelm::IVec record) const {
  return put_node_record(w, keys::node(id), std::move(record));
}

DbResult<std::optional<uint64_t>> Storage::wal_replayed_through() const {
  return get_counter(db_, keys::kWalReplayedThrough);
}

DbResult<void> Storage::mark_wal_replayed_through(uint64_t t) const {
  // The order matters: the replayed writes are flushed first, and only then is the mark stored and
  // flushed. The other way round, a crash in between could leave a mark that vouches for writes
  // that were lost.
  if (auto r = db_.flush(); !r) return std::unexpected(DbError(r.error()));
  if (auto r = store_counter_max(keys::kWalReplayedThrough, t); !r) return r;
  if (auto r = db_.flush_and_record_end(); !r) return std::unexpected(DbError(r.error()));
  return {};
}

DbResult<void> Storage::flush() const {
  if (auto r = db_.flush_and_record_end(); !r) return std::unexpected(DbError::message("Storage flush failed: " + r.error().display()));
  return {};
}

DbResult<void> Storage::flush_default_tree() const {
  const kelm::Tree& tree = db_.default_tree();
  // Waits for the flush job to end, so its failure is reported here.
  if (auto r = kelm::Tree::wait_flush(tree.flush_async_job()); !r) {
    return std::unexpected(DbError::message("Storage flush failed: " + r.error().display()));
  }
  return {};
}

DbResult<void> Storage::snapshot_for_close() const {
  if (auto r = db_.snapshot_for_close(); !r) return std::unexpected(DbError::message(r.error().display()));
  return {};
}

std::optional<kelm::config::Config> Storage::reopening_config() const {
  kelm::config::Config config = db_.reopening_config();
  // A temporary configuration gives none, so callers must be ready to have nothing to reopen with.
  if (config->temporary) return std::nullopt;
  return config;
}

DbResult<bool> Storage::has_edge_version(const Uuid& id, uint64_t version) const {
  auto versions = tree(keys::kVersionedEdgesTree);
  if (!versions) return std::unexpected(std::move(versions.error()));
  // Must be built by edge_version: version 7 is stored with 20 digits, and a key with a bare 7
  // would not match.
  const std::string key = keys::edge_version(id, version);
  auto had = versions->contains_key(kelm::Tree::as_bytes(key));
  if (!had) return std::unexpected(DbError(had.error()));
  return *had;
}

bool Storage::has_edges_tree() const {
  // Held in a local because both iterators must come from the same list.
  const auto names = db_.tree_names();
  return std::any_of(names.begin(), names.end(), [](const kelm::IVec& n) { return n.view() == keys::kEdgesTree; });
}

}  // namespace zudizid::storage
