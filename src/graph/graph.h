// Graph: the shared handle of one open database.
//
// Open one with graph::open_graph or graph::open_in_memory (graph/open.h),
// close it with graph::close_graph (graph/close.h). Copying the handle
// (`clone`) shares every member, so all copies see one state; the state
// goes with the last copy.
//
// Reading:
//
//   Graph g = *open_graph(path);
//   auto people = g.nodes_with_label("Person");
//   while (auto next = people.next()) {
//     if (!*next) return std::unexpected(next->error());
//     const Node& person = **next;
//     auto friends = g.neighbours(person.id, Direction::Outgoing, "KNOWS");
//     while (auto step = friends.next()) { ... (*step)->node ... }
//   }
//   uint64_t n = *g.node_count();
//
// Rules for reads:
// - They see committed data as stored now: never a transaction's buffered
//   writes, no snapshot across calls (a transaction gives isolation).
// - Cursors (storage/cursor.h) stream: one record decoded per step, no lock
//   held between steps. A cursor yields an error at most once and then
//   ends.
// - nodes() and edges() walk the stored records in key (id) order.
//   nodes_with_label visits only that label's nodes (from an in-memory label
//   map), in id order, and matches the label byte for byte.
// - edges_of and neighbours follow the in-memory adjacency: ids in the order
//   the edges were added, outgoing before incoming for Direction::Both (a
//   self-loop is met once each way). An edge deleted while the cursor runs
//   is skipped; an edge record that cannot be read is the cursor's error.
// - node_count and edge_count answer from counters kept by every write
//   (graph/state/record_counts.h), bulk flushes included; after a crash the first
//   call counts the stored keys once. They decode nothing.
//
// Writing: transactions (transaction/transaction.h) over a clone of the
// handle, upserts (graph/upsert/upsert.h), the bulk loader
// (graph/bulk_load.h), embeddings (graph/embeddings.h) and index creation
// (graph/indexes.h). Every write goes through the write applier's queue,
// or, once the applier has ended, is applied by its writer the same way
// (the commit pipeline of transaction/commit_group.h).
//
// Members, in construction order:
//    0 storage                 the stored records (storage::Storage)
//    1 outgoing_adjacency      node id -> edges whose source it is, each
//                              with its target and type when known
//    2 incoming_adjacency      node id -> edges whose target it is, each
//                              with its source and type when known
//    3 next_tx_id              logical clock of transaction ids
//    4 next_timestamp          logical clock of start and commit timestamps
//    5 node_commit_timestamps  node id -> timestamp of its last applied write
//    6 lock_manager
//    7 schema_cache
//    8 wal                     the write-ahead log
//    9 index_manager           secondary indexes (may be absent in tests)
//   10 storage_write_lock      serialises every writer of stored graph data
//                              (the write applier's batches, own application,
//                              adjacency flushes, bulk flushes)
//   11 applier                 sending side of the write-applier queue
//   12 active_transactions
//   13 graph_version           raised by every applied mutation
//   14 embedding_indexes       per-model nearest-neighbour index cache
//   15 labels                  label -> node ids (graph/state/label_map.h)
//   16 persisted_clocks        values the two clocks are known to be stored
//                              at least at (raised by storage_write_lock
//                              holders; persist_clocks skips what they cover)
//   18 record_counts           current node and edge records (record_counts.h)
//   19 adjacency_names         node numbers and edge type ids that adjacency
//                              entries name ends by (graph/state/adjacency_names.h)
//
// Lock order on the write path: storage_write_lock, then the log's file and
// position locks (inside Wal::append_batch), then outgoing_adjacency, then
// incoming_adjacency; the label map, the commit timestamps, the index
// registry and the mutexes of adjacency_names are leaves. Readers that learn
// an entry's ends (learn_edge_ends) hold one side's shared lock and then
// take adjacency_names' mutexes; they write only the entry's ends word,
// atomically (storage/adjacency_entry.h). Nobody waits for the applier's reply while holding
// any of these: the applier takes them all.
//
// Writes after a durable commit failed to apply: the commit is reported as
// committed (its log records redo it at the next open) and the graph stops
// accepting writes; every later write fails with that error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/oneshot.h"
#include "graph/prepared_nodes.h"
#include "graph/state/graph_state.h"
#include "graph/write_op.h"
#include "index/index_manager.h"
#include "index/record_source.h"
#include "lock_manager/lock_manager.h"
#include "schema/schema_cache.h"
#include "storage/storage.h"
#include "transaction/commit_group.h"
#include "transaction/transaction_host.h"
#include "wal/wal.h"

