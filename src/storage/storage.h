// Storage: the graph's records laid out under keys in the key-value engine's
// trees (key texts in storage/storage_keys.h, list and counter values in
// storage/storage_lists.h, records in storage/node.h and storage/versioned.h).
//
// The object holds the engine handle and the open profile byte and nothing
// else; every operation reads and writes the trees and keeps no state
// between calls, so one Storage is shared by every user of an open database.
// Named trees are opened per operation (the engine keeps them open).
//
// Failures: engine errors become DbError::Storage unchanged; record codec
// failures DbError::Serialization; not-found cases as documented per call.
//
// Concurrency: no locks of its own; every call is safe from any thread.
// commit_node_version and the property-index writers are read-modify-write
// sequences whose reads lie outside their write: callers run such writes for
// one node, one timestamp or one index key one at a time (the graph's
// storage write lock does this).
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <span>
#include <vector>

#include "kv/kelm.h"
#include "storage/adjacency_map.h"
#include "storage/cursor.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/property_value.h"
#include "storage/versioned.h"
#include "storage/write_set.h"

namespace zudizid::storage {

struct Adjacency {
  AdjacencyMap outgoing;  // source -> its edges
  AdjacencyMap incoming;  // target -> its edges
};

class Storage {
 public:
  // `profile`: 0 default, 1 mobile, 2 server.
  explicit Storage(kelm::Db db, uint8_t profile = 0) : db_(std::move(db)), profile_(profile) {}

  uint8_t profile() const { return profile_; }
  // An empty set of writes to this store (storage/write_set.h).
  WriteSet write_set() const { return WriteSet(db_); }

  // ---- current node records and versions
  // "node:{}" = the record; no version keys.
  DbResult<void> put_node(const Node& node) const;
  // The current record; NodeNotFound when absent.
  DbResult<Node> get_node(const Uuid& id) const;
  // The current record, or nullopt when there is none.
  DbResult<std::optional<Node>> find_node(const Uuid& id) const;
  DbResult<bool> node_exists(const Uuid& id) const;
  // Whether the current record is there and decodes (get_node would return
  // a node), read without building the node.
  DbResult<bool> node_decodes(const Uuid& id) const;
  DbResult<void> remove_node(const Uuid& id, bool* existed) const;
  // One version in one atomic batch: `superseded` (the closed previous
  // version, when given), `version` recording `node` (its node_data is not
  // read), the current pointer, the version list,
  // the "ts:{}" list and "node:{}"; then raises "meta:next_timestamp" to
  // version.timestamp + 1. The batch is the durable effect: a failure of the
  // clock update after it is logged, not returned.
  DbResult<void> commit_node_version(const Node& node, const VersionedNode& version,
                                     const VersionedNode* superseded) const;
  DbResult<VersionedNode> get_node_version(const Uuid& id, uint64_t version) const;
  // NodeNotFound when absent; "Invalid version format" unless 8 bytes.
  DbResult<uint64_t> get_current_version(const Uuid& id) const;
  // As get_current_version, with an absent pointer as nullopt.
  DbResult<std::optional<uint64_t>> find_current_version(const Uuid& id) const;
  // The first listed version (highest first) valid at `t`.
  DbResult<VersionedNode> get_node_version_at(const Uuid& id, uint64_t t) const;
  // Closes the node's current version at `t` (valid_to = t) unless it is
  // already closed; false when the node has no version history.
  DbResult<bool> close_node_version(const Uuid& id, uint64_t t) const;
  // Every current node record, in key order.
  DbResult<std::vector<Node>> scan_current_nodes() const;
  // The same records streamed, one decoded per step.
  Cursor<Node> node_records() const;
  // Brings into the cache the leaves that reading and writing the records
  // and adjacency lists of `nodes` and the records and versions of `edges`
  // will touch, so that a writer coming later finds them in memory. Reads
  // only; a failed read is left for the writer to meet.
  void read_ahead(std::span<const Uuid> nodes, std::span<const Uuid> edges) const;
  // How many current node records there are; reads keys only.
  DbResult<uint64_t> count_node_records() const;
  // Up to `limit` current node records in key order, starting after the key
  // `after` (from the first "node:" key when absent); with `label`, only
  // records of that label (byte for byte) are taken, and only those count.
  // `resume_key` is the key of the last record read when the batch is full,
  // absent when the records ran out; a failed batch is discarded whole.
  struct NodeBatch {
    std::vector<Node> nodes;
    std::optional<std::string> resume_key;
  };
  DbResult<NodeBatch> node_record_batch(const std::optional<std::string>& after, size_t limit,
                                        const std::optional<std::string>& label) const;

