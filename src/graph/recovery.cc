#include "graph/recovery.h"

#include <algorithm>

#include "commit/committer.h"
#include "common/log.h"
#include "common/parallel.h"
#include "graph/adjacency_load.h"
#include "graph/graph.h"
#include "graph/lists_current.h"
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
  auto edges = storage::visit_edge_versions(storage, [&](DbResult<VersionedEdge>&& ve) {
    if (!ve) return;
    take(ve->timestamp);
    if (ve->valid_to) take(*ve->valid_to);
  });
  if (!edges) return std::unexpected(std::move(edges.error()));
  return best;
}

namespace {

// Whether a write of the commit at `t` to `id` is in the store already: its
// stored current version is as new as the commit.
DbResult<bool> node_written_since(const storage::Storage& st, const Uuid& id, std::uint64_t t) {
  auto current = st.find_current_version(id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return false;
  auto version = st.get_node_version(id, **current);
  if (!version) return std::unexpected(std::move(version.error()));
  return version->timestamp >= t;
}

// Whether the edge of an InsertEdge is still to be applied: not stored, never
// stored before (an edge with a version history was applied once and
// deleted since, possibly by a write that bypasses the log: it never comes
// back), and both endpoints there once the commit's own nodes are (a
// commit's records put its nodes before its edges).
DbResult<bool> edge_wanted(const storage::Storage& st, const Edge& edge, const commit::CommitWrites& c) {
  auto exists = st.edge_exists(edge.id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return false;
  auto had = st.has_edge_version(edge.id, 1);
  if (!had) return std::unexpected(std::move(had.error()));
  if (*had) return false;
  for (const Uuid& end : {edge.source, edge.target}) {
    if (std::any_of(c.nodes.begin(), c.nodes.end(), [&](const Node& n) { return n.id == end; })) continue;
    auto present = st.node_exists(end);
    if (!present) return std::unexpected(std::move(present.error()));
    bool deleted = std::any_of(c.deleted_nodes.begin(), c.deleted_nodes.end(),
                               [&](const auto& d) { return d.first == end; });
    if (*present && !deleted) continue;
    ZLOG(Debug, "zudizid::graph", "WAL replay: skipping edge {} — endpoint(s) removed by later non-WAL writes",
         edge.id.to_string());
    return false;
  }
  return true;
}

// One committed transaction's data records, as the writes of its commit
// less what the store already reflects. Read against the store as the
// commits before it in the log left it.
struct Rebuilt {
  commit::CommitWrites writes;
  std::uint64_t records = 0;  // the data records kept
  bool edges_changed = false;
};

DbResult<Rebuilt> rebuild_commit(const storage::Storage& st, std::span<const ReplayOp> ops) {
  Rebuilt out;
  commit::CommitWrites& c = out.writes;
  const std::uint64_t t = ops.front().commit_timestamp;
  for (const ReplayOp& op : ops) {
    const wal::WalRecord& r = *op.record;
    c.tx_id = r.tx_id().value_or(0);
    const Node* put = nullptr;
    if (const auto* ins = r.get_if<wal::InsertNode>()) put = &ins->node;
    if (const auto* upd = r.get_if<wal::UpdateNode>()) put = &upd->new_node;
    if (put != nullptr) {
      auto since = node_written_since(st, put->id, t);
      if (!since) return std::unexpected(std::move(since.error()));
      if (*since) continue;
      c.nodes.push_back(*put);
    } else if (const auto* del = r.get_if<wal::DeleteNode>()) {
      auto exists = st.node_exists(del->node_id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) continue;
      // A node written again at or after the deletion keeps that state.
      auto since = node_written_since(st, del->node_id, t);
      if (!since) return std::unexpected(std::move(since.error()));
      if (*since) continue;
      c.deleted_nodes.emplace_back(del->node_id, del->node);
      out.edges_changed = true;
    } else if (const auto* ie = r.get_if<wal::InsertEdge>()) {
      auto wanted = edge_wanted(st, ie->edge, c);
      if (!wanted) return std::unexpected(std::move(wanted.error()));
      if (!*wanted) continue;
      c.edges.push_back(ie->edge);
      out.edges_changed = true;
    } else if (const auto* de = r.get_if<wal::DeleteEdge>()) {
      auto exists = st.edge_exists(de->edge_id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) continue;
      c.deleted_edges.emplace_back(de->edge_id, de->edge);
      out.edges_changed = true;
    } else {
      continue;
    }
    ++out.records;
  }
  return out;
}

}  // namespace

DbResult<Replayed> replay_wal(Graph& graph, std::span<const wal::WalRecord> records) {
  ZLOG(Info, "zudizid::graph", "Replaying committed operations from WAL...");
  const storage::Storage& st = *graph.state().storage;
  auto mark = st.wal_replayed_through();
  if (!mark) return std::unexpected(std::move(mark.error()));
  const std::vector<ReplayOp> ops = replay_ops(records, mark->value_or(0));
  Replayed replayed;
  // Each transaction's records lie together in the log (a commit's records
  // go out in one append): each run of one transaction is one commit,
  // applied as the live commit was, at its commit timestamp, through the
  // committer's apply step, so the indexes, the counts and the adjacency
  // take it as they took the commit.
  for (size_t begin = 0; begin < ops.size();) {
    size_t end = begin + 1;
    const auto tx = ops[begin].record->tx_id();
    while (end < ops.size() && ops[end].record->tx_id() == tx) ++end;
    auto rebuilt = rebuild_commit(st, std::span(ops).subspan(begin, end - begin));
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    const std::uint64_t t = ops[begin].commit_timestamp;
    begin = end;
    if (rebuilt->records == 0) continue;
    const commit::LoggedCommit logged{&rebuilt->writes, t};
    if (auto r = graph.committer().apply_logged(std::span(&logged, 1)); !r) return std::unexpected(std::move(r.error()));
    replayed.applied += rebuilt->records;
    replayed.edges_changed |= rebuilt->edges_changed;
  }
  ZLOG(Info, "zudizid::graph", "Replayed {} operations from WAL", replayed.applied);
  return replayed;
}

namespace {

// Writes the graph's maps back as the rebuild's lists and marks them
// stored. The caller holds storage_write_lock.
DbResult<void> store_rebuilt_maps(Graph& graph) {
  // The lists go in many batches: no mark may vouch for them meanwhile.
  // The open marks them current once they are stored.
  if (auto r = drop_lists_mark_locked(graph.state()); !r) return r;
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