namespace zudizid::graph {

namespace applier {
class Sender;
struct WriteOpApplier;
}
class EmbeddingIndexCache;
class InMemoryUndo;

using storage::Cursor;
using NodeCursor = Cursor<Node>;
using EdgeCursor = Cursor<Edge>;

// Which of a node's edges a read follows.
enum class Direction { Outgoing, Incoming, Both };

// One step from a node: the edge taken and the node at its other end.
struct Neighbour {
  Edge edge;
  Uuid node;
};
using NeighbourCursor = Cursor<Neighbour>;

// One entry of a node's adjacency list as a hop reads it. `far` (the other
// end; for a self-loop the node itself) and `type` mean something only when
// `known`; `type` stays valid while the graph is open.
struct HopEntry {
  Uuid edge;
  Uuid far;
  std::string_view type;
  bool known = false;
};

// What a handle is built from (by graph open, or by tests).
struct GraphParts {
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<wal::Wal> wal;
  std::shared_ptr<index::IndexManager> index_manager;  // optional
  storage::Adjacency adjacency;
  uint64_t next_tx_id = 1;
  uint64_t next_timestamp = 1;
  lock_manager::LockManagerOptions lock_options;
  // Without it, every writer applies its own writes under storage_write_lock.
  bool start_applier = true;
  // Every list of `adjacency` is stored with these bytes (loaded from the
  // store); otherwise the first flush_adjacency writes them all.
  bool adjacency_stored = false;
  // The label map as a clean close stored it; otherwise build walks the
  // node records.
  std::optional<LabelMap::Lists> labels;
  // The tables the known entries of `adjacency` were numbered by; a fresh
  // one when absent (then every entry must be unknown).
  std::shared_ptr<AdjacencyNames> names;
};

// Lists every current node record of `storage` in `labels`
// (LabelMap::load over a walk of the records).
DbResult<void> load_labels(LabelMap& labels, const storage::Storage& storage);

class Graph final : public transaction::TransactionHost, public index::RecordSource {
 public:
  // ---- lifecycle
  // Builds the members in order (the label map from the stored lists or the
  // stored nodes) and
  // starts the write applier.
  static Graph build(GraphParts parts);

  Graph(const Graph&) = default;
  Graph& operator=(const Graph&) = default;
  Graph(Graph&&) = default;
  Graph& operator=(Graph&&) = default;
  ~Graph() override = default;
  Graph clone() const { return *this; }

  // ---- reads: the committed state as stored now (see the rules above)
  // NodeNotFound / EdgeNotFound when there is no record.
  DbResult<Node> node(const Uuid& id) const;
  DbResult<Edge> edge(const Uuid& id) const;
  NodeCursor nodes() const;
  NodeCursor nodes_with_label(std::string_view label) const;
  EdgeCursor edges() const;
  // `type`: only edges of this type; none: every type.
  EdgeCursor edges_of(const Uuid& node, Direction direction, std::optional<std::string> type = {}) const;
  NeighbourCursor neighbours(const Uuid& node, Direction direction, std::optional<std::string> type = {}) const;
  DbResult<uint64_t> node_count() const;
  DbResult<uint64_t> edge_count() const;
  // Whole lists of the edges a node's adjacency names: a listed edge that
  // cannot be read is left out (and logged), never an error.
  DbResult<std::vector<Edge>> get_outgoing_edges(const Uuid& id) const;
  DbResult<std::vector<Edge>> get_incoming_edges(const Uuid& id) const;
  // Appends `node`'s list on one side (outgoing: the edges whose source it
  // is), in list order, read under the side's shared lock; nothing for a
  // node without a list.
  void hop_entries(bool outgoing, const Uuid& node, std::vector<HopEntry>& out) const;
  // Records the ends of `edge`, read from its record, in the entries that
  // do not know them yet: in its source's outgoing and its target's
  // incoming list, each found by a walk of the list.
  void learn_edge_ends(const Edge& edge) const;
  // The same in the one list `hop_entries(outgoing, node)` gave, where the
  // entry was at position `at` (a list that changed since is walked).
  void learn_edge_ends(const Edge& edge, bool outgoing, size_t at) const;
  // The same for a whole list read at once under one hold of the side's
  // lock: `read[i]` is the record of the edge at position i of `node`'s list
  // as it was copied (null: not read). Entries that moved since are left.
  void learn_list_ends(bool outgoing, const Uuid& node, std::span<const Edge* const> read) const;

