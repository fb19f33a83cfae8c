// Graph: the shared handle of one open database, and a narrow facade over
// it: a reader and a writer, with the graph's state behind them.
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
// The reader offers point gets (node, edge), edges and neighbours by
// direction and type, whole lists and hop entries of the adjacency, label
// scans (with only the properties wanted), records of a list of ids visited
// in order, existence checks, the label map's counts and ids, the record
// counts, and the parallel whole-store scans. The modules above the graph
// (query, binding, import) read through it alone, and through the graph's
// modules that take a handle (embeddings, indexes, schema queries).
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
//   (state/record_counts.h), bulk flushes included; after a crash the first
//   call counts the stored keys once. They decode nothing.
//
// Writing: the writer begins transactions (begin_transaction,
// transaction/transaction.h: their commits go to the graph's committer),
// submits single write operations (submit_write, commit/write_op.h), and
// makes applied single writes durable (flush_records). Upserts (graph/upsert/upsert.h), the bulk
// loader (graph/bulk_load.h), embeddings (graph/embeddings.h) and index
// creation (graph/indexes.h) build on it. Every write goes through the
// graph's commit module (commit/committer.h): the write applier's queue,
// or, once the applier has ended, its writer applies it the same way (the
// commit pipeline of commit/commit_group.h).
//
// A handle is two shared pointers: the in-memory state
// (state/graph_state.h: storage, adjacency, label map, counts, ...)
// and the committer (clocks, log, lock manager, applier, staging thread,
// write stop). Lock order and the state's members are documented there.
// The engine's own modules that manage the state (open, recovery, close,
// checkpoints, bulk loading, indexes, embeddings, upserts, views, the
// commit module) reach it through state(); nothing above the graph does.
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

#include "commit/applier_queue.h"
#include "commit/write_op.h"
#include "common/oneshot.h"
#include "state/graph_state.h"
#include "index/record_source.h"
#include "storage/cursor.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/property_value.h"
#include "storage/record_view.h"
#include "transaction/snapshot_reader.h"

namespace zudizid::commit {
class Committer;
}
namespace zudizid::storage {
class Storage;
struct SideCounts;  // storage/stored_tallies.h, schema::SideCounts
}
namespace zudizid::transaction {
class Transaction;
}
namespace zudizid {
struct NodeFields;  // storage/node_fields.h
}
namespace zudizid::graph {

class EmbeddingIndexCache;
struct GraphParts;  // graph/graph_parts.h
using commit::prepare_put_nodes;
using commit::WriteOp;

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
// end; for a self-loop the node itself), `far_number` and `type` mean
// something only when `known`; `type` stays valid while the graph is open.
// `far_number` is the far node's number in the graph's node table: one
// node has one number while the graph is open, so a hop may key what it
// keeps per far node by it instead of by id. `at` is the entry's position
// in the whole list as it was read (what learn_edge_ends takes), also when
// the read passed over entries before it.
struct HopEntry {
  Uuid edge;
  Uuid far;
  std::string_view type;
  bool known = false;
  uint32_t far_number = 0;
  size_t at = 0;
};

// The type a typed read of the adjacency keeps (Graph::hop_entries). The
// read looks the type's number up in the graph's type table and keeps it
// here once found: a number never changes while the graph is open, so a hop
// over many nodes looks it up once. One HopType serves one graph and one
// reader at a time.
class HopType {
 public:
  explicit HopType(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

 private:
  friend class Graph;
  std::string_view name_;
  mutable std::optional<uint32_t> number_;
};

// One batch of a node scan in key order: the nodes, and the key to resume
// after (none once the scan is done).
struct NodeBatch {
  std::vector<Node> nodes;
  std::optional<std::string> resume_key;
};

// Lists every current node record of `storage` in `labels`
// (LabelMap::load over a walk of the records); the number of records walked,
// which is Storage::count_node_records of the store as the walk found it.
// With `tally`, the schema's node side of the same records goes there
// (schema::tally_store's, in key order), untouched when the walk fails.
DbResult<std::uint64_t> load_labels(LabelMap& labels, const storage::Storage& storage,
                                    storage::SideCounts* tally = nullptr);

class Graph final : public transaction::SnapshotReader, public index::RecordSource {
 public:
  // ---- lifecycle
  // Builds the members in order (the label map from the stored lists or the
  // stored nodes) and
  // starts the write applier. See graph/graph_parts.h.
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
  // node without a list. With `type`, an entry that knows its ends and is
  // of another type is passed over (its far id not looked up); an entry
  // that does not know them is appended whatever its type, which only its
  // record says. A type no edge has had yet matches no known entry.
  void hop_entries(bool outgoing, const Uuid& node, std::vector<HopEntry>& out,
                   const HopType* type = nullptr) const;
  // The same for each of `nodes` in turn, appended one list after another
  // under one hold of the lock: ends[i] is out.size() once nodes[i]'s
  // entries are in (`ends` is cleared first). The lists of the nodes further
  // on are looked up while one is copied (AdjacencyMap::visit_lists): for a
  // hop from many nodes, faster than a call per node.
  void hop_entries(bool outgoing, std::span<const Uuid> nodes, std::vector<HopEntry>& out, std::vector<size_t>& ends,
                   const HopType* type = nullptr) const;
  // The length of the list hop_entries(outgoing, node) would append, every
  // type counted; 0 for a node without a list. Copies nothing.
  size_t hop_count(bool outgoing, const Uuid& node) const;
  // Records the ends of `edge`, read from its record, in the entries that
  // do not know them yet: in its source's outgoing and its target's
  // incoming list, each found by a walk of the list.
  void learn_edge_ends(const Edge& edge) const;
  // The same in the one list `hop_entries(outgoing, node)` gave, where the
  // entry was at position `at` (HopEntry::at; a list that changed since is
  // walked).
  void learn_edge_ends(const Edge& edge, bool outgoing, size_t at) const;
  // The same for a whole list read at once under one hold of the side's
  // lock: `read[i]` is the record of the edge at position i of `node`'s list
  // as it was copied (null: not read). Entries that moved since are left.
  void learn_list_ends(bool outgoing, const Uuid& node, std::span<const Edge* const> read) const;

