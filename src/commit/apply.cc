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
#include "commit/apply.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "common/log.h"
#include "common/overloaded.h"
#include "commit/in_memory_undo.h"
#include "common/io_error.h"
#include "index/index_manager.h"
#include "commit/edge_tally.h"
#include "schema/schema_cache.h"
#include "storage/prepared_node_puts.h"
#include "storage/storage.h"

namespace zudizid::commit {

namespace {

using common::Overloaded;

// Points `slot` at `value` for a scope.
template <class T>
struct SetFor {
  SetFor(T*& slot, T* value) : slot(slot) { slot = value; }
  ~SetFor() { slot = nullptr; }
  SetFor(const SetFor&) = delete;
  SetFor& operator=(const SetFor&) = delete;
  T*& slot;
};

constexpr const char* kApplyTarget = "zudizid::graph";

// Runs a staging `step`, an allocation failure in it made its error: the
// staging then ends as a failed step does, its memory changes taken back.
template <class Step>
DbResult<void> without_throwing(const Step& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(DbError(common::IoError(common::IoErrorKind::OutOfMemory, "out of memory staging the writes")));
  }
}

using graph::AdjacencyLock;
using graph::AdjacencyList;
using graph::AdjacencyEntry;

}  // namespace

DbResult<void> Apply::apply_write_op(const WriteOp& op) {
  StagedWrite s(*s_.storage);
  if (auto r = stage_write_op(op, s); !r) return r;
  return store_write_op(s);
}

DbResult<void> Apply::stage_write_op(const WriteOp& op, StagedWrite& s) {
  // Every memory change is journaled, so that a write whose staging fails
  // part way leaves none of them.
  SetFor<InMemoryUndo> journal(journal_, &s.undo);
  auto staged = without_throwing([&] { return stage_write_steps(op, s); });
  if (!staged) take_back(s.undo);
  return staged;
}

DbResult<void> Apply::stage_write_steps(const WriteOp& op, StagedWrite& s) {
  // Only holders of storage_write_lock raise graph_version, so a change
  // from here on is this write's own.
  s.version = s_.graph_version.load(std::memory_order_acquire);
  s.many_new_keys = std::holds_alternative<WriteOp::PutNodes>(op.op);
  storage::WriteSet& w = s.w;
  IndexChanges& changes = s.changes;
  std::optional<uint64_t>& clock = s.clock;
  SetFor<schema::SchemaDelta> collect(delta_, &s.delta);
  changed_out_.clear();
  changed_in_.clear();
  auto staged = std::visit(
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
                auto present = s_.storage->node_exists(w, end);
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
            return stage_delete_node(w, o.node_id, clocks_.next_timestamp.load(), changes);
          },
          [&](const WriteOp::DeleteEdge& o) { return stage_delete_edge(w, o.edge_id, o.timestamp); },
          [&](const WriteOp::IndexProperty& o) { return s_.storage->add_to_property_index(w, o.property, o.value, o.node_id); },
          [&](const WriteOp::UnindexProperty& o) {
            return s_.storage->remove_from_property_index(w, o.property, o.value, o.node_id);
          },
      },
      op.op);
  if (!staged) return staged;
  return stage_changed_lists(w);
}

DbResult<void> Apply::store_write_op(StagedWrite& s) {
  if (auto r = store(s.w, s.changes, s.delta, s.undo, s.clock, s.many_new_keys); !r) return r;
  if (s.clocks) {
    Clocks::raise(clocks_.persisted_timestamp, s.clocks->first);
    Clocks::raise(clocks_.persisted_tx_id, s.clocks->second);
  }
  // As for a commit: the staging raised graph_version before the batch
  // landed, so raise it again now that it has, leaving stale every result
  // stamped in between.
  if (s_.graph_version.load(std::memory_order_acquire) != s.version) {
    s_.graph_version.fetch_add(1, std::memory_order_release);
  }
  return {};
}

