// The apply step: writes applied to a graph's state as new record
// versions. Every caller holds the state's storage_write_lock, so these run
// one at a time.
//
// Each write operation, and each run of commits of one group as a whole,
// stages its store writes into one WriteSet that is applied as one engine
// batch at the end; reads along the way go through the set, so later steps
// see earlier ones. The in-memory state (adjacency, label map, commit
// timestamps, graph version) changes as the steps run, under the adjacency
// locks taken outgoing before incoming; the secondary indexes change once
// the batch is stored. A run of commits staged while its log records sync
// records each memory change in an InMemoryUndo (commit/in_memory_undo.h),
// so that a failed append can take them all back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commit/commit_group.h"
#include "commit/in_memory_undo.h"
#include "commit/staging_hooks.h"
#include "commit/write_op.h"
#include "state/graph_state.h"
#include "schema/schema_tally.h"
#include "storage/prepared_node_puts.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::commit {

// The two logical clocks of one open graph, and the values they are known
// to be stored at least at (raised by storage_write_lock holders;
// persist_clocks skips what they cover).
struct Clocks {
  Clocks(uint64_t tx_id, uint64_t timestamp) : next_tx_id(tx_id), next_timestamp(timestamp) {}
  std::atomic<uint64_t> next_tx_id;
  std::atomic<uint64_t> next_timestamp;
  std::atomic<uint64_t> persisted_timestamp{0};
  std::atomic<uint64_t> persisted_tx_id{0};

  static void raise(std::atomic<uint64_t>& clock, uint64_t at_least) {
    uint64_t now = clock.load();
    while (now < at_least && !clock.compare_exchange_weak(now, at_least)) {
    }
  }
};

// (old, new) node records for the secondary indexes, updated once the batch
// is stored. The new record (none: a deletion) is the caller's, which
// outlives the store.
using IndexChanges = std::vector<std::pair<std::optional<Node>, const Node*>>;

// One write operation staged into one write set.
struct StagedWrite {
  explicit StagedWrite(const storage::Storage& storage) : w(storage.write_set()) {}

  storage::WriteSet w;
  IndexChanges changes;
  schema::SchemaDelta delta;
  std::optional<uint64_t> clock;
  uint64_t version = 0;      // graph_version before staging
  bool many_new_keys = false;
  DbResult<void> staged;     // how staging ended (stage_write_ahead)
  InMemoryUndo undo;         // the memory changes of staging
  // The clocks staged with a write staged ahead, stored with its batch.
  std::optional<std::pair<uint64_t, uint64_t>> clocks;
};

// A run of commits staged into one write set.
struct StagedRun final : StagedCommits {
  explicit StagedRun(const storage::Storage& storage) : w(storage.write_set()) {}

  // One batch for the whole run: each commit reads through the set, so it
  // sees the commits staged before it as the store would after them.
  storage::WriteSet w;
  IndexChanges changes;
  schema::SchemaDelta delta;
  uint64_t structural = 0;  // commits that change what the algorithms see
  uint64_t timestamp = 0;   // the clocks staged with the run
  uint64_t tx_id = 0;
  DbResult<void> staged;    // how staging ended
  size_t failed = 0;        // the commit a failure came from
  InMemoryUndo undo;        // the memory changes of staging
};

// Adds what a stored batch changed to the counts while they are exact.
void count_records(graph::RecordCounts& counts, const storage::WriteSet::RecordDelta& delta);

// Brings every secondary index in step with a stored batch: the one index
// step of commits (live and replayed), single writes and bulk flushes.
DbResult<void> update_indexes(graph::GraphState& state, const IndexChanges& changes);

// The apply step over one graph state. Cheap to make: one per operation.
class Apply {
 public:
  Apply(graph::GraphState& state, Clocks& clocks, const StagingHooks& hooks) : s_(state), clocks_(clocks), hooks_(hooks) {}

