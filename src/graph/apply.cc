// Applying writes as new record versions. Every caller holds the graph's
// storage_write_lock, so these run one at a time.
//
// Each write operation, and each run of commits of one group as a whole,
// stages its store writes into one WriteSet that is applied as one engine
// batch at the end; reads along the way go through the set, so later steps
// see earlier ones. The in-memory state (adjacency, label map, commit
// timestamps, graph version) changes as the steps run, under the adjacency
// locks taken outgoing before incoming; the secondary indexes change once
// the batch is stored. A run of commits staged while its log records sync
// records each memory change in an InMemoryUndo (through the helpers at the
// end of this file), so that a failed append can take them all back.
#include <algorithm>

#include "common/log.h"
#include "common/overloaded.h"
#include "graph/adjacency_load.h"
#include "graph/graph.h"
#include "graph/in_memory_undo.h"
#include "storage/storage_keys.h"

namespace zudizid::graph {

namespace {

using common::Overloaded;

constexpr const char* kTarget = "zudizid::graph";

}  // namespace

struct Graph::StagedWrite {
  explicit StagedWrite(const kelm::Db& db) : w(db) {}

  storage::WriteSet w;
  IndexChanges changes;
  schema::SchemaDelta delta;
  std::optional<uint64_t> clock;
  uint64_t version = 0;      // graph_version before staging
  bool many_new_keys = false;
  DbResult<void> staged;     // how staging ended (stage_write_ahead)
  InMemoryUndo undo;         // kept only when the write is staged ahead
  // The clocks staged with a write staged ahead, stored with its batch.
  std::optional<std::pair<uint64_t, uint64_t>> clocks;
};

DbResult<void> Graph::apply_write_op(const WriteOp& op) {
  StagedWrite s(state_->storage->db());
  if (auto r = stage_write_op(op, s); !r) return r;
  return store_write_op(s);
}

DbResult<void> Graph::stage_write_op(const WriteOp& op, StagedWrite& s) {
  // Only holders of storage_write_lock raise graph_version, so a change
  // from here on is this write's own.
  s.version = state_->graph_version.load(std::memory_order_acquire);
  s.many_new_keys = std::holds_alternative<WriteOp::PutNodes>(op.op);
  storage::WriteSet& w = s.w;
  IndexChanges& changes = s.changes;
  std::optional<uint64_t>& clock = s.clock;
  CollectDelta collect(schema_delta_, s.delta);
  return std::visit(
      Overloaded{
          [&](const WriteOp::PutNode& o) { return stage_put_node(w, o.node, o.skip_indexing, changes); },
          [&](const WriteOp::PutNodes& o) { return stage_put_nodes(w, o, changes); },
          [&](const WriteOp::PutEdge& o) {
            clock = o.timestamp;
            return stage_put_edge(w, o.edge, o.timestamp);
          },
          [&](const WriteOp::PutEdges& o) -> DbResult<void> {
            // Every endpoint is checked before the first edge is staged: the
            // staging lists each edge in the in-memory adjacency at once.
            for (const WriteOp::PutEdge& e : o.edges) {
              for (const Uuid& end : {e.edge.source, e.edge.target}) {
                auto present = state_->storage->node_exists(w, end);
                if (!present) return std::unexpected(std::move(present.error()));
                if (!*present) return std::unexpected(DbError::node_not_found(end.to_string()));
              }
            }
            for (const WriteOp::PutEdge& e : o.edges) {
              clock = std::max(clock.value_or(0), e.timestamp);
              if (auto r = stage_put_edge(w, e.edge, e.timestamp); !r) return r;
            }
            return {};
          },
          [&](const WriteOp::DeleteNode& o) {
            return stage_delete_node(w, o.node_id, next_timestamp_->load(), changes);
          },
          [&](const WriteOp::DeleteEdge& o) { return stage_delete_edge(w, o.edge_id, o.timestamp); },
          [&](const WriteOp::IndexProperty& o) { return state_->storage->add_to_property_index(w, o.property, o.value, o.node_id); },
          [&](const WriteOp::UnindexProperty& o) {
            return state_->storage->remove_from_property_index(w, o.property, o.value, o.node_id);
          },
      },
      op.op);
}

DbResult<void> Graph::store_write_op(StagedWrite& s) {
  if (auto r = store(s.w, s.changes, s.delta, s.clock, s.many_new_keys); !r) return r;
  if (s.clocks) {
    PersistedClocks::raise(persisted_clocks_->timestamp, s.clocks->first);
    PersistedClocks::raise(persisted_clocks_->tx_id, s.clocks->second);
  }
  // As for a commit: the staging raised graph_version before the batch
  // landed, so raise it again now that it has, leaving stale every result
  // stamped in between.
  if (state_->graph_version.load(std::memory_order_acquire) != s.version) {
    state_->graph_version.fetch_add(1, std::memory_order_release);
  }
  return {};
}

transaction::CommitGroup::Finish Graph::stage_write_ahead(const WriteOp& op) {
  auto s = std::make_unique<StagedWrite>(state_->storage->db());
  {
    JournalTo journal(undo_, s->undo);
    s->staged = stage_write_op(op, *s);
  }
  if (s->staged) {
    // As a run of commits does, the write's batch carries the clocks (its
    // log records drew both), so the persist after it has nothing to write;
    // when they cannot be staged, that persist writes them as before.
    auto ts = state_->storage->stage_counter_max(s->w, storage::keys::kNextTimestamp, next_timestamp_->load());
    auto tx = ts ? state_->storage->stage_counter_max(s->w, storage::keys::kNextTxId, next_tx_id_->load()) : ts;
    if (ts && tx) s->clocks.emplace(*ts, *tx);
  }
  // As apply_write_op leaves it: a write that failed to stage keeps what
  // its staging changed in memory once its records are durable.
  return [this, s = std::move(s)](bool durable) -> DbResult<void> {
    if (!durable) {
      take_back(s->undo);
      return {};
    }
    if (!s->staged) return s->staged;
    return store_write_op(*s);
  };
}

DbResult<void> Graph::store(storage::WriteSet& w, const IndexChanges& changes, const schema::SchemaDelta& delta,
                            std::optional<uint64_t> clock, bool many_new_keys) {
  // Counts stored by a checkpoint, and a clean close's marker, go with the
  // first batch after them, in it.
  const bool drops_stored_counts = state_->record_counts.stored && !w.empty();
  if (drops_stored_counts) {
    if (auto r = remove_state_keys(w); !r) return r;
  }
  const storage::WriteSet::RecordDelta records = w.record_delta;
  const auto ticket = state_->schema_cache->before_store();
  auto stored = many_new_keys ? w.apply_as_load() : w.apply();
  state_->schema_cache->after_store(ticket, stored ? &delta : nullptr);
  if (!stored) return stored;
  if (drops_stored_counts) state_->record_counts.stored = false;
  count_records(records);
  if (clock) (void)state_->storage->raise_clock_past(*clock);
  if (state_->index_manager) {
    for (const auto& [old, now] : changes) {
      if (auto r = state_->index_manager->update_node(old ? &*old : nullptr, now); !r) return r;
    }
  }
  return {};
}

struct Graph::StagedRun final : transaction::StagedCommits {
  explicit StagedRun(const kelm::Db& db) : w(db) {}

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
  InMemoryUndo undo;        // kept only when the run is staged ahead
};

DbResult<void> Graph::stage_run(std::span<const transaction::LoggedCommit> commits, StagedRun& run) {
  CollectDelta collect(schema_delta_, run.delta);
  for (run.failed = 0; run.failed < commits.size(); ++run.failed) {
    auto staged = stage_commit(run.w, *commits[run.failed].writes, commits[run.failed].commit_ts, run.changes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    run.structural += *staged ? 1 : 0;
  }
  run.failed = 0;
  // The clocks go into the same batch: the stored next timestamp is never
  // behind the records it holds, and persist_clocks has nothing left to
  // write unless the clocks move on meanwhile.
  const uint64_t last = commits.back().commit_ts;
  auto ts = state_->storage->stage_counter_max(run.w, storage::keys::kNextTimestamp,
                                        std::max(next_timestamp_->load(), last == UINT64_MAX ? last : last + 1));
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto tx = state_->storage->stage_counter_max(run.w, storage::keys::kNextTxId, next_tx_id_->load());
  if (!tx) return std::unexpected(std::move(tx.error()));
  run.timestamp = *ts;
  run.tx_id = *tx;
  return {};
}

DbResult<void> Graph::store_run(StagedRun& run) {
  if (auto r = store(run.w, run.changes, run.delta, std::nullopt); !r) return r;
  PersistedClocks::raise(persisted_clocks_->timestamp, run.timestamp);
  PersistedClocks::raise(persisted_clocks_->tx_id, run.tx_id);
  // The staging steps raised graph_version before the batch landed; a reader
  // that loaded the raised value and then read the store as it was would
  // stamp a stale result with it. Raising it again once the batch is stored
  // leaves every result computed before this point stale.
  if (run.structural > 0) state_->graph_version.fetch_add(run.structural, std::memory_order_release);
  return {};
}

std::unique_ptr<transaction::StagedCommits> Graph::stage_commits(std::span<const transaction::LoggedCommit> commits) {
  if (commits.empty() || write_stop()) return nullptr;
  auto run = std::make_unique<StagedRun>(state_->storage->db());
  JournalTo journal(undo_, run->undo);
  run->staged = stage_run(commits, *run);
  return run;
}

void Graph::apply_staged(std::span<const transaction::LoggedCommit> commits,
                         std::unique_ptr<transaction::StagedCommits> staged) {
  finish_commits(commits, static_cast<StagedRun*>(staged.get()));
}

void Graph::drop_staged(std::unique_ptr<transaction::StagedCommits> staged) {
  if (staged != nullptr) take_back(static_cast<StagedRun*>(staged.get())->undo);
}

void Graph::take_back(InMemoryUndo& undo) {
  if (undo.empty()) return;
  undo.undo(state_->labels, state_->node_commit_timestamps);
  // Whatever was computed from the staged state is stale now.
  state_->graph_version.fetch_add(1, std::memory_order_release);
}

void Graph::finish_commits(std::span<const transaction::LoggedCommit> commits, StagedRun* staged) {
  if (commits.empty()) return;
  auto not_applied = [&](size_t skip, const DbError& stop) {
    for (size_t i = 0; i < commits.size(); ++i) {
      if (i == skip) continue;
      ZLOG(Error, kTarget, "Commit of transaction {} at t={} is logged but not applied: writes are stopped ({})",
           commits[i].writes->tx_id, commits[i].commit_ts, stop.display());
    }
  };
  if (auto stop = write_stop()) {
    // Nothing of the run is stored: what staging it ahead changed in
    // memory goes too, as if it had never been staged.
    if (staged != nullptr) take_back(staged->undo);
    return not_applied(commits.size(), *stop);
  }
  std::unique_ptr<StagedRun> own;
  if (staged == nullptr) {
    own = std::make_unique<StagedRun>(state_->storage->db());
    staged = own.get();
    staged->staged = stage_run(commits, *staged);
  }
  DbResult<void> applied = staged->staged;
  if (applied) applied = store_run(*staged);
  if (applied) return;
  // The Commit records are durable, so the transactions are committed and
  // the log redoes them at the next open; the stored state now lags the
  // log, so no further write may build on it.
  const transaction::LoggedCommit& at = commits[staged->failed];
  ZLOG(Error, kTarget,
       "Commit of transaction {} at t={} is logged but applying it failed: {}; the graph accepts no further "
       "writes until it is reopened",
       at.writes->tx_id, at.commit_ts, applied.error().display());
  stop_writes(DbError::message("Writes stopped: applying a logged commit failed: " + applied.error().display()));
  if (auto stop = write_stop()) not_applied(staged->failed, *stop);
}

DbResult<bool> Graph::stage_commit(storage::WriteSet& w, const transaction::CommitWrites& c, uint64_t t,
                                   IndexChanges& changes) {
  // Edge deletions first: deleting a node removes its edges, so an edge the
  // commit deletes by name must be closed before. A deletion whose target is
  // already gone (a concurrent writer removed it) has nothing left to do.
  for (const auto& [id, _] : c.deleted_edges) {
    auto present = state_->storage->edge_exists(w, id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      ZLOG(Debug, kTarget, "Edge {} already deleted", id.to_string());
      continue;
    }
    if (auto r = stage_delete_edge(w, id, t); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& [id, _] : c.deleted_nodes) {
    auto present = state_->storage->node_exists(w, id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      if (auto r = stage_delete_node(w, id, t, changes); !r) return std::unexpected(std::move(r.error()));
    } else {
      ZLOG(Debug, kTarget, "Node {} already deleted", id.to_string());
    }
    record_commit_timestamp(id, t);
  }
  // The record each written node replaces, for its index entries.
  std::vector<std::optional<Node>> replaced;
  bool creates_node = false;
  for (const Node& n : c.nodes) {
    auto old = state_->storage->find_node(w, n.id);
    if (!old) return std::unexpected(std::move(old.error()));
    // A node's versions continue its history, also across a deletion: a
    // re-created id gets the next number instead of overwriting version 1.
    auto current = state_->storage->find_current_version(w, n.id);
    if (!current) return std::unexpected(std::move(current.error()));
    VersionedNode version{n.id, 1, t, n, std::nullopt, t, std::nullopt};
    std::optional<VersionedNode> superseded;
    if (*current) {
      auto previous = state_->storage->get_node_version(w, n.id, **current);
      if (!previous) return std::unexpected(std::move(previous.error()));
      version.version = previous->version + 1;
      version.prev_version = previous->version;
      if (!previous->valid_to) {
        previous->valid_to = t;
        superseded = std::move(*previous);
      }
    }
    if (auto r = state_->storage->commit_node_version(w, n, version, superseded ? &*superseded : nullptr); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // commit_node_version has staged "node:{id}" already; whether the node
    // is new comes from the lookup before it.
    creates_node |= !old->has_value();
    if (!old->has_value()) ++w.record_delta.nodes;
    if (auto r = stage_node_entries(w, n, old->has_value()); !r) return std::unexpected(std::move(r.error()));
    if (*old && (*old)->label != n.label) remove_label((*old)->label, n.id);
    if (*old) record_removed(**old);
    record_added(n);
    record_commit_timestamp(n.id, t);
    replaced.push_back(std::move(*old));
  }
  for (const Edge& e : c.edges) {
    if (auto r = stage_put_edge(w, e, t); !r) return std::unexpected(std::move(r.error()));
  }
  for (size_t i = 0; i < c.nodes.size(); ++i) {
    const Node& n = c.nodes[i];
    if (auto r = stage_property_index(w, replaced[i] ? &*replaced[i] : nullptr, n); !r) {
      return std::unexpected(std::move(r.error()));
    }
    changes.emplace_back(std::move(replaced[i]), &n);
  }
  // A commit that only rewrites existing nodes changes no node or edge the
  // algorithms see.
  return creates_node || !c.edges.empty() || !c.deleted_nodes.empty() || !c.deleted_edges.empty();
}

DbResult<void> Graph::stage_node_record(storage::WriteSet& w, const Node& node, bool existed,
                                        const kelm::IVec* record) {
  if (auto r = record ? state_->storage->put_node_record(w, storage::keys::node(node.id), *record) : state_->storage->put_node(w, node);
      !r) {
    return r;
  }
  return stage_node_entries(w, node, existed);
}

DbResult<void> Graph::stage_node_entries(storage::WriteSet& w, const Node& node, bool existed) {
  add_label(node.label, node.id, node.kind == NodeKind::Class);
  std::vector<Uuid> out, in;
  {
    std::unique_lock out_lock(state_->outgoing_adjacency.mu);
    std::unique_lock in_lock(state_->incoming_adjacency.mu);
    out = storage::edge_ids(adjacency_list(state_->outgoing_adjacency, node.id));
    in = storage::edge_ids(adjacency_list(state_->incoming_adjacency, node.id));
  }
  if (auto r = state_->storage->put_out_adjacency(w, node.id, out); !r) return r;
  if (auto r = state_->storage->put_in_adjacency(w, node.id, in); !r) return r;
  record_commit_timestamp(node.id, next_timestamp_->load());
  if (!existed) state_->graph_version.fetch_add(1);
  return {};
}

DbResult<void> Graph::stage_property_index(storage::WriteSet& w, const Node* old, const Node& node,
                                           std::span<const std::string> list_keys) {
  // The replaced record's entries go first: a new value may share its key
  // text with an old one ("42" and 42), and then its entry must stay.
  if (old != nullptr) {
    for (const auto& [name, value] : old->properties) {
      auto now = node.properties.find(name);
      if (now != node.properties.end() && now->second == value) continue;
      if (auto r = state_->storage->remove_from_property_index(w, name, value, node.id); !r) return r;
    }
  }
  if (list_keys.size() == node.properties.size()) {
    for (const std::string& key : list_keys) {
      if (key.empty()) continue;
      if (auto r = state_->storage->add_to_index_list(w, key, node.id); !r) return r;
    }
    return {};
  }
  for (const auto& [name, value] : node.properties) {
    if (auto r = state_->storage->add_to_property_index(w, name, value, node.id); !r) return r;
  }
  return {};
}

DbResult<void> Graph::stage_put_nodes(storage::WriteSet& w, const WriteOp::PutNodes& group, IndexChanges& changes) {
  std::optional<PreparedNodes> here;
  const PreparedNodes* prepared = group.prepared.get();
  if (prepared == nullptr || !prepared->fits(group.nodes)) prepared = &here.emplace(prepare_nodes(group.nodes));
  // Each node stages its record, its two adjacency lists and a list per
  // indexed value.
  if (auto r = w.reserve(3 * prepared->record_keys.size() + prepared->list_keys.size()); !r) return r;
  std::vector<storage::WriteSet::AheadKey> ahead;
  ahead.reserve(prepared->read_order.size());
  const size_t records = prepared->record_keys.size();
  for (uint32_t i : prepared->read_order) {
    ahead.push_back(i < records ? storage::WriteSet::AheadKey{prepared->record_keys[i], false}
                                : storage::WriteSet::AheadKey{prepared->list_keys[i - records], true});
  }
  if (auto r = w.preload(ahead); !r) return r;
  for (size_t i = 0; i < group.nodes.size(); ++i) {
    if (auto r = stage_put_node(w, group.nodes[i], false, changes, prepared, i); !r) return r;
  }
  return {};
}

DbResult<void> Graph::stage_put_node(storage::WriteSet& w, const Node& node, bool skip_indexing,
                                     IndexChanges& changes, const PreparedNodes* prepared, size_t at) {
  auto old = state_->storage->find_node(w, node.id);
  bool existed = true;
  if (old) {
    existed = old->has_value();
  } else if (old.error().kind() == DbError::Kind::Serialization) {
    old = std::optional<Node>{};  // an undecodable record is replaced as it is
    if (schema_delta_.delta) schema_delta_.delta->mark_inexact();
  } else {
    return std::unexpected(std::move(old.error()));
  }
  const kelm::IVec* record = nullptr;
  if (prepared && prepared->records[at]) record = &*prepared->records[at];
  if (auto r = stage_node_record(w, node, existed, record); !r) return r;
  if (!existed) ++w.record_delta.nodes;
  if (*old && (*old)->label != node.label) remove_label((*old)->label, node.id);
  if (*old) record_removed(**old);
  record_added(node);
  if (!skip_indexing) {
    auto list_keys = prepared ? prepared->lists_of(at) : std::span<const std::string>();
    if (auto r = stage_property_index(w, *old ? &**old : nullptr, node, list_keys); !r) return r;
    changes.emplace_back(std::move(*old), &node);
  }
  return {};
}

DbResult<void> Graph::stage_put_edge(storage::WriteSet& w, const Edge& edge, uint64_t t) {
  for (const Uuid& end : {edge.source, edge.target}) {
    auto present = state_->storage->node_exists(w, end);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::unexpected(DbError::node_not_found(end.to_string()));
  }
  // A put of an id already stored rewrites its record: no new edge.
  auto existed = state_->storage->edge_exists(w, edge.id);
  if (!existed) return std::unexpected(std::move(existed.error()));
  // A re-put that moves an end leaves the edge in its old end's list, where
  // its ends are no longer what the record says.
  std::optional<Edge> moved;
  if (schema_delta_.delta || *existed) {
    // A re-put edge replaces its record: the summary drops what it held.
    auto old = state_->storage->find_edge(w, edge.id);
    if (!old) {
      if (schema_delta_.delta) schema_delta_.delta->mark_inexact();
    } else if (*old) {
      if (schema_delta_.delta) record_removed(**old);
      if ((*old)->source != edge.source || (*old)->target != edge.target) moved = std::move(**old);
    }
  }
  if (auto r = state_->storage->put_edge(w, edge); !r) return r;
  if (!*existed) ++w.record_delta.edges;
  if (auto r = state_->storage->put_next_edge_version(w, edge, t); !r) return r;
  record_added(edge);
  const uint64_t out_ends = state_->adjacency_names->ends_of(edge, true);
  const uint64_t in_ends = state_->adjacency_names->ends_of(edge, false);
  if (auto r = stage_adjacency_after([&] {
        append_entry(state_->outgoing_adjacency, edge.source, {edge.id, out_ends});
        append_entry(state_->incoming_adjacency, edge.target, {edge.id, in_ends});
        if (moved && moved->source != edge.source) {
          set_entry_ends(state_->outgoing_adjacency, moved->source, edge.id, AdjacencyEntry::kUnlearnable);
        }
        if (moved && moved->target != edge.target) {
          set_entry_ends(state_->incoming_adjacency, moved->target, edge.id, AdjacencyEntry::kUnlearnable);
        }
      }, w, edge.source, edge.target);
      !r) {
    return r;
  }
  record_commit_timestamp(edge.source, t);
  record_commit_timestamp(edge.target, t);
  state_->graph_version.fetch_add(1);
  return {};
}

DbResult<void> Graph::stage_adjacency_after(const std::function<void()>& change, storage::WriteSet& w,
                                            const Uuid& source, const Uuid& target) {
  std::vector<Uuid> out, in;
  {
    std::unique_lock out_lock(state_->outgoing_adjacency.mu);
    std::unique_lock in_lock(state_->incoming_adjacency.mu);
    change();
    if (auto it = state_->outgoing_adjacency.map.find(source); it != state_->outgoing_adjacency.map.end()) {
      out = storage::edge_ids(it->second);
    }
    if (auto it = state_->incoming_adjacency.map.find(target); it != state_->incoming_adjacency.map.end()) {
      in = storage::edge_ids(it->second);
    }
  }
  if (auto r = state_->storage->put_out_adjacency(w, source, out); !r) return r;
  return state_->storage->put_in_adjacency(w, target, in);
}

DbResult<void> Graph::stage_edge_removal(storage::WriteSet& w, const Uuid& id) {
  // A self-loop is listed on both sides of its node: its second removal
  // finds the record gone and counts nothing.
  auto present = state_->storage->edge_exists(w, id);
  if (!present) return std::unexpected(std::move(present.error()));
  if (auto r = state_->storage->delete_edge(w, id); !r) return r;
  if (*present) --w.record_delta.edges;
  return {};
}

void Graph::count_records(const storage::WriteSet::RecordDelta& delta) {
  if (!state_->record_counts.exact.load(std::memory_order_relaxed)) return;
  if (delta.nodes != 0) state_->record_counts.nodes.fetch_add(static_cast<uint64_t>(delta.nodes));
  if (delta.edges != 0) state_->record_counts.edges.fetch_add(static_cast<uint64_t>(delta.edges));
}

std::vector<Uuid> Graph::drop_from_list(AdjacencyLock& adjacency, const Uuid& node, const Uuid& edge) {
  std::unique_lock lock(adjacency.mu);
  auto it = adjacency.map.find(node);
  if (it == adjacency.map.end()) return {};
  drop_edge_id(adjacency, node, it->second, edge);
  return storage::edge_ids(it->second);
}

std::vector<Edge> Graph::staged_edges(storage::WriteSet& w, const AdjacencyLock& adjacency, const Uuid& node) {
  std::vector<Uuid> ids;
  {
    std::shared_lock lock(adjacency.mu);
    if (auto it = adjacency.map.find(node); it != adjacency.map.end()) ids = storage::edge_ids(it->second);
  }
  std::vector<Edge> edges;
  for (const Uuid& id : ids) {
    auto edge = state_->storage->find_edge(w, id);
    if (edge && *edge) {
      edges.push_back(std::move(**edge));
    } else if (!edge) {
      ZLOG(Warn, kTarget, "Edge {} of node {} left out: {}", id.to_string(), node.to_string(),
           edge.error().display());
    }
  }
  return edges;
}

DbResult<void> Graph::stage_delete_node(storage::WriteSet& w, const Uuid& id, uint64_t close_at,
                                        IndexChanges& changes) {
  auto node = state_->storage->find_node(w, id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return std::unexpected(DbError::node_not_found(id.to_string()));
  for (const auto& [name, value] : (*node)->properties) {
    if (auto r = state_->storage->remove_from_property_index(w, name, value, id); !r) return r;
  }
  // Both lists are read before any edge goes. The edges' versions close
  // with the node, so reads as of a later time see neither. A self-loop is
  // in both lists; its second round finds nothing left to close.
  const std::vector<Edge> outgoing = staged_edges(w, state_->outgoing_adjacency, id);
  const std::vector<Edge> incoming = staged_edges(w, state_->incoming_adjacency, id);
  for (const Edge& e : outgoing) {
    record_removed(e);
    if (auto r = state_->storage->close_edge_version(w, e.id, close_at); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stage_edge_removal(w, e.id); !r) return r;
    auto left = drop_from_list(state_->incoming_adjacency, e.target, e.id);
    if (auto r = state_->storage->put_in_adjacency(w, e.target, left); !r) return r;
  }
  for (const Edge& e : incoming) {
    if (e.source != id) record_removed(e);  // a self-loop went with the outgoing ones
    if (auto r = state_->storage->close_edge_version(w, e.id, close_at); !r) return std::unexpected(std::move(r.error()));
    if (auto r = stage_edge_removal(w, e.id); !r) return r;
    auto left = drop_from_list(state_->outgoing_adjacency, e.source, e.id);
    if (auto r = state_->storage->put_out_adjacency(w, e.source, left); !r) return r;
  }
  // Close the node's current version before its record goes, so reads as of
  // a later time no longer find it alive.
  if (auto r = state_->storage->close_node_version(w, id, close_at); !r) return std::unexpected(std::move(r.error()));
  auto removed = state_->storage->remove_node(w, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) --w.record_delta.nodes;
  remove_label((*node)->label, id);
  record_removed(**node);
  record_commit_timestamp(id, next_timestamp_->load());
  {
    std::unique_lock out_lock(state_->outgoing_adjacency.mu);
    std::unique_lock in_lock(state_->incoming_adjacency.mu);
    erase_list(state_->outgoing_adjacency, id);
    erase_list(state_->incoming_adjacency, id);
    state_->graph_version.fetch_add(1);
  }
  changes.emplace_back(std::move(*node), nullptr);
  return {};
}

DbResult<void> Graph::stage_delete_edge(storage::WriteSet& w, const Uuid& id, uint64_t t) {
  auto edge = state_->storage->find_edge(w, id);
  if (!edge) return std::unexpected(std::move(edge.error()));
  if (!*edge) return std::unexpected(DbError::edge_not_found(id.to_string()));
  const Uuid source = (*edge)->source;
  const Uuid target = (*edge)->target;
  record_removed(**edge);
  auto closed = state_->storage->close_edge_version(w, id, t);
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (!*closed) ZLOG(Debug, kTarget, "mark_edge_deleted: no MVCC record for edge {} (legacy)", id.to_string());
  if (auto r = state_->storage->delete_edge(w, id); !r) return r;
  --w.record_delta.edges;  // found just above
  if (auto r = stage_adjacency_after([&] {
        if (auto it = state_->outgoing_adjacency.map.find(source); it != state_->outgoing_adjacency.map.end()) {
          drop_edge_id(state_->outgoing_adjacency, source, it->second, id);
        }
        if (auto it = state_->incoming_adjacency.map.find(target); it != state_->incoming_adjacency.map.end()) {
          drop_edge_id(state_->incoming_adjacency, target, it->second, id);
        }
      }, w, source, target);
      !r) {
    return r;
  }
  record_commit_timestamp(source, t);
  record_commit_timestamp(target, t);
  state_->graph_version.fetch_add(1);
  ZLOG(Debug, kTarget, "Deleted edge {} ({} -> {})", id.to_string(), source.to_string(), target.to_string());
  return {};
}

void Graph::record_commit_timestamp(const Uuid& id, uint64_t t) {
  std::unique_lock lock(state_->node_commit_timestamps.mu);
  auto [it, inserted] = state_->node_commit_timestamps.map.try_emplace(id, t);
  if (undo_.journal != nullptr) undo_.journal->timestamp_set(id, inserted ? std::nullopt : std::optional(it->second));
  it->second = t;
}

void Graph::add_label(const std::string& label, const Uuid& id, bool class_node) {
  if (state_->labels.add(label, id, class_node) && undo_.journal != nullptr) undo_.journal->label_added(label, id);
}

void Graph::remove_label(const std::string& label, const Uuid& id) {
  if (state_->labels.remove(label, id) && undo_.journal != nullptr) undo_.journal->label_removed(label, id);
}

AdjacencyList& Graph::adjacency_list(AdjacencyLock& side, const Uuid& node) {
  auto [it, created] = side.map.try_emplace(node);
  if (created && undo_.journal != nullptr) undo_.journal->list_created(side, node);
  return it->second;
}

void Graph::append_entry(AdjacencyLock& side, const Uuid& node, const AdjacencyEntry& entry) {
  AdjacencyList& list = adjacency_list(side, node);
  bool listed = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].edge != entry.edge) continue;
    listed = true;
    if (list[i].ends == entry.ends) continue;
    if (undo_.journal != nullptr) undo_.journal->ends_set(side, node, i, list[i]);
    list[i].ends = entry.ends;
  }
  if (listed) return;
  list.push_back(entry);
  if (undo_.journal != nullptr) undo_.journal->edge_appended(side, node, entry.edge);
}

void Graph::set_entry_ends(AdjacencyLock& side, const Uuid& node, const Uuid& edge, uint64_t ends) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  AdjacencyList& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].edge != edge || list[i].ends == ends) continue;
    if (undo_.journal != nullptr) undo_.journal->ends_set(side, node, i, list[i]);
    list[i].ends = ends;
  }
}

