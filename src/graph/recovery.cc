#include "graph/recovery.h"

#include "common/log.h"
#include "common/parallel.h"
#include "graph/adjacency_load.h"
#include "graph/graph.h"
#include "storage/history_scans.h"
#include "storage/storage_lists.h"
#include "storage/versioned.h"

namespace zudizid::graph {

DbResult<std::optional<std::uint64_t>> largest_stored_timestamp(const storage::Storage& storage) {
  std::optional<std::uint64_t> best;
  auto take = [&best](std::uint64_t v) { best = best ? std::max(*best, v) : v; };
  auto commits = storage::visit_commit_timestamp_texts(storage, [&](std::string_view text) {
    if (auto v = parse_ts_key_number(text)) take(*v);
  });
  if (!commits) return std::unexpected(std::move(commits.error()));
  auto edges = storage::visit_edge_version_records(storage, [&](std::span<const uint8_t> record) {
    auto ve = VersionedEdge::from_msgpack(record);
    if (!ve) return;
    take(ve->timestamp);
    if (ve->valid_to) take(*ve->valid_to);
  });
  if (!edges) return std::unexpected(std::move(edges.error()));
  return best;
}

namespace {

// Node replay: a new version unless the stored current one is as new as the
// commit, then the current record through the applier.
DbResult<bool> replay_node(Graph& graph, const Node& node, std::uint64_t t) {
  const storage::Storage& st = *graph.state().storage;
  {
    std::lock_guard g(graph.state().storage_write_lock);
    auto current = st.find_current_version(node.id);
    if (!current) return std::unexpected(std::move(current.error()));
    VersionedNode v;
    v.id = node.id;
    v.timestamp = t;
    v.valid_from = t;
    v.node_data = node;
    if (*current) {
      auto old = st.get_node_version(node.id, **current);
      if (!old) return std::unexpected(std::move(old.error()));
      if (old->timestamp >= t) return false;
      VersionedNode closed = std::move(*old);
      closed.valid_to = t;
      v.version = closed.version + 1;
      v.prev_version = closed.version;
      if (auto r = st.commit_node_version(node, v, &closed); !r) return std::unexpected(std::move(r.error()));
    } else {
      v.version = 1;
      if (auto r = st.commit_node_version(node, v, nullptr); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = graph.submit_write(WriteOp{WriteOp::PutNode{node, false}}); !r) return std::unexpected(r.error());
  return true;
}

DbResult<bool> replay_insert_edge(Graph& graph, const Edge& edge) {
  const storage::Storage& st = *graph.state().storage;
  auto exists = st.edge_exists(edge.id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return false;
  // An edge with a version history was applied once and deleted since
  // (possibly by a write that bypasses the log): never bring it back.
  auto had = st.has_edge_version(edge.id, 1);
  if (!had) return std::unexpected(std::move(had.error()));
  if (*had) return false;
  auto src = st.node_exists(edge.source);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = st.node_exists(edge.target);
  if (!dst) return std::unexpected(std::move(dst.error()));
  if (!*src || !*dst) {
    ZLOG(Debug, "zudizid::graph", "WAL replay: skipping edge {} — endpoint(s) removed by later non-WAL writes",
         edge.id.to_string());
    return false;
  }
  std::uint64_t ts = graph.next_timestamp().fetch_add(1);
  if (auto r = graph.submit_write(WriteOp{WriteOp::PutEdge{edge, ts}}); !r) return std::unexpected(r.error());
  return true;
}

}  // namespace

DbResult<Replayed> replay_wal(Graph& graph, std::span<const wal::WalRecord> records) {
  ZLOG(Info, "zudizid::graph", "Replaying committed operations from WAL...");
  auto mark = graph.state().storage->wal_replayed_through();
  if (!mark) return std::unexpected(std::move(mark.error()));
  Replayed replayed;
  for (const ReplayOp& op : replay_ops(records, mark->value_or(0))) {
    const wal::WalRecord& r = *op.record;
    DbResult<bool> done = false;
    if (const auto* ins = r.get_if<wal::InsertNode>()) {
      done = replay_node(graph, ins->node, op.commit_timestamp);
    } else if (const auto* upd = r.get_if<wal::UpdateNode>()) {
      done = replay_node(graph, upd->new_node, op.commit_timestamp);
    } else if (const auto* del = r.get_if<wal::DeleteNode>()) {
      auto exists = graph.state().storage->node_exists(del->node_id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      done = false;
      if (*exists) {
        if (auto w = graph.submit_write(WriteOp{WriteOp::DeleteNode{del->node_id}, false}); !w) return std::unexpected(w.error());
        done = true;
      }
    } else if (const auto* ie = r.get_if<wal::InsertEdge>()) {
      done = replay_insert_edge(graph, ie->edge);
    } else if (const auto* de = r.get_if<wal::DeleteEdge>()) {
      auto exists = graph.state().storage->edge_exists(de->edge_id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      done = false;
      if (*exists) {
        std::uint64_t ts = graph.next_timestamp().fetch_add(1);
        if (auto w = graph.submit_write(WriteOp{WriteOp::DeleteEdge{de->edge_id, ts}, false}); !w) {
          return std::unexpected(w.error());
        }
        done = true;
      }
    }
    if (!done) return std::unexpected(std::move(done.error()));
    if (!*done) continue;
    ++replayed.applied;
    // A node put leaves the edge records as they are; a node delete takes
    // its edges with it.
    if (!r.get_if<wal::InsertNode>() && !r.get_if<wal::UpdateNode>()) replayed.edges_changed = true;
  }
  ZLOG(Info, "zudizid::graph", "Replayed {} operations from WAL", replayed.applied);
  return replayed;
}

namespace {

// Writes the graph's maps back as the rebuild's lists and marks them
// stored. The caller holds storage_write_lock.
DbResult<void> store_rebuilt_maps(Graph& graph) {
  {
    // Only holders of storage_write_lock change the maps: they stay as they
    // are while stored.
    std::shared_lock out(graph.state().outgoing_adjacency.mu);
    std::shared_lock in(graph.state().incoming_adjacency.mu);
    if (auto r = store_rebuilt_adjacency(*graph.state().storage, graph.state().outgoing_adjacency.map,
                                         graph.state().incoming_adjacency.map);
        !r) {
      return r;
    }
  }
  {
    std::unique_lock out(graph.state().outgoing_adjacency.mu);
    std::unique_lock in(graph.state().incoming_adjacency.mu);
    graph.state().outgoing_adjacency.mark_stored();
    graph.state().incoming_adjacency.mark_stored();
  }
  graph.state().graph_version.fetch_add(1);
  return {};
}

}  // namespace

DbResult<void> keep_rebuilt_adjacency(Graph& graph) {
  ZLOG(Info, "zudizid::graph", "Crash recovery detected: rebuilding adjacency from edges...");
  std::lock_guard g(graph.state().storage_write_lock);
  {
    // Until the store below completes, a close must write them all.
    std::unique_lock out(graph.state().outgoing_adjacency.mu);
    std::unique_lock in(graph.state().incoming_adjacency.mu);
    graph.state().outgoing_adjacency.all_unstored = true;
    graph.state().incoming_adjacency.all_unstored = true;
  }
  return store_rebuilt_maps(graph);
}

DbResult<void> rebuild_adjacency(Graph& graph, std::optional<storage::Adjacency> ahead) {
  ZLOG(Info, "zudizid::graph", "Crash recovery detected: rebuilding adjacency from edges...");
  const storage::Storage& st = *graph.state().storage;
  std::lock_guard g(graph.state().storage_write_lock);
  auto fresh = ahead ? DbResult<storage::Adjacency>(std::move(*ahead))
                     : adjacency_from_edges(st, graph.state().adjacency_names.get());
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  storage::Adjacency replaced;
  {
    std::unique_lock out(graph.state().outgoing_adjacency.mu);
    std::unique_lock in(graph.state().incoming_adjacency.mu);
    replaced.outgoing = std::exchange(graph.state().outgoing_adjacency.map, std::move(fresh->outgoing));
    replaced.incoming = std::exchange(graph.state().incoming_adjacency.map, std::move(fresh->incoming));
    // Until the store below completes, a close must write them all.
    graph.state().outgoing_adjacency.all_unstored = true;
    graph.state().incoming_adjacency.all_unstored = true;
  }
  // The lists they replace go on two threads: a million small lists take a
  // while to free.
  common::parallel_for(2, [&](size_t side) {
    storage::AdjacencyMap gone = std::move(side ? replaced.incoming : replaced.outgoing);
  });
  return store_rebuilt_maps(graph);
}

DbResult<void> mark_replayed(Graph& graph, std::uint64_t through) {
  return graph.state().storage->mark_wal_replayed_through(through);
}

}  // namespace zudizid::graph