CommitGroup::Finish Apply::stage_write_ahead(const WriteOp& op) {
  auto s = std::make_unique<StagedWrite>(*s_.storage);
  s->staged = stage_write_op(op, *s);
  if (s->staged) {
    // As a run of commits does, the write's batch carries the clocks (its
    // log records drew both), so the persist after it has nothing to write;
    // when they cannot be staged, that persist writes them as before.
    auto ts = s_.storage->stage_counter_max(s->w, storage::Storage::Counter::NextTimestamp, clocks_.next_timestamp.load());
    auto tx = ts ? s_.storage->stage_counter_max(s->w, storage::Storage::Counter::NextTxId, clocks_.next_tx_id.load()) : ts;
    if (ts && tx) s->clocks.emplace(*ts, *tx);
  }
  // A write that failed to stage has had its memory changes taken back.
  return [state = &s_, clocks = &clocks_, hooks = &hooks_, s = std::move(s)](bool durable) -> DbResult<void> {
    Apply apply(*state, *clocks, *hooks);
    if (!durable) {
      apply.take_back(s->undo);
      return {};
    }
    if (!s->staged) return s->staged;
    return apply.store_write_op(*s);
  };
}

DbResult<void> Apply::store(storage::WriteSet& w, const IndexChanges& changes, const schema::SchemaDelta& delta,
                            InMemoryUndo& undo, std::optional<uint64_t> clock, bool as_load) {
  // Counts stored by a checkpoint, and a clean close's marker, go with the
  // first batch after them, in it.
  const bool drops_stored_counts = s_.record_counts.stored && !w.empty();
  if (drops_stored_counts) {
    if (auto r = s_.storage->stage_removal_of_close_state(w); !r) return r;
  }
  // The stored edge tally moves with the edge records, in their batch.
  graph::EdgeTallyKey tally = s_.edge_tally;
  if (!w.empty()) {
    auto staged = stage_edge_tally(s_, delta, w);
    if (!staged) {
      take_back(undo);
      return std::unexpected(std::move(staged.error()));
    }
    tally = *staged;
  }
  const storage::WriteSet::RecordDelta records = w.record_delta;
  const auto ticket = s_.schema_cache->before_store();
  auto stored = as_load ? w.apply_as_load() : w.apply();
  s_.schema_cache->after_store(ticket, stored ? &delta : nullptr);
  if (!stored) {
    // The batch, key included, may have landed or not.
    if (tally != s_.edge_tally) s_.edge_tally = graph::EdgeTallyKey::kUnknown;
    take_back(undo);
    return stored;
  }
  s_.edge_tally = tally;
  if (drops_stored_counts) s_.record_counts.stored = false;
  count_records(s_.record_counts, records);
  if (clock) (void)s_.storage->raise_clock_past(*clock);
  return update_indexes(s_, changes);
}

DbResult<void> update_indexes(graph::GraphState& state, const IndexChanges& changes) {
  if (!state.index_manager || changes.empty()) return {};
  // The whole batch at once: a full-text index commits once for it.
  std::vector<index::IndexManager::NodeChange> batch;
  batch.reserve(changes.size());
  for (const auto& [old, now] : changes) batch.push_back({old ? &*old : nullptr, now});
  return state.index_manager->update_nodes(batch);
}

DbResult<void> Apply::stage_run(std::span<const LoggedCommit> commits, StagedRun& run) {
  SetFor<schema::SchemaDelta> collect(delta_, &run.delta);
  SetFor<InMemoryUndo> journaled(journal_, &run.undo);
  auto staged = without_throwing([&] { return stage_run_steps(commits, run); });
  if (!staged) take_back(run.undo);
  return staged;
}