void Graph::drop_edge_id(AdjacencyLock& side, const Uuid& node, AdjacencyList& list, const Uuid& edge) {
  // From the back, so that undoing the removals in reverse puts each back
  // where it was.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].edge != edge) continue;
    const AdjacencyEntry removed = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (undo_.journal != nullptr) undo_.journal->edge_removed(side, node, removed, i);
  }
}

void Graph::erase_list(AdjacencyLock& side, const Uuid& node) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  if (undo_.journal != nullptr) undo_.journal->list_erased(side, node, std::move(it->second));
  side.map.erase(it);
}

DbResult<void> Graph::flush_adjacency() {
  std::lock_guard write(storage_write_lock());
  {
    // Only holders of storage_write_lock change the maps and their marks:
    // what is read here stays current until the marks are cleared below.
    std::shared_lock out_lock(state_->outgoing_adjacency.mu);
    std::shared_lock in_lock(state_->incoming_adjacency.mu);
    if (auto r = store_unstored_adjacency(*state_->storage, state_->outgoing_adjacency, state_->incoming_adjacency); !r) return r;
  }
  {
    std::unique_lock out_lock(state_->outgoing_adjacency.mu);
    std::unique_lock in_lock(state_->incoming_adjacency.mu);
    state_->outgoing_adjacency.mark_stored();
    state_->incoming_adjacency.mark_stored();
  }
  ZLOG(Info, kTarget, "Flushed {} nodes to disk", state_->outgoing_adjacency.map.size());
  return {};
}

}  // namespace zudizid::graph