  // ---- reads for the modules above the graph (query, binding, import):
  // the committed state as stored now, each a forward to one storage read
  // or one question to the in-memory state, with its contract.

  // Records by id, `ids` ascending, in one ordered pass
  // (storage/ordered_reads.h). visit_nodes_of: visit(id, node) gets each
  // id's node or the failure of its read (the walk goes on), an id without
  // a record skipped; with `only`, each node keeps just those properties.
  // visit_node_records_of: the same records undecoded, as storage's views
  // (storage/record_view.h); the first failure of a read or of `visit`
  // ends the walk.
  void visit_nodes_of(std::span<const Uuid> ids,
                      const std::function<void(const Uuid& id, DbResult<Node>&& node)>& visit,
                      const std::vector<std::string>* only = nullptr) const;
  DbResult<void> visit_node_records_of(std::span<const Uuid> ids,
                                       const std::function<DbResult<void>(storage::NodeRecord)>& visit) const;
  // visit_node_fields_of: the values of `properties` alone, as
  // visit_nodes_of with them as `only` reads and fails, into one NodeFields
  // reused from record to record (its texts may be views of the record,
  // valid for the call); no node is built.
  void visit_node_fields_of(std::span<const Uuid> ids, const std::vector<std::string>& properties,
                            const std::function<void(const Uuid& id, DbResult<const NodeFields*> fields)>& visit) const;
  // edge() of each of `ids`, in that order; ascending ids are read in one
  // ordered pass.
  std::vector<DbResult<Edge>> get_edges(std::span<const Uuid> ids) const;
  // Whether the current record is stored; node_decodes: and decodes (node()
  // would return a node), read without building the node.
  DbResult<bool> node_exists(const Uuid& id) const;
  DbResult<bool> edge_exists(const Uuid& id) const;
  DbResult<bool> node_decodes(const Uuid& id) const;

  // Node scans in key order, with `label` only that label's records (byte
  // for byte). node_record_batch: up to `limit` records after the key
  // `after`; with `properties`, each node keeps just those
  // (storage/node_fields.h). visit_node_fields: every such record, read as
  // those batches would read it, to `visit`; a record that does not decode
  // ends the walk with its error. visit_node_records_after: every current
  // record after `after` (from the first when empty), undecoded, while
  // `visit` returns true.
  DbResult<NodeBatch> node_record_batch(const std::optional<std::string>& after, size_t limit,
                                        const std::optional<std::string>& label,
                                        const std::vector<std::string>* properties = nullptr) const;
  DbResult<void> visit_node_fields(const std::optional<std::string>& label, const std::vector<std::string>& properties,
                                   const std::function<DbResult<void>(const NodeFields&)>& visit) const;
  DbResult<void> visit_node_records_after(
      std::string_view after,
      const std::function<DbResult<bool>(std::string_view key, storage::NodeRecord record)>& visit) const;

  // Whole-store scans, the key ranges read in parallel, range r's records
  // in key order on its own thread (the ranges in order give the key
  // order); the result is the failure of the first failing range.
  // parallel_visit_node_records: every current node record with its key
  // (storage/ordered_reads.h); scan_node_records, scan_edge_records: every
  // current node record, every edge record (storage/record_scans.h).
  DbResult<void> parallel_visit_node_records(
      const std::function<DbResult<void>(size_t range, std::string_view key, storage::NodeRecord record)>& visit)
      const;
  // The same records a leaf at a time, without keys (storage/ordered_reads.h).
  DbResult<void> parallel_visit_node_record_runs(
      const std::function<DbResult<void>(size_t range, std::span<const storage::NodeRecord> records)>& visit)
      const;
  DbResult<void> scan_node_records(const std::function<DbResult<void>(size_t range, storage::NodeRecord record)>& visit) const;
  DbResult<void> scan_edge_records(const std::function<DbResult<void>(size_t range, storage::EdgeRecord record)>& visit) const;
  // Every edge record decoded, in id order, read as scan_edge_records reads.
  DbResult<std::vector<Edge>> collect_edges() const;

