// Bulk loading: many new nodes and edges written straight into the store in
// large atomic batches under the storage write lock. No log record, no
// transaction, no node lock, no versions; the value indexes, the record
// counts and the schema summary take each stored batch's changes as they
// take a commit's.
//
// A node flush stores its nodes' adjacency lists with them. An edge flush
// stores the records and marks the lists it grows as unstored
// (AdjacencyLock); store_lists, finish and close store them. An open that
// finds a stored edge missing from the stored lists rebuilds them, so edges
// survive a crash or a drop without close.
//
// A flush that fails writes nothing of its batch to memory and puts the batch
// back at the front of its buffer: nothing buffered is lost, and the next
// flush tries again. A caller whose own add failed drops that entry with
// drop_last_node / drop_last_edge.
//
// Held batches. With a budget (bytes, estimated from the buffered records'
// memory), a buffer that reaches batch_size is flushed only once the two
// buffers together hold at least the budget; the flush then writes both
// (flush_due). A flush into a grown tree with random ids touches about one
// key per leaf when it is small; a large one installs whole leaves. Until a
// held batch is flushed, reads do not see it (as with any entry still
// buffered), and dropping the loader without finish discards it. finish()
// writes everything, so what a reader sees after it does not depend on the
// budget. Budget 0: every buffer is flushed when it reaches batch_size.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "graph/graph.h"
#include "storage/db_error.h"
#include "storage/node.h"

namespace zudizid::graph {

class BulkLoader {
 public:
  // Room reserved up front in each buffer, at most: a huge batch size must
  // not turn into a huge (or impossible) allocation before anything is added.
  static constexpr std::uint64_t kMaxReserved = 1u << 14;
  // Edge flushes of at least this many edges grow the in-memory lists on
  // several threads; smaller ones in one plain loop.
  static constexpr std::size_t kShardedGrowthFrom = 1u << 11;

  // The budget a loader of the Python module holds batches up to.
  static constexpr std::uint64_t kDefaultHeldBytes = std::uint64_t{256} << 20;

  // Keeps its own clone of the handle for as long as it lives.
  BulkLoader(const Graph& graph, std::uint64_t batch_size, std::uint64_t held_bytes = 0);
  // Stores the lists edge flushes grew (store_lists); a failure is
  // logged.
  ~BulkLoader();
  BulkLoader(const BulkLoader&) = delete;
  BulkLoader& operator=(const BulkLoader&) = delete;

  // Buffers one record; true once a flush is due (flush_due): its buffer
  // has reached batch_size and both buffers hold the budget's bytes.
  // `new_id`: the edge's id was drawn just now for it (Uuid::new_v4), so no
  // stored edge has it; a flush looks up every other id to keep the edge
  // count exact.
  bool add_node(Node node);
  bool add_edge(Edge edge, bool new_id = false);
  // Removes the most recently buffered entry, if any.
  void drop_last_node();
  void drop_last_edge();

  // Write and empty the buffer; on failure the buffer is kept (see above)
  // and the totals are unchanged.
  DbResult<void> flush_nodes();
  DbResult<void> flush_edges();
  // The flush an add that returned true asks for: without a budget the
  // buffer `nodes` names alone; with one, the other buffer first and then
  // that one, so that on a failure the failed add's entry is still the last
  // of its buffer (drop_last_node / drop_last_edge remove it).
  DbResult<void> flush_due(bool nodes);
  // Nodes first, then edges, then store_lists, then a flush of the store
  // when any of them stored something since the last finish: once it
  // returns the whole load is durable, so nothing committed after it can
  // survive a crash without it.
  DbResult<void> finish();
  // Writes, once each, the stored lists ("idx:out:", "idx:in:") of every
  // node whose in-memory list changed without its stored one (edge flushes
  // mark the lists they grow), from the in-memory lists:
  // Graph::flush_adjacency.
  DbResult<void> store_lists();

  std::uint64_t batch_size() const { return batch_size_; }
  std::uint64_t held_bytes_budget() const { return held_budget_; }
  // The estimated memory of the buffered records.
  std::uint64_t held_bytes() const { return node_bytes_ + edge_bytes_; }
  std::uint64_t total_nodes() const { return total_nodes_; }
  std::uint64_t total_edges() const { return total_edges_; }
  std::size_t buffered_nodes() const { return node_buffer_.size(); }
  std::size_t buffered_edges() const { return edge_buffer_.size(); }
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }
  const Graph& graph() const { return graph_; }

 private:
  DbResult<void> write_nodes(const std::vector<Node>& nodes);
  DbResult<void> write_edges(const std::vector<Edge>& edges, const std::vector<std::uint8_t>& new_ids);

  std::vector<Node> node_buffer_;
  std::vector<Edge> edge_buffer_;
  std::vector<std::uint8_t> edge_new_ids_;  // beside edge_buffer_: add_edge's new_id
  std::chrono::steady_clock::time_point start_time_;
  Graph graph_;
  std::uint64_t batch_size_;
  std::uint64_t held_budget_;
  std::uint64_t node_bytes_ = 0;  // held_size of node_buffer_'s records
  std::uint64_t edge_bytes_ = 0;
  std::uint64_t total_nodes_ = 0;
  std::uint64_t total_edges_ = 0;
  // Something this loader stored is not flushed yet (finish flushes it).
  bool unsynced_ = false;
};

}  // namespace zudizid::graph