  // ---- writes
  // One single write operation, applied in queue order with the commits;
  // not logged (see graph/write_op.h). Like a lone commit, it is applied on
  // the caller's thread when nothing is queued and nobody applies.
  DbResult<void> submit_write(WriteOp op);
  // A single write in flight: send several, then wait for each, to keep the
  // applier busy (its replies come in the order the writes were sent).
  class PendingWrite {
   public:
    DbResult<void> wait();

   private:
    friend class Graph;
    std::optional<DbResult<void>> ready_;
    std::optional<common::OneShot<DbResult<void>>::Receiver> reply_;
  };
  PendingWrite send_write(WriteOp op);
  DbResult<void> unindex_property(std::string_view property, const PropertyValue& value, const Uuid& node);
  // Writes the lists of both adjacency maps that the store lags
  // ("idx:out:{}" / "idx:in:{}"), in key order; see AdjacencyLock.
  DbResult<void> flush_adjacency();
  // The error that stopped writes, if any.
  std::optional<DbError> write_stop() const override;
  void stop_writes(const DbError& cause);

  // ---- engine state, for the engine's own modules (open, recovery, bulk
  // loading, indexes, embeddings, the applier, the binding's frame)
  const std::shared_ptr<storage::Storage>& storage() const { return state_->storage; }
  AdjacencyLock& outgoing_adjacency() const { return state_->outgoing_adjacency; }
  AdjacencyLock& incoming_adjacency() const { return state_->incoming_adjacency; }
  CommitTimestamps& node_commit_timestamps() const { return state_->node_commit_timestamps; }
  schema::SchemaCache& schema_cache() const { return *state_->schema_cache; }
  index::IndexManager* index_manager() const { return state_->index_manager.get(); }
  std::mutex& storage_write_lock() const { return state_->storage_write_lock; }
  const std::shared_ptr<applier::Sender>& applier() const { return applier_; }
  std::atomic<uint64_t>& graph_version() const { return state_->graph_version; }
  EmbeddingIndexCache& embedding_indexes() const { return *state_->embedding_indexes; }
  LabelMap& labels() const { return state_->labels; }
  AdjacencyNames& adjacency_names() const { return *state_->adjacency_names; }
  // The in-memory state this handle shares with its clones.
  GraphState& state() const { return *state_; }
  const std::shared_ptr<GraphState>& shared_state() const { return state_; }

  // ---- transaction host (transaction/transaction_host.h)
  std::atomic<uint64_t>& next_tx_id() override { return *next_tx_id_; }
  std::atomic<uint64_t>& next_timestamp() override { return *next_timestamp_; }
  transaction::ActiveTransactions& active_transactions() override { return *active_transactions_; }
  lock_manager::LockManager& lock_manager() override { return *lock_manager_; }
  wal::Wal& wal() override { return *wal_; }
  DbResult<Node> get_node(const Uuid& id) override;
  DbResult<std::vector<Node>> get_nodes_by_label(std::string_view label) override;
  // Through the label map when it is built (graph/indexed_values.h), else
  // the default.
  DbResult<std::vector<Node>> get_nodes_by_property(std::string_view label, std::string_view property,
                                                    const PropertyValue& value) override;
  DbResult<Node> get_node_version_at(const Uuid& id, uint64_t t) override;
  std::optional<uint64_t> last_commit_timestamp(const Uuid& id) override;
  DbResult<std::vector<Node>> scan_current_nodes() override;
  // Through the label map when it is built (graph/indexed_values.h), else
  // the default.
  DbResult<LabelValues> label_values(const LabelProperty& pair) override;
  // Under storage_write_lock: the turn every writer of stored data takes.
  DbResult<void> between_writes(const std::function<DbResult<void>()>& step) override;
  DbResult<std::vector<Uuid>> lookup_property_index(std::string_view property, const PropertyValue& value) override;
  std::optional<std::vector<Uuid>> indexed_node_ids(std::string_view label, std::string_view property,
                                                    const PropertyValue& value) override;
  DbResult<std::vector<Edge>> scan_edges() override;
  DbResult<Edge> get_edge(const Uuid& id) override;
  DbResult<void> submit_commit(transaction::CommitRequest request) override;
  // Brings the leaves a commit's writes touch into the cache (reads only).
  void read_ahead(const transaction::CommitWrites& w) const;
  // A single write applied in two halves, for a logged write whose records
  // are being synced (the caller holds storage_write_lock): stages `op` now,
  // each memory change journaled, and returns the finisher, which stores it
  // (true) or takes back what staging changed in memory (false).
  transaction::CommitGroup::Finish stage_write_ahead(const WriteOp& op);
  DbResult<void> persist_clocks() override;