  // A single write, staged and stored as one batch; on a failure nothing is
  // stored.
  DbResult<void> apply_write_op(const WriteOp& op);
  // On a failure (an allocation failure too) what staging changed in memory
  // is taken back already.
  DbResult<void> stage_write_op(const WriteOp& op, StagedWrite& s);
  DbResult<void> store_write_op(StagedWrite& s);
  // A single write applied in two halves, for a logged write whose records
  // are being synced: stages `op` now, each memory change journaled, and
  // returns the finisher, which stores it (true) or takes back what staging
  // changed in memory (false).
  CommitGroup::Finish stage_write_ahead(const WriteOp& op);
  // Stages commits into `run`, each memory change recorded in run.undo. On
  // a failure (an allocation failure too), `run.failed` is the position of
  // the commit it came from, and the memory changes are taken back already.
  DbResult<void> stage_run(std::span<const LoggedCommit> commits, StagedRun& run);
  // Stores a staged run as one batch; on a failure nothing is stored.
  DbResult<void> store_run(StagedRun& run);
  // Undoes what staging a run or a write ahead changed in memory.
  void take_back(InMemoryUndo& undo);

 private:
  DbResult<void> stage_write_steps(const WriteOp& op, StagedWrite& s);
  DbResult<void> stage_run_steps(std::span<const LoggedCommit> commits, StagedRun& run);
  // One commit at commit timestamp `t`: true when it changes a node or edge
  // the algorithms see (more than rewriting existing nodes).
  DbResult<bool> stage_commit(storage::WriteSet& w, const CommitWrites& c, uint64_t t, IndexChanges& changes);
  // `as_load`: `w` holds a group of node puts, stored with whole-leaf
  // installs (storage::WriteSet::apply_as_load).
  // `delta`: what the batch changes in the schema summary (see delta_).
  // When the batch is not stored, what staging it changed in memory (`undo`)
  // is taken back: while the graph stays open it reads as the store does,
  // and the next open redoes the logged writes.
  DbResult<void> store(storage::WriteSet& w, const IndexChanges& changes, const schema::SchemaDelta& delta,
                       InMemoryUndo& undo, std::optional<uint64_t> clock, bool as_load = false);
  // "node:{id}", the label map, both adjacency lists of a new node (or of
  // one the map did not list); with
  // `prepared` (of the group node `at` belongs to), the record as encoded
  // there.
  DbResult<void> stage_node_record(storage::WriteSet& w, const Node& node, bool existed,
                                   const storage::PreparedNodePuts* prepared = nullptr, size_t at = 0);
  // The same less "node:{id}", for a record already staged.
  DbResult<void> stage_node_entries(const Node& node, bool existed);
  // Property-index entries of `node`, replacing those of `old`; with
  // `prepared`, the new entries go to the list keys computed there.
  DbResult<void> stage_property_index(storage::WriteSet& w, const Node* old, const Node& node,
                                      const storage::PreparedNodePuts* prepared = nullptr, size_t at = 0);
  // With `prepared` (of the group node `at` belongs to), its keys and record
  // as computed there.
  DbResult<void> stage_put_node(storage::WriteSet& w, const Node& node, bool skip_indexing, IndexChanges& changes,
                                const storage::PreparedNodePuts* prepared = nullptr, size_t at = 0);
  // A group of node puts: its keys read ahead in key order, then each node
  // staged as stage_put_node does.
  DbResult<void> stage_put_nodes(storage::WriteSet& w, const WriteOp::PutNodes& group, IndexChanges& changes);
  DbResult<void> stage_put_edge(storage::WriteSet& w, const Edge& edge, uint64_t t);
  // Deletes a node and its edges; their current versions close at `close_at`.
  DbResult<void> stage_delete_node(storage::WriteSet& w, const Uuid& id, uint64_t close_at, IndexChanges& changes);
  DbResult<void> stage_delete_edge(storage::WriteSet& w, const Uuid& id, uint64_t t);
  // The ids of the edges a node's list in `adjacency` names.
  static std::vector<Uuid> listed_edge_ids(const graph::AdjacencyLock& adjacency, const Uuid& node);
  // Removes `edge` from `node`'s list in `adjacency` and marks the list.
  void drop_from_list(graph::AdjacencyLock& adjacency, const Uuid& node, const Uuid& edge);
  // Removes an edge record that may be gone already, counting it if not.
  DbResult<void> stage_edge_removal(storage::WriteSet& w, const Uuid& id);
  // Removes an edge record, counting it when `present` (known to the caller).
  DbResult<void> stage_edge_removal(storage::WriteSet& w, const Uuid& id, bool present);
  // Runs `change` under both adjacency write locks, then marks the source's
  // outgoing and the target's incoming list to be staged.
  void change_adjacency(const std::function<void()>& change, const Uuid& source, const Uuid& target);
  // A list changed in memory is staged once, as it stands when staging
  // ends (stage_changed_lists), not after every step that changes it: a
  // commit adding n edges to one node then stages its list once, not n
  // growing copies of it. The bytes stored are those the last per-step
  // staging would have left, since every change to a list's ids marks it
  // and a list leaves the maps only through stage_list_now.
  void mark_changed(bool outgoing, const Uuid& node);
  DbResult<void> stage_changed_lists(storage::WriteSet& w);
  // Stages `node`'s list on one side now, if it is marked, and unmarks it.
  DbResult<void> stage_list_now(storage::WriteSet& w, bool outgoing, const Uuid& node);