DbResult<void> Apply::stage_run_steps(std::span<const LoggedCommit> commits, StagedRun& run) {
  changed_out_.clear();
  changed_in_.clear();
  // What the run's node commits and edge puts read, read ahead in key order.
  {
    std::vector<Uuid> nodes;
    std::vector<Uuid> ends;
    for (const LoggedCommit& c : commits) {
      for (const Node& n : c.writes->nodes) nodes.push_back(n.id);
      for (const Edge& e : c.writes->edges) {
        ends.push_back(e.source);
        ends.push_back(e.target);
      }
    }
    // A read that fails here fails again, and is reported, where the
    // commit that needs it makes it.
    if (!nodes.empty() || !ends.empty()) (void)s_.storage->preload_node_commits(run.w, nodes, ends);
  }
  for (run.failed = 0; run.failed < commits.size(); ++run.failed) {
    auto staged = stage_commit(run.w, *commits[run.failed].writes, commits[run.failed].commit_ts, run.changes);
    if (!staged) return std::unexpected(std::move(staged.error()));
    run.structural += *staged ? 1 : 0;
  }
  run.failed = 0;
  if (auto r = stage_changed_lists(run.w); !r) return r;
  // The clocks go into the same batch: the stored next timestamp is never
  // behind the records it holds, and persist_clocks has nothing left to
  // write unless the clocks move on meanwhile.
  const uint64_t last = commits.back().commit_ts;
  auto ts = s_.storage->stage_counter_max(run.w, storage::Storage::Counter::NextTimestamp,
                                        std::max(clocks_.next_timestamp.load(), last == UINT64_MAX ? last : last + 1));
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto tx = s_.storage->stage_counter_max(run.w, storage::Storage::Counter::NextTxId, clocks_.next_tx_id.load());
  if (!tx) return std::unexpected(std::move(tx.error()));
  run.timestamp = *ts;
  run.tx_id = *tx;
  return {};
}

DbResult<void> Apply::store_run(StagedRun& run) {
  if (auto r = store(run.w, run.changes, run.delta, run.undo, std::nullopt); !r) return r;
  Clocks::raise(clocks_.persisted_timestamp, run.timestamp);
  Clocks::raise(clocks_.persisted_tx_id, run.tx_id);
  // The staging steps raised graph_version before the batch landed; a reader
  // that loaded the raised value and then read the store as it was would
  // stamp a stale result with it. Raising it again once the batch is stored
  // leaves every result computed before this point stale.
  if (run.structural > 0) s_.graph_version.fetch_add(run.structural, std::memory_order_release);
  return {};
}

void Apply::take_back(InMemoryUndo& undo) {
  if (undo.empty()) return;
  undo.undo(s_.labels, s_.node_commit_timestamps);
  // Whatever was computed from the staged state is stale now.
  s_.graph_version.fetch_add(1, std::memory_order_release);
}