  // ---- record counts (graph/state/record_counts.h); callers hold storage_write_lock
  RecordCounts& record_counts() const { return state_->record_counts; }
  // Stores the counts as "meta:" keys beside the clocks (a checkpoint,
  // before its flush), counting the stored keys first when they are not
  // exact.
  DbResult<void> store_record_counts();
  // For a write whose batch cannot remove the stored counts (and a clean
  // close's marker) itself: removes them and makes that durable first.
  DbResult<void> drop_stored_record_counts();
  // Stages the removal of the counts and the clean-close marker.
  DbResult<void> remove_state_keys(storage::WriteSet& w);
  // The counts are not known for the store as it is now (a failed bulk
  // flush, or a node flush while the label map is not loaded).
  void forget_record_counts() { state_->record_counts.exact = false; }
  // Adds what a stored batch changed to the counts while they are exact.
  void count_records(const storage::WriteSet::RecordDelta& delta);
  // Counts the stored keys into the counters, which are then exact.
  DbResult<void> recount_records_locked() const;
  std::mutex& commit_lock() override { return state_->storage_write_lock; }
  // Applies a commit whose records are durable: never fails (a failure to
  // apply stops the graph's writes and is logged).
  DbResult<void> apply_commit(const transaction::CommitWrites& w, uint64_t commit_ts) override;
  // Applies commits whose records are durable as one store batch: all of
  // them are stored, or none. A failure is logged for the commit it came
  // from (the first one when the batch itself fails), the others are logged
  // as not applied, and the graph's writes stop until it is reopened (the
  // log redoes all of them then).
  void apply_commits(std::span<const transaction::LoggedCommit> commits) override;
  // Staging ahead (transaction_host.h): a run is staged into a write set on
  // the graph's staging thread while its records sync, with every memory
  // change recorded; apply_staged stores the set as apply_commits would, and
  // drop_staged takes the memory changes back.
  common::SideThread* staging_thread() override { return staging_thread_.get(); }
  std::unique_ptr<transaction::StagedCommits> stage_commits(
      std::span<const transaction::LoggedCommit> commits) override;
  void apply_staged(std::span<const transaction::LoggedCommit> commits,
                    std::unique_ptr<transaction::StagedCommits> staged) override;
  void drop_staged(std::unique_ptr<transaction::StagedCommits> staged) override;
  // Refuses, before anything is logged, a commit whose edges would lack an
  // endpoint when it is applied after the stored state plus `pending`.
  DbResult<void> check_applicable(const transaction::CommitWrites& w,
                                  const transaction::PendingNodes& pending) const override;

 private:
  friend struct applier::WriteOpApplier;

  Graph() = default;