  // The label map (state/label_map.h). labels_listed: whether it is
  // built; the other label reads answer from it and, while it is not,
  // answer nothing (none, empty). Without `label`, every label counts.
  // label_count: none when the label lists no id. label_ids: ascending, each
  // once. label_ids_after: up to `max` ids of `label` above `after` (from
  // the first when none), ascending. label_lists: whether `id` is listed
  // (under `label`), or none when the map cannot tell (LabelMap::lists).
  bool labels_listed() const;
  std::optional<uint64_t> label_count(std::optional<std::string_view> label) const;
  std::vector<Uuid> label_ids(std::optional<std::string_view> label) const;
  std::vector<Uuid> label_ids_after(std::string_view label, const std::optional<Uuid>& after, size_t max) const;
  std::optional<bool> label_lists(const Uuid& id, std::optional<std::string_view> label) const;
  // The edge count the writes keep, while it is exact; none when reading it
  // would recount the stored keys (edge_count does).
  std::optional<uint64_t> kept_edge_count() const;
  // Edge records read from the store since it opened, by every caller
  // (what PROFILE reports of a statement's run).
  uint64_t edge_records_read() const;

  // Appends to `ids` the edge ids of the lists of `nodes` on one side
  // (outgoing: the edges whose source each is), node after node, each list
  // in list order, all read under one hold of the side's shared lock; with
  // `only`, the ids it holds alone. With `begins`, the index in `ids` where
  // each node's ids begin is appended, and after the last node the end.
  void edge_ids_listed(bool outgoing, std::span<const Uuid> nodes, std::vector<Uuid>& ids,
                       const std::unordered_set<Uuid>* only = nullptr, std::vector<size_t>* begins = nullptr) const;

  // ---- writes (commit/committer.h)
  // A transaction that submits to this graph's committer and reads the
  // committed state through a clone of this handle.
  std::unique_ptr<transaction::Transaction> begin_transaction() const;
  // The clock single writes draw their timestamps from (one fetch-and-add
  // each).
  std::atomic<uint64_t>& next_timestamp() const;
  // One single write operation, applied in queue order with the commits;
  // not logged (see commit/write_op.h). Like a lone commit, it is applied on
  // the caller's thread when nothing is queued and nobody applies.
  DbResult<void> submit_write(WriteOp op);
  using PendingWrite = commit::PendingWrite;
  PendingWrite send_write(WriteOp op);
  DbResult<void> unindex_property(std::string_view property, const PropertyValue& value, const Uuid& node);
  // Writes the lists of both adjacency maps that the store lags
  // ("idx:out:{}" / "idx:in:{}"), in key order; see AdjacencyLock.
  DbResult<void> flush_adjacency();
  // Makes every write applied so far durable in the store (the single
  // writes are not logged): flushes the tree of node records, lists and
  // clocks, waiting for it.
  DbResult<void> flush_records();
  // The error that stopped writes, if any.
  std::optional<DbError> write_stop() const;
  void stop_writes(const DbError& cause);

  // ---- engine state, for the engine's own modules (open, recovery, close,
  // checkpoints, bulk loading, indexes, embeddings, upserts, views, the
  // commit module); the modules above the graph use the reads above.
  // The in-memory state this handle shares with its clones.
  GraphState& state() const { return *state_; }
  const std::shared_ptr<GraphState>& shared_state() const { return state_; }
  // The commit module this handle shares with its clones.
  commit::Committer& committer() const { return *committer_; }
  const std::shared_ptr<commit::Committer>& shared_committer() const { return committer_; }

  // ---- the committed state a transaction reads (transaction/snapshot_reader.h)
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
  // Under storage_write_lock, the turn every writer of stored data takes;
  // under the caller's read view when it holds one (that excludes writers
  // already, and its holder must not wait for the write lock).
  DbResult<void> between_writes(const std::function<DbResult<void>()>& step) override;
  DbResult<std::vector<Uuid>> lookup_property_index(std::string_view property, const PropertyValue& value) override;
  std::optional<std::vector<Uuid>> indexed_node_ids(std::string_view label, std::string_view property,
                                                    const PropertyValue& value) override;
  DbResult<std::vector<Edge>> scan_edges() override;
  DbResult<Edge> get_edge(const Uuid& id) override;

 private:
  Graph() = default;

  DbResult<std::vector<Edge>> edges_listed(const AdjacencyLock& adjacency, const Uuid& id) const;
  // The edge ids `direction` lists for `node` now, outgoing first.
  std::vector<Uuid> listed_edge_ids(const Uuid& node, Direction direction) const;
  // The number of `type` in the graph's type table, found once and kept in
  // it; none without a type or while no edge has had it.
  std::optional<uint32_t> hop_type_number(const HopType* type) const;

  std::shared_ptr<GraphState> state_;
  std::shared_ptr<commit::Committer> committer_;
};

}  // namespace zudizid::graph