DbResult<bool> Apply::stage_commit(storage::WriteSet& w, const CommitWrites& c, uint64_t t,
                                   IndexChanges& changes) {
  // Edge deletions first: deleting a node removes its edges, so an edge the
  // commit deletes by name must be closed before. A deletion whose target is
  // already gone (a concurrent writer removed it) has nothing left to do.
  for (const auto& [id, _] : c.deleted_edges) {
    auto present = s_.storage->edge_exists(w, id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) {
      ZLOG(Debug, kApplyTarget, "Edge {} already deleted", id.to_string());
      continue;
    }
    if (auto r = stage_delete_edge(w, id, t); !r) return std::unexpected(std::move(r.error()));
  }
  for (const auto& [id, _] : c.deleted_nodes) {
    auto present = s_.storage->node_exists(w, id);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) {
      if (auto r = stage_delete_node(w, id, t, changes); !r) return std::unexpected(std::move(r.error()));
    } else {
      ZLOG(Debug, kApplyTarget, "Node {} already deleted", id.to_string());
    }
    record_commit_timestamp(id, t);
  }
  // The record each written node replaces, for its index entries.
  std::vector<std::optional<Node>> replaced;
  bool creates_node = false;
  for (const Node& n : c.nodes) {
    auto old = s_.storage->find_node(w, n.id);
    if (!old) return std::unexpected(std::move(old.error()));
    // A node's versions continue its history, also across a deletion: a
    // re-created id gets the next number instead of overwriting version 1.
    if (auto r = s_.storage->commit_next_node_version(w, n, t); !r) return std::unexpected(std::move(r.error()));
    // commit_next_node_version has staged "node:{id}" already; whether the node
    // is new comes from the lookup before it.
    creates_node |= !old->has_value();
    if (!old->has_value()) ++w.record_delta.nodes;
    if (auto r = stage_node_entries(n, old->has_value()); !r) return std::unexpected(std::move(r.error()));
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

DbResult<void> Apply::stage_node_record(storage::WriteSet& w, const Node& node, bool existed,
                                        const storage::PreparedNodePuts* prepared, size_t at) {
  if (auto r = prepared ? prepared->put_record(*s_.storage, w, node, at) : s_.storage->put_node(w, node); !r) {
    return r;
  }
  return stage_node_entries(node, existed);
}

DbResult<void> Apply::stage_node_entries(const Node& node, bool existed) {
  add_label(node.label, node.id, node.kind == NodeKind::Class);
  bool out_created = false;
  bool in_created = false;
  {
    std::unique_lock out_lock(s_.outgoing_adjacency.mu);
    std::unique_lock in_lock(s_.incoming_adjacency.mu);
    out_created = ensure_list(s_.outgoing_adjacency, node.id);
    in_created = ensure_list(s_.incoming_adjacency, node.id);
  }
  // A node's lists change only with its edges. Rewriting a node whose list
  // the map holds already leaves that list as it is, and so its stored bytes
  // (or its unstored mark): only a new node's lists, or lists the map did
  // not hold, are staged.
  if (!existed || out_created) mark_changed(true, node.id);
  if (!existed || in_created) mark_changed(false, node.id);
  record_commit_timestamp(node.id, clocks_.next_timestamp.load());
  if (!existed) s_.graph_version.fetch_add(1);
  return {};
}

DbResult<void> Apply::stage_property_index(storage::WriteSet& w, const Node* old, const Node& node,
                                           const storage::PreparedNodePuts* prepared, size_t at) {
  // The replaced record's entries go first: a new value may share its key
  // text with an old one ("42" and 42), and then its entry must stay.
  if (old != nullptr) {
    for (const auto& [name, value] : old->properties) {
      auto now = node.properties.find(name);
      if (now != node.properties.end() && now->second == value) continue;
      if (auto r = s_.storage->remove_from_property_index(w, name, value, node.id); !r) return r;
    }
  }
  // A value the replaced record held alike (same kind, same value) kept its
  // entry above, so its list holds the node already: not staged again.
  if (prepared != nullptr) return prepared->add_to_property_index(*s_.storage, w, node, at, old);
  for (const auto& [name, value] : node.properties) {
    if (storage::PreparedNodePuts::held_alike(old, name, value)) continue;
    if (auto r = s_.storage->add_to_property_index(w, name, value, node.id); !r) return r;
  }
  return {};
}

DbResult<void> Apply::stage_put_nodes(storage::WriteSet& w, const WriteOp::PutNodes& group, IndexChanges& changes) {
  std::optional<storage::PreparedNodePuts> here;
  const storage::PreparedNodePuts* prepared = group.prepared.get();
  if (prepared == nullptr || !prepared->fits(group.nodes)) prepared = &here.emplace(group.nodes);
  if (auto r = prepared->preload(w); !r) return r;
  for (size_t i = 0; i < group.nodes.size(); ++i) {
    if (auto r = stage_put_node(w, group.nodes[i], false, changes, prepared, i); !r) return r;
  }
  return {};
}

DbResult<void> Apply::stage_put_node(storage::WriteSet& w, const Node& node, bool skip_indexing,
                                     IndexChanges& changes, const storage::PreparedNodePuts* prepared,
                                     size_t at) {
  auto old = s_.storage->find_node(w, node.id);
  bool existed = true;
  if (old) {
    existed = old->has_value();
  } else if (old.error().kind() == DbError::Kind::Serialization) {
    old = std::optional<Node>{};  // an undecodable record is replaced as it is
    if (delta_) delta_->mark_inexact();
  } else {
    return std::unexpected(std::move(old.error()));
  }
  if (auto r = stage_node_record(w, node, existed, prepared, at); !r) return r;
  if (!existed) ++w.record_delta.nodes;
  if (*old && (*old)->label != node.label) remove_label((*old)->label, node.id);
  if (*old) record_removed(**old);
  record_added(node);
  if (!skip_indexing) {
    if (auto r = stage_property_index(w, *old ? &**old : nullptr, node, prepared, at); !r) return r;
    changes.emplace_back(std::move(*old), &node);
  }
  return {};
}

DbResult<void> Apply::stage_put_edge(storage::WriteSet& w, const Edge& edge, uint64_t t) {
  if (hooks_.before_edge_staged) hooks_.before_edge_staged();
  for (const Uuid& end : {edge.source, edge.target}) {
    auto present = s_.storage->node_exists(w, end);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return std::unexpected(DbError::node_not_found(end.to_string()));
  }
  // A put of an id already stored rewrites its record: no new edge. One
  // read tells both whether it is stored and what it held.
  auto lookup = s_.storage->look_up_edge(w, edge.id);
  if (!lookup) return std::unexpected(std::move(lookup.error()));
  const bool existed = lookup->present;
  // A re-put that moves an end leaves the edge in its old end's list, where
  // its ends are no longer what the record says.
  std::optional<Edge> moved;
  // The record replaced has the same ends and type: both ends list the edge
  // with the entry words this put would give them (a word is the far end's
  // number and the type's), so the lists stay as they are.
  bool listed_alike = false;
  if (existed) {
    // A re-put edge replaces its record: the summary drops what it held.
    auto& old = lookup->edge;
    if (!old) {
      if (delta_) delta_->mark_inexact();
    } else if (*old) {
      if (delta_) record_removed(**old);
      if ((*old)->source != edge.source || (*old)->target != edge.target) moved = std::move(**old);
      else listed_alike = (*old)->edge_type == edge.edge_type;
    }
  }
  if (auto r = s_.storage->put_edge_with_next_version(w, edge, t); !r) return r;
  if (!existed) ++w.record_delta.edges;
  record_added(edge);
  bool out_grew = false;
  bool in_grew = false;
  if (!listed_alike) {
    const uint64_t out_ends = s_.adjacency_names->ends_of(edge, true);
    const uint64_t in_ends = s_.adjacency_names->ends_of(edge, false);
    std::unique_lock out_lock(s_.outgoing_adjacency.mu);
    std::unique_lock in_lock(s_.incoming_adjacency.mu);
    out_grew = append_entry(s_.outgoing_adjacency, edge.source, {edge.id, out_ends}, existed);
    in_grew = append_entry(s_.incoming_adjacency, edge.target, {edge.id, in_ends}, existed);
    if (moved && moved->source != edge.source) {
      set_entry_ends(s_.outgoing_adjacency, moved->source, edge.id, AdjacencyEntry::kUnlearnable);
    }
    if (moved && moved->target != edge.target) {
      set_entry_ends(s_.incoming_adjacency, moved->target, edge.id, AdjacencyEntry::kUnlearnable);
    }
  }
  // The stored lists hold edge ids only: an edge its ends list already (a
  // re-put, its properties rewritten) leaves both as they are, however
  // long, and only a list that gained the edge is staged.
  if (out_grew) mark_changed(true, edge.source);
  if (in_grew) mark_changed(false, edge.target);
  record_commit_timestamp(edge.source, t);
  record_commit_timestamp(edge.target, t);
  s_.graph_version.fetch_add(1);
  return {};
}

void Apply::change_adjacency(const std::function<void()>& change, const Uuid& source, const Uuid& target) {
  {
    std::unique_lock out_lock(s_.outgoing_adjacency.mu);
    std::unique_lock in_lock(s_.incoming_adjacency.mu);
    change();
  }
  mark_changed(true, source);
  mark_changed(false, target);
}

void Apply::mark_changed(bool outgoing, const Uuid& node) { (outgoing ? changed_out_ : changed_in_).insert(node); }

DbResult<void> Apply::stage_list_now(storage::WriteSet& w, bool outgoing, const Uuid& node) {
  std::unordered_set<Uuid>& changed = outgoing ? changed_out_ : changed_in_;
  auto marked = changed.find(node);
  if (marked == changed.end()) return {};
  changed.erase(marked);
  AdjacencyLock& side = outgoing ? s_.outgoing_adjacency : s_.incoming_adjacency;
  std::vector<Uuid> ids;
  {
    std::shared_lock lock(side.mu);
    // A list absent from the map is staged empty.
    if (auto it = side.map.find(node); it != side.map.end()) ids = storage::edge_ids(it->second);
  }
  return outgoing ? s_.storage->put_out_adjacency(w, node, ids) : s_.storage->put_in_adjacency(w, node, ids);
}

DbResult<void> Apply::stage_changed_lists(storage::WriteSet& w) {
  // A hub's delete marks a list of each of its neighbours: the marked
  // lists are taken out whole and read a chunk at a time under one shared
  // lock, the next lists' places fetched while one is copied
  // (AdjacencyMap::visit_lists), then staged.
  constexpr size_t kChunk = 512;
  std::vector<Uuid> ids;
  std::vector<size_t> ends;
  for (bool outgoing : {true, false}) {
    std::unordered_set<Uuid>& changed = outgoing ? changed_out_ : changed_in_;
    if (changed.empty()) continue;
    std::vector<Uuid> nodes(changed.begin(), changed.end());
    changed.clear();
    AdjacencyLock& side = outgoing ? s_.outgoing_adjacency : s_.incoming_adjacency;
    for (size_t from = 0; from < nodes.size(); from += kChunk) {
      const std::span<const Uuid> chunk(nodes.data() + from, std::min(kChunk, nodes.size() - from));
      ids.clear();
      ends.clear();
      {
        std::shared_lock lock(side.mu);
        // A list absent from the map is staged empty.
        side.map.visit_lists(chunk, [&](size_t, const AdjacencyList* list) {
          if (list != nullptr) {
            for (const AdjacencyEntry& e : *list) ids.push_back(e.edge);
          }
          ends.push_back(ids.size());
        });
      }
      for (size_t i = 0; i < chunk.size(); ++i) {
        const size_t first = i == 0 ? 0 : ends[i - 1];
        const std::span<const Uuid> list(ids.data() + first, ends[i] - first);
        auto r = s_.storage->put_adjacency(w, outgoing, chunk[i], list);
        if (!r) {
          // What is not staged yet stays marked.
          for (size_t k = from + i; k < nodes.size(); ++k) changed.insert(nodes[k]);
          return r;
        }
      }
    }
  }
  return {};
}

DbResult<void> Apply::stage_edge_removal(storage::WriteSet& w, const Uuid& id) {
  // A self-loop is listed on both sides of its node: its second removal
  // finds the record gone and counts nothing.
  auto present = s_.storage->edge_exists(w, id);
  if (!present) return std::unexpected(std::move(present.error()));
  return stage_edge_removal(w, id, *present);
}

DbResult<void> Apply::stage_edge_removal(storage::WriteSet& w, const Uuid& id, bool present) {
  if (auto r = s_.storage->delete_edge(w, id); !r) return r;
  if (present) --w.record_delta.edges;
  return {};
}

void count_records(graph::RecordCounts& counts, const storage::WriteSet::RecordDelta& delta) {
  if (!counts.exact.load(std::memory_order_relaxed)) return;
  if (delta.nodes != 0) counts.nodes.fetch_add(static_cast<uint64_t>(delta.nodes));
  if (delta.edges != 0) counts.edges.fetch_add(static_cast<uint64_t>(delta.edges));
}

void Apply::drop_from_list(AdjacencyLock& adjacency, const Uuid& node, const Uuid& edge) {
  {
    std::unique_lock lock(adjacency.mu);
    if (auto it = adjacency.map.find(node); it != adjacency.map.end()) drop_edge_id(adjacency, node, it->second, edge);
  }
  mark_changed(&adjacency == &s_.outgoing_adjacency, node);
}

std::vector<Uuid> Apply::listed_edge_ids(const AdjacencyLock& adjacency, const Uuid& node) {
  std::shared_lock lock(adjacency.mu);
  if (auto it = adjacency.map.find(node); it != adjacency.map.end()) return storage::edge_ids(it->second);
  return {};
}

DbResult<void> Apply::stage_delete_node(storage::WriteSet& w, const Uuid& id, uint64_t close_at,
                                        IndexChanges& changes) {
  auto node = s_.storage->find_node(w, id);
  if (!node) return std::unexpected(std::move(node.error()));
  if (!*node) return std::unexpected(DbError::node_not_found(id.to_string()));
  for (const auto& [name, value] : (*node)->properties) {
    if (auto r = s_.storage->remove_from_property_index(w, name, value, id); !r) return r;
  }
  // Both lists' ids are taken before any edge goes, and sorted: each edge
  // record and current version is then read, closed and removed in id
  // order through one sweep, so that a node with many edges reads each leaf
  // of those trees once (not one descent per edge) and holds its ids, never
  // all its records at once. The order changes nothing stored: every edge
  // is removed alike and the batch is applied in key order. The edges'
  // versions close with the node, so reads as of a later time see neither.
  std::vector<Uuid> outgoing = listed_edge_ids(s_.outgoing_adjacency, id);
  std::vector<Uuid> incoming = listed_edge_ids(s_.incoming_adjacency, id);
  std::sort(outgoing.begin(), outgoing.end());
  std::sort(incoming.begin(), incoming.end());
  auto sweep = s_.storage->edge_sweep(w);
  if (!sweep) return std::unexpected(std::move(sweep.error()));
  // An edge on both lists (a self-loop) is gone from the store when the
  // incoming round meets it: that round takes its record as the outgoing
  // round read it.
  std::unordered_map<Uuid, Edge> on_both_lists;
  const auto read_listed = [&](const Uuid& edge_id) -> std::optional<Edge> {
    auto edge = sweep->find_edge(edge_id);
    if (edge && *edge) return std::move(**edge);
    if (!edge) {
      ZLOG(Warn, kApplyTarget, "Edge {} of node {} left out: {}", edge_id.to_string(), id.to_string(),
           edge.error().display());
    }
    return std::nullopt;
  };
  for (const Uuid& edge_id : outgoing) {
    std::optional<Edge> e = read_listed(edge_id);
    if (!e) continue;
    record_removed(*e);
    if (auto r = sweep->close_edge_version(e->id, close_at); !r) return std::unexpected(std::move(r.error()));
    // Just read through `w`: the record is there.
    if (auto r = stage_edge_removal(w, e->id, true); !r) return r;
    drop_from_list(s_.incoming_adjacency, e->target, e->id);
    if (std::binary_search(incoming.begin(), incoming.end(), edge_id)) {
      on_both_lists.insert_or_assign(edge_id, std::move(*e));
    }
  }
  for (const Uuid& edge_id : incoming) {
    // An edge met on the outgoing list has its record gone already: only
    // this side's list still names it.
    auto both = on_both_lists.extract(edge_id);
    const bool read_here = both.empty();
    std::optional<Edge> e = read_here ? read_listed(edge_id) : std::move(both.mapped());
    if (!e) continue;
    if (e->source != id) record_removed(*e);  // a self-loop went with the outgoing ones
    if (auto r = sweep->close_edge_version(e->id, close_at); !r) return std::unexpected(std::move(r.error()));
    if (auto r = read_here ? stage_edge_removal(w, e->id, true) : stage_edge_removal(w, e->id); !r) return r;
    drop_from_list(s_.outgoing_adjacency, e->source, e->id);
  }
  // Close the node's current version before its record goes, so reads as of
  // a later time no longer find it alive.
  if (auto r = s_.storage->close_node_version(w, id, close_at); !r) return std::unexpected(std::move(r.error()));
  auto removed = s_.storage->remove_node(w, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (*removed) --w.record_delta.nodes;
  remove_label((*node)->label, id);
  record_removed(**node);
  record_commit_timestamp(id, clocks_.next_timestamp.load());
  // The node's own lists stay stored as they were last staged: one changed
  // in this batch (a self-loop dropped from it) is staged before it goes.
  if (auto r = stage_list_now(w, true, id); !r) return r;
  if (auto r = stage_list_now(w, false, id); !r) return r;
  {
    std::unique_lock out_lock(s_.outgoing_adjacency.mu);
    std::unique_lock in_lock(s_.incoming_adjacency.mu);
    erase_list(s_.outgoing_adjacency, id);
    erase_list(s_.incoming_adjacency, id);
    s_.graph_version.fetch_add(1);
  }
  changes.emplace_back(std::move(*node), nullptr);
  return {};
}

DbResult<void> Apply::stage_delete_edge(storage::WriteSet& w, const Uuid& id, uint64_t t) {
  auto edge = s_.storage->find_edge(w, id);
  if (!edge) return std::unexpected(std::move(edge.error()));
  if (!*edge) return std::unexpected(DbError::edge_not_found(id.to_string()));
  const Uuid source = (*edge)->source;
  const Uuid target = (*edge)->target;
  record_removed(**edge);
  auto closed = s_.storage->close_edge_version(w, id, t);
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (!*closed) ZLOG(Debug, kApplyTarget, "mark_edge_deleted: no MVCC record for edge {} (legacy)", id.to_string());
  if (auto r = s_.storage->delete_edge(w, id); !r) return r;
  --w.record_delta.edges;  // found just above
  change_adjacency([&] {
        if (auto it = s_.outgoing_adjacency.map.find(source); it != s_.outgoing_adjacency.map.end()) {
          drop_edge_id(s_.outgoing_adjacency, source, it->second, id);
        }
        if (auto it = s_.incoming_adjacency.map.find(target); it != s_.incoming_adjacency.map.end()) {
          drop_edge_id(s_.incoming_adjacency, target, it->second, id);
        }
      }, source, target);
  record_commit_timestamp(source, t);
  record_commit_timestamp(target, t);
  s_.graph_version.fetch_add(1);
  ZLOG(Debug, kApplyTarget, "Deleted edge {} ({} -> {})", id.to_string(), source.to_string(), target.to_string());
  return {};
}

void Apply::record_commit_timestamp(const Uuid& id, uint64_t t) {
  std::unique_lock lock(s_.node_commit_timestamps.mu);
  auto [it, inserted] = s_.node_commit_timestamps.map.try_emplace(id, t);
  if (journal_ != nullptr) journal_->timestamp_set(id, inserted ? std::nullopt : std::optional(it->second));
  it->second = t;
}

void Apply::add_label(const std::string& label, const Uuid& id, bool class_node) {
  if (s_.labels.add(label, id, class_node) && journal_ != nullptr) journal_->label_added(label, id);
}

void Apply::remove_label(const std::string& label, const Uuid& id) {
  if (s_.labels.remove(label, id) && journal_ != nullptr) journal_->label_removed(label, id);
}

AdjacencyList& Apply::adjacency_list(AdjacencyLock& side, const Uuid& node) {
  auto [it, created] = side.map.try_emplace(node);
  if (created && journal_ != nullptr) journal_->list_created(side, node);
  return it->second;
}

bool Apply::ensure_list(AdjacencyLock& side, const Uuid& node) {
  if (side.map.contains(node)) return false;
  adjacency_list(side, node);
  return true;
}

bool Apply::append_entry(AdjacencyLock& side, const Uuid& node, const AdjacencyEntry& entry, bool listed_before) {
  AdjacencyList& list = adjacency_list(side, node);
  bool listed = false;
  for (size_t i = 0; listed_before && i < list.size(); ++i) {
    if (list[i].edge != entry.edge) continue;
    listed = true;
    if (list[i].ends == entry.ends) continue;
    if (journal_ != nullptr) journal_->ends_set(side, node, i, list[i]);
    list[i].ends = entry.ends;
  }
  if (listed) return false;
  list.push_back(entry);
  if (journal_ != nullptr) journal_->edge_appended(side, node, entry.edge);
  return true;
}

void Apply::set_entry_ends(AdjacencyLock& side, const Uuid& node, const Uuid& edge, uint64_t ends) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  AdjacencyList& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].edge != edge || list[i].ends == ends) continue;
    if (journal_ != nullptr) journal_->ends_set(side, node, i, list[i]);
    list[i].ends = ends;
  }
}

void Apply::drop_edge_id(AdjacencyLock& side, const Uuid& node, AdjacencyList& list, const Uuid& edge) {
  // From the back, so that undoing the removals in reverse puts each back
  // where it was.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].edge != edge) continue;
    const AdjacencyEntry removed = list[i];
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (journal_ != nullptr) journal_->edge_removed(side, node, removed, i);
  }
}

void Apply::erase_list(AdjacencyLock& side, const Uuid& node) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  if (journal_ != nullptr) journal_->list_erased(side, node, std::move(it->second));
  side.map.erase(it);
}

}  // namespace zudizid::commit