  // ---- stored clocks and counts, durability
  // The "meta:" counters (storage_keys.h); none when absent.
  enum class Counter { NextTimestamp, NextTxId, NodeCount, EdgeCount };
  DbResult<std::optional<uint64_t>> read_counter(Counter counter) const;
  // store_counter_max and stage_counter_max (below) of that counter.
  DbResult<void> store_counter_max(Counter counter, uint64_t candidate) const;
  DbResult<uint64_t> stage_counter_max(WriteSet& w, Counter counter, uint64_t candidate) const;
  // The record counts of a checkpoint, both in one batch.
  DbResult<void> store_record_counts(uint64_t nodes, uint64_t edges) const;
  // Stages the removal of what the first write after a checkpoint or a
  // clean close removes: the record counts and the clean-close marker.
  DbResult<void> stage_removal_of_close_state(WriteSet& w) const;
  // The same removal stored on its own, then flushed: for a write whose
  // batch cannot carry it. A flush failure is the engine's error as it is.
  DbResult<void> drop_close_state() const;
  // The trace of the user-created indexes ("meta:index:{name}"): the names
  // traced, in key order; one added (not flushed: a lost trace only weakens
  // the check at open); one removed and flushed, so that a list rewritten
  // after it can never meet the trace again.
  DbResult<std::vector<std::string>> index_trace() const;
  DbResult<void> add_index_trace(std::string_view name) const;
  DbResult<void> remove_index_trace(std::string_view name) const;
  // The last commit timestamp a replay of the log made durable; none when
  // no replay stored one.
  DbResult<std::optional<uint64_t>> wal_replayed_through() const;
  // Flushes the store, raises that mark to at least `t`, flushes again (and
  // records the log's reach, as flush() does): the replayed writes are
  // durable before the mark says so. Engine failures are returned as they
  // are.
  DbResult<void> mark_wal_replayed_through(uint64_t t) const;
  // Makes every write so far durable, and records with the store how far
  // its log now reaches (an open that finds it shorter later reports the
  // store file as damaged). For the points the graph relies on the store
  // alone: a checkpoint, the end of a bulk load, a clean close. Fails with
  // DbError::Message "Storage flush failed: {engine error}".
  DbResult<void> flush() const;
  // The same for the default tree alone (node records, lists, clocks),
  // waiting for its flush to finish; the same failure.
  DbResult<void> flush_default_tree() const;
  // The engine's snapshot of its page table for a clean close, so that the
  // next open does not replay its own log. Fails with DbError::Message
  // holding the engine's error text.
  DbResult<void> snapshot_for_close() const;
  // The engine configuration that opens this store's directory again once
  // every handle of this store is gone, its lock held in between
  // (kelm::Db::reopening_config); none for a temporary store, whose files go
  // with it.
  std::optional<kelm::config::Config> reopening_config() const;
  // Whether the store has an edges tree; a store that never held an edge
  // has none, and reads that find none create none.
  bool has_edges_tree() const;

  // ---- logical clocks
  // Raises the 8-byte big-endian counter under `key` to at least
  // `candidate` (compare-and-swap loop; never lowers it).
  DbResult<void> store_counter_max(std::string_view key, uint64_t candidate) const;
  // The same staged in `w`: the counter as `w` reads it, raised to at least
  // `candidate`; returns the value staged. Safe against lowering the counter
  // only while every writer of `key` is serialised with the set's owner.
  DbResult<uint64_t> stage_counter_max(WriteSet& w, std::string_view key, uint64_t candidate) const;
  static DbResult<std::optional<uint64_t>> get_counter(const kelm::Db& db, std::string_view key);