  void record_commit_timestamp(const Uuid& id, uint64_t t);
  // The memory changes of staging, each recorded in journal_ when a run is
  // staged ahead: label entries, and edge ids in the adjacency lists (each
  // called under the side's write lock).
  void add_label(const std::string& label, const Uuid& id, bool class_node);
  void remove_label(const std::string& label, const Uuid& id);
  // `node`'s list on `side`, created empty when absent.
  graph::AdjacencyList& adjacency_list(graph::AdjacencyLock& side, const Uuid& node);
  // adjacency_list for its effect: whether `node`'s list was created.
  bool ensure_list(graph::AdjacencyLock& side, const Uuid& node);
  // Appends `entry` to `node`'s list; an edge listed already keeps its
  // place and takes the entry's ends. `listed_before`: whether the edge may
  // be listed already (its record existed); a new edge is appended without
  // searching the list. Whether the edge was appended.
  bool append_entry(graph::AdjacencyLock& side, const Uuid& node, const graph::AdjacencyEntry& entry,
                    bool listed_before = true);
  // Sets the ends of `edge`'s entries in `node`'s list, if any.
  void set_entry_ends(graph::AdjacencyLock& side, const Uuid& node, const Uuid& edge, uint64_t ends);
  void drop_edge_id(graph::AdjacencyLock& side, const Uuid& node, graph::AdjacencyList& list, const Uuid& edge);
  void erase_list(graph::AdjacencyLock& side, const Uuid& node);

  void record_removed(const Node& node) { if (delta_) delta_->node_removed(node); }
  void record_added(const Node& node) { if (delta_) delta_->node_added(node); }
  void record_removed(const Edge& edge) { if (delta_) delta_->edge_removed(edge); }
  void record_added(const Edge& edge) { if (delta_) delta_->edge_added(edge); }

  graph::GraphState& s_;
  Clocks& clocks_;
  const StagingHooks& hooks_;
  // The journal of the run or write being staged ahead, if any.
  InMemoryUndo* journal_ = nullptr;
  // The schema changes of the batch being staged; the staging steps add
  // each record they remove or write.
  schema::SchemaDelta* delta_ = nullptr;
  // The lists changed since staging began, by side (mark_changed).
  std::unordered_set<Uuid> changed_out_;
  std::unordered_set<Uuid> changed_in_;
};

}  // namespace zudizid::commit
