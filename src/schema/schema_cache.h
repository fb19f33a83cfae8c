// SchemaCache: a summary of what the graph holds -- node labels and edge
// types in order of first appearance, counts per label and type, totals, and
// the property names seen per label and per type.
//
// The cache is born stale. An open installs the counts it knows without a
// read of its own (`install`: a clean close's stored copy; or the node side
// of the label map's walk, `hold_walked_nodes`, with the edge side of the
// read of the edges, `install_walked_edges`); otherwise the first read
// runs one full count of the source (its `Scan` when it has one, else the
// source's full scans). From then on each stored batch of writes (a commit,
// a replayed commit, a bulk flush) moves it by what the batch changed
// (`before_store` / `after_store`, see SchemaDelta), so its counts and
// names follow the graph without a rescan. A writer that cannot say what
// it changed marks it for a recount (`invalidate`, or an inexact delta),
// which the next reader runs.
//
// Concurrency: readers copy under the read lock. A rebuild counts without
// the lock and installs its count only when no write was stored meanwhile;
// when one was, it counts once more between two writes (the source's
// `between_writes`), so readers never wait on an endless race with writers.
// Writers call before_store / after_store / invalidate in their commit turn,
// one at a time. A failed count installs nothing.
//
//   auto ticket = cache.before_store();   // in the commit turn
//   bool stored = batch.apply();
//   cache.after_store(ticket, stored ? &delta : nullptr);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/thread_annotations.h"
#include "index/record_source.h"
#include "schema/schema_tally.h"

namespace zudizid::schema {

struct SchemaInfo {
  std::vector<std::string> node_labels;  // first-appearance order, each once
  std::vector<std::string> edge_types;   // first-appearance order, each once
  std::unordered_map<std::string, std::uint64_t> node_counts;
  std::unordered_map<std::string, std::uint64_t> edge_counts;
  std::unordered_map<std::string, std::unordered_set<std::string>> node_properties;
  std::unordered_map<std::string, std::unordered_set<std::string>> edge_properties;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
};

class SchemaCache {
 public:
  // A full count of the graph, in scan order.
  using Scan = std::function<DbResult<SchemaTally>()>;

  SchemaCache() = default;
  explicit SchemaCache(Scan scan) : scan_(std::move(scan)) {}
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // A copy of the summary, rebuilding first while it is stale.
  DbResult<SchemaInfo> get_schema(index::RecordSource& source);
  // The property names seen on nodes of `label` (no fixed order); empty for a
  // label no node carries.
  DbResult<std::vector<std::string>> get_label_properties(
      index::RecordSource& source, std::string_view label);
  // Runs `read` on the counts under the read lock, rebuilding first while
  // they are stale: for readers that need a few figures, not a copy.
  DbResult<void> read(index::RecordSource& source, const std::function<void(const SchemaTally&)>& read);
  // Runs `read` on the counts when they describe the store as it is now,
  // without counting; false (nothing run) while a recount is due.
  bool read_if_current(const std::function<void(const SchemaTally&)>& read) const;
  // Recounts and installs a new summary whether stale or not.
  DbResult<void> rebuild(index::RecordSource& source) EXCLUDES(mu_);

  // ---- at open, before any write is stored
  // Installs `tally` as the counts of the store as it is: a clean close's
  // stored copy, or the open's own walks of the records. Ignored once a
  // write was stored after the cache was made.
  void install(SchemaTally tally) EXCLUDES(mu_);
  // The node side a walk of the node records counted; installed with the
  // edge side by install_walked_edges when no write was stored in between.
  void hold_walked_nodes(SideCounts nodes) EXCLUDES(mu_);
  // Installs the held node side with `edges`; false (nothing installed)
  // without a held node side or once a write was stored.
  bool install_walked_edges(SideCounts edges) EXCLUDES(mu_);
  // A copy of the counts when they describe the store as it is now, for a
  // clean close to store; none while a recount is due.
  std::optional<SchemaTally> current_tally() const EXCLUDES(mu_);

  // ---- writers, in the commit turn
  struct Ticket {
    bool current = false;     // the counts described the store before the batch
    std::uint64_t after = 0;  // the generation the batch was given
  };
  Ticket before_store();
  // `delta`: the batch's changes once it is stored; null when it was not
  // stored (the counts still describe the store).
  void after_store(const Ticket& ticket, const SchemaDelta* delta);
  // Called once a write is stored whose changes are unknown: the next
  // reader recounts.
  void invalidate() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  bool needs_rebuild() const;

 private:
  // Counts and installs when no write was stored meanwhile; false when one was.
  DbResult<bool> count_and_install(index::RecordSource& source) EXCLUDES(mu_);
  DbResult<SchemaTally> count(index::RecordSource& source) const;
  DbResult<void> ensure_built(index::RecordSource& source) EXCLUDES(mu_);

  Scan scan_;
  mutable std::shared_mutex mu_;
  SchemaTally tally_ GUARDED_BY(mu_);
  // Changes of the store announced so far (counting from 1), and the one the
  // installed counts describe (0: none installed).
  std::atomic<std::uint64_t> generation_{1};
  std::uint64_t built_ GUARDED_BY(mu_) = 0;
  std::optional<SideCounts> walked_nodes_ GUARDED_BY(mu_);
};

}  // namespace zudizid::schema