  // ---- edges
  DbResult<void> put_edge(const Edge& edge) const;
  DbResult<Edge> get_edge(const Uuid& id) const;
  // Edge records read so far through this handle (get_edge, get_edges and
  // the record cursor): what a hop that knows its ends from memory does not
  // add to.
  uint64_t edge_records_read() const { return edge_records_read_.load(std::memory_order_relaxed); }
  // get_edge of each of `ids`, in that order; ascending ids are read in one
  // ordered pass (a tree leaf serves every id it holds).
  std::vector<DbResult<Edge>> get_edges(std::span<const Uuid> ids) const;
  DbResult<bool> edge_exists(const Uuid& id) const;
  // An absent edge is no failure.
  DbResult<void> delete_edge(const Uuid& id) const;
  // Every edge record, in key order.
  DbResult<std::vector<Edge>> scan_edges() const;
  // The same records streamed, one decoded per step.
  Cursor<Edge> edge_records() const;
  // How many edge records there are; reads keys only.
  DbResult<uint64_t> count_edge_records() const;
  DbResult<void> put_in_adjacency(const Uuid& node, const std::vector<Uuid>& edges) const;
  DbResult<void> put_out_adjacency(const Uuid& node, const std::vector<Uuid>& edges) const;
  // The edge's first version (version 1, valid from `t`), in
  // "versioned_edges" and "versioned_edges_current"; then raises
  // "meta:next_timestamp" to t + 1 (a failure of that is logged).
  DbResult<void> put_edge_version(const Edge& edge, uint64_t t) const;
  // Closes the edge's current version at `t` and removes its current entry;
  // false when it has none.
  DbResult<bool> close_edge_version(const Uuid& id, uint64_t t) const;
  // Whether version `version` of the edge is stored.
  DbResult<bool> has_edge_version(const Uuid& id, uint64_t version) const;

  // ---- staged writes
  // The same operations over a WriteSet (storage/write_set.h): reads see
  // what the set already holds, writes are staged into it, and nothing
  // reaches the store until the caller applies the set. Neither raises
  // "meta:next_timestamp": call raise_clock_past after applying.
  DbResult<std::optional<Node>> find_node(WriteSet& w, const Uuid& id) const;
  DbResult<bool> node_exists(WriteSet& w, const Uuid& id) const;
  DbResult<void> put_node(WriteSet& w, const Node& node) const;
  // put_node with the record encoded already: `key` is keys::node(id) and
  // `record` the node's to_msgpack.
  DbResult<void> put_node_record(WriteSet& w, std::string_view key, kelm::IVec record) const;
  // The same with the node's id given.
  DbResult<void> put_node_record(WriteSet& w, const Uuid& id, kelm::IVec record) const;
  // Whether the record existed.
  DbResult<bool> remove_node(WriteSet& w, const Uuid& id) const;
  DbResult<void> commit_node_version(WriteSet& w, const Node& node, const VersionedNode& version,
                                     const VersionedNode* superseded) const;
  // The node's next version, valid from `t`, committed as
  // commit_node_version commits it: version 1 for a node without history;
  // otherwise its current version closes at `t` (unless closed already)
  // and the new one continues the numbering (across a deletion too). The
  // closed version is made from its stored bytes, not decoded.
  DbResult<void> commit_next_node_version(WriteSet& w, const Node& node, uint64_t t) const;
  // Reads ahead into `w` (WriteSet::preload) what committing `nodes` and
  // checking the nodes `ends` reads: each node's record, current-version
  // pointer, version list and current version, in key order, so that the
  // keys of a node, adjacent in the tree, cost one descent instead of one
  // each.
  DbResult<void> preload_node_commits(WriteSet& w, std::span<const Uuid> nodes, std::span<const Uuid> ends) const;
  DbResult<VersionedNode> get_node_version(WriteSet& w, const Uuid& id, uint64_t version) const;
  DbResult<std::optional<uint64_t>> find_current_version(WriteSet& w, const Uuid& id) const;
  DbResult<bool> close_node_version(WriteSet& w, const Uuid& id, uint64_t t) const;
  DbResult<std::optional<Edge>> find_edge(WriteSet& w, const Uuid& id) const;
  DbResult<bool> edge_exists(WriteSet& w, const Uuid& id) const;
  // An edge record looked up once for a rewrite: whether one is stored, and
  // its decoding (an error when the stored bytes do not decode). Fails only
  // when the read fails.
  struct EdgeLookup {
    bool present = false;
    DbResult<std::optional<Edge>> edge = std::optional<Edge>();
  };
  DbResult<EdgeLookup> look_up_edge(WriteSet& w, const Uuid& id) const;
  DbResult<void> put_edge(WriteSet& w, const Edge& edge) const;
  DbResult<void> delete_edge(WriteSet& w, const Uuid& id) const;
  DbResult<void> put_in_adjacency(WriteSet& w, const Uuid& node, const std::vector<Uuid>& edges) const;
  DbResult<void> put_out_adjacency(WriteSet& w, const Uuid& node, const std::vector<Uuid>& edges) const;
  // put_out_adjacency (`outgoing`) or put_in_adjacency of the ids in place.
  DbResult<void> put_adjacency(WriteSet& w, bool outgoing, const Uuid& node, std::span<const Uuid> edges) const;
  DbResult<void> put_edge_version(WriteSet& w, const Edge& edge, uint64_t t) const;
  // put_edge, and the edge's next version, valid from `t`: version 1 for an
  // edge without history; otherwise its current version (if any) closes at
  // `t` and the new one continues the numbering, so a re-put or re-created
  // edge keeps every earlier version. The record and the version share one
  // encoded buffer.
  DbResult<void> put_edge_with_next_version(WriteSet& w, const Edge& edge, uint64_t t) const;
  // The highest version number the edge has (0: none).
  DbResult<uint64_t> last_edge_version(WriteSet& w, const Uuid& id) const;
  DbResult<bool> close_edge_version(WriteSet& w, const Uuid& id, uint64_t t) const;
  // find_edge and close_edge_version over `w` for edges taken in ascending
  // id order, as a node that goes takes its edges: each tree's leaf one
  // read finds serves the reads after it (WriteSet::ascending). Made for
  // one pass on the staging thread; `w` outlives it and is not applied
  // meanwhile.
  class EdgeSweep {
   public:
    DbResult<std::optional<Edge>> find_edge(const Uuid& id);
    DbResult<bool> close_edge_version(const Uuid& id, uint64_t t);