  // ---- applying writes (graph/apply.cc); callers hold storage_write_lock
  DbResult<void> apply_write_op(const WriteOp& op);
  // One write operation staged into one write set (apply.cc).
  struct StagedWrite;
  DbResult<void> stage_write_op(const WriteOp& op, StagedWrite& s);
  // Stores a staged write as one batch; on a failure nothing is stored.
  DbResult<void> store_write_op(StagedWrite& s);
  // A run of commits staged into one write set (apply.cc).
  struct StagedRun;
  // Stages commits into `run`; on a failure, `run.failed` is the position of
  // the commit it came from.
  DbResult<void> stage_run(std::span<const transaction::LoggedCommit> commits, StagedRun& run);
  // Stores a staged run as one batch; on a failure nothing is stored.
  DbResult<void> store_run(StagedRun& run);
  // apply_commits and apply_staged: the write-stop check, staging the run
  // unless `staged` holds it staged already, storing it, and a failure.
  void finish_commits(std::span<const transaction::LoggedCommit> commits, StagedRun* staged);
  // Undoes what staging a run or a write ahead changed in memory.
  void take_back(InMemoryUndo& undo);
  void record_commit_timestamp(const Uuid& id, uint64_t t);
  // The memory changes of staging, each recorded in undo_ when a run is
  // staged ahead: label entries, and edge ids in the adjacency lists (each
  // called under the side's write lock).
  void add_label(const std::string& label, const Uuid& id, bool class_node);
  void remove_label(const std::string& label, const Uuid& id);
  // `node`'s list on `side`, created empty when absent.
  AdjacencyList& adjacency_list(AdjacencyLock& side, const Uuid& node);
  // Appends `entry` to `node`'s list; an edge listed already keeps its
  // place and takes the entry's ends.
  void append_entry(AdjacencyLock& side, const Uuid& node, const AdjacencyEntry& entry);
  // Sets the ends of `edge`'s entries in `node`'s list, if any.
  void set_entry_ends(AdjacencyLock& side, const Uuid& node, const Uuid& edge, uint64_t ends);
  void drop_edge_id(AdjacencyLock& side, const Uuid& node, AdjacencyList& list, const Uuid& edge);
  void erase_list(AdjacencyLock& side, const Uuid& node);

  DbResult<std::vector<Edge>> edges_listed(const AdjacencyLock& adjacency, const Uuid& id) const;
  // The edge ids `direction` lists for `node` now, outgoing first.
  std::vector<Uuid> listed_edge_ids(const Uuid& node, Direction direction) const;
  // ---- staging writes: store writes go into `w`, memory changes happen at
  // once; IndexChanges collects (old, new) node records for the secondary
  // indexes, updated by store() once `w` is stored. The new record (none: a
  // deletion) is the caller's, which outlives store().
  using IndexChanges = std::vector<std::pair<std::optional<Node>, const Node*>>;
  // One commit at commit timestamp `t`: true when it changes a node or edge
  // the algorithms see (more than rewriting existing nodes).
  DbResult<bool> stage_commit(storage::WriteSet& w, const transaction::CommitWrites& c, uint64_t t,
                              IndexChanges& changes);
  // `many_new_keys`: `w` holds a group of node puts, stored with whole-leaf
  // installs (storage::WriteSet::apply_as_load).
  // `delta`: what the batch changes in the schema summary (see schema_delta_).
  DbResult<void> store(storage::WriteSet& w, const IndexChanges& changes, const schema::SchemaDelta& delta,
                       std::optional<uint64_t> clock, bool many_new_keys = false);
  // "node:{id}", the label map, both adjacency lists of the node; `record`:
  // the node's record encoded already.
  DbResult<void> stage_node_record(storage::WriteSet& w, const Node& node, bool existed,
                                   const kelm::IVec* record = nullptr);
  // The same less "node:{id}", for a record already staged.
  DbResult<void> stage_node_entries(storage::WriteSet& w, const Node& node, bool existed);
  // Property-index entries of `node`, replacing those of `old`; `list_keys`,
  // when given, are the keys of node's properties in order (see
  // PreparedNodes).
  DbResult<void> stage_property_index(storage::WriteSet& w, const Node* old, const Node& node,
                                      std::span<const std::string> list_keys = {});
  // With `prepared` (of the group node `at` belongs to), its keys and record
  // as computed there.
  DbResult<void> stage_put_node(storage::WriteSet& w, const Node& node, bool skip_indexing, IndexChanges& changes,
                                const PreparedNodes* prepared = nullptr, size_t at = 0);
  // A group of node puts: its keys read ahead in key order, then each node
  // staged as stage_put_node does.
  DbResult<void> stage_put_nodes(storage::WriteSet& w, const WriteOp::PutNodes& group, IndexChanges& changes);
  DbResult<void> stage_put_edge(storage::WriteSet& w, const Edge& edge, uint64_t t);
  // Deletes a node and its edges; their current versions close at `close_at`.
  DbResult<void> stage_delete_node(storage::WriteSet& w, const Uuid& id, uint64_t close_at, IndexChanges& changes);
  DbResult<void> stage_delete_edge(storage::WriteSet& w, const Uuid& id, uint64_t t);
  // The edges a node's list in `adjacency` names, read through `w`.
  std::vector<Edge> staged_edges(storage::WriteSet& w, const AdjacencyLock& adjacency, const Uuid& node);
  // Removes `edge` from `node`'s list in `adjacency`; returns the ids left.
  std::vector<Uuid> drop_from_list(AdjacencyLock& adjacency, const Uuid& node, const Uuid& edge);
  // Removes an edge record that may be gone already, counting it if not.
  DbResult<void> stage_edge_removal(storage::WriteSet& w, const Uuid& id);
  // Runs `change` under both adjacency write locks, then stages the source's
  // outgoing and the target's incoming list as they were left.
  DbResult<void> stage_adjacency_after(const std::function<void()>& change, storage::WriteSet& w,
                                       const Uuid& source, const Uuid& target);