   private:
    friend class Storage;
    EdgeSweep(WriteSet& w, std::unique_ptr<WriteSet::AscendingReads> records,
              std::unique_ptr<WriteSet::AscendingReads> current)
        : w_(w), records_(std::move(records)), current_(std::move(current)) {}
    WriteSet& w_;
    std::unique_ptr<WriteSet::AscendingReads> records_;
    std::unique_ptr<WriteSet::AscendingReads> current_;
  };
  DbResult<EdgeSweep> edge_sweep(WriteSet& w) const;
  DbResult<void> add_to_property_index(WriteSet& w, std::string_view property, const PropertyValue& value,
                                       const Uuid& node) const;
  // The same with the list's key given (keys::property_index).
  DbResult<void> add_to_index_list(WriteSet& w, std::string_view key, const Uuid& node) const;
  DbResult<void> remove_from_property_index(WriteSet& w, std::string_view property, const PropertyValue& value,
                                            const Uuid& node) const;
  // Raises "meta:next_timestamp" to at least t + 1; a failure is logged as
  // a warning, never returned (the applier persists the clock after every
  // batch as well).
  DbResult<void> raise_clock_past(uint64_t t) const;

  // ---- embeddings
  DbResult<void> put_node_embedding(const Embedding& e) const;
  DbResult<void> put_edge_embedding(const EdgeEmbedding& e) const;
  // Refuses names holding NUL (see storage_keys.h) and vectors that fail
  // check_path_reference_vector (storage/versioned.h).
  DbResult<void> put_path_reference_embedding(const PathReferenceEmbedding& e) const;

  // ---- property index ("idx:prop:{}:{}")
  // Bytes, Object and List values are ignored.
  DbResult<void> add_to_property_index(std::string_view property, const PropertyValue& value,
                                       const Uuid& node) const;
  DbResult<void> remove_from_property_index(std::string_view property, const PropertyValue& value,
                                            const Uuid& node) const;
  // The listed nodes whose current record holds exactly `value` under
  // `property`: lists are shared by values with one text ("42" and 42) and
  // keep entries of replaced nodes, so each entry is checked.
  DbResult<std::vector<Uuid>> lookup_property_index(std::string_view property, const PropertyValue& value) const;
  // The stored list as it is (empty when absent or not indexable).
  DbResult<std::vector<Uuid>> property_index_ids(std::string_view property, const PropertyValue& value) const;

 private:
  DbResult<kelm::Tree> tree(std::string_view name) const;
  DbResult<std::optional<std::vector<Uuid>>> read_id_list(std::string_view key) const;

  // The engine handle is storage's alone: its own files reach it through
  // storage/engine_access.h.
  friend class EngineAccess;
  kelm::Db db_;
  uint8_t profile_;
  mutable std::atomic<uint64_t> edge_records_read_{0};
};

}  // namespace zudizid::storage