  std::shared_ptr<GraphState> state_;
  std::shared_ptr<std::atomic<uint64_t>> next_tx_id_;
  std::shared_ptr<std::atomic<uint64_t>> next_timestamp_;
  std::shared_ptr<lock_manager::LockManager> lock_manager_;
  std::shared_ptr<wal::Wal> wal_;
  std::shared_ptr<applier::Sender> applier_;
  std::shared_ptr<transaction::ActiveTransactions> active_transactions_;
  struct PersistedClocks {
    std::atomic<uint64_t> timestamp{0};
    std::atomic<uint64_t> tx_id{0};
    static void raise(std::atomic<uint64_t>& clock, uint64_t at_least) {
      uint64_t now = clock.load();
      while (now < at_least && !clock.compare_exchange_weak(now, at_least)) {
      }
    }
  };
  std::shared_ptr<PersistedClocks> persisted_clocks_;
  std::shared_ptr<common::SideThread> staging_thread_;
  // The journal of the run this handle is staging ahead, if any; a clone
  // starts without one.
  struct UndoSlot {
    InMemoryUndo* journal = nullptr;
    UndoSlot() = default;
    UndoSlot(const UndoSlot&) {}
    UndoSlot& operator=(const UndoSlot&) {
      journal = nullptr;
      return *this;
    }
  };
  UndoSlot undo_;
  // Journals the memory changes of the staging in its scope into `undo`.
  struct JournalTo {
    JournalTo(UndoSlot& slot, InMemoryUndo& undo) : slot(slot) { slot.journal = &undo; }
    ~JournalTo() { slot.journal = nullptr; }
    UndoSlot& slot;
  };
  // The schema changes of the batch this handle is staging (apply_write_op,
  // stage_run); the staging steps add each record they remove or write.
  // A clone starts without one.
  struct DeltaSlot {
    schema::SchemaDelta* delta = nullptr;
    DeltaSlot() = default;
    DeltaSlot(const DeltaSlot&) {}
    DeltaSlot& operator=(const DeltaSlot&) {
      delta = nullptr;
      return *this;
    }
  };
  DeltaSlot schema_delta_;
  // Sets schema_delta_ for a scope.
  struct CollectDelta {
    CollectDelta(DeltaSlot& slot, schema::SchemaDelta& delta) : slot(slot) { slot.delta = &delta; }
    ~CollectDelta() { slot.delta = nullptr; }
    DeltaSlot& slot;
  };
  void record_removed(const Node& node) { if (schema_delta_.delta) schema_delta_.delta->node_removed(node); }
  void record_added(const Node& node) { if (schema_delta_.delta) schema_delta_.delta->node_added(node); }
  void record_removed(const Edge& edge) { if (schema_delta_.delta) schema_delta_.delta->edge_removed(edge); }
  void record_added(const Edge& edge) { if (schema_delta_.delta) schema_delta_.delta->edge_added(edge); }
};

}  // namespace zudizid::graph
