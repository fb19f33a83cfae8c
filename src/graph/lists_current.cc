/*
 * Decides whether the stored adjacency lists may be used as they are, and writes or removes the
 * mark that says so. Storing and dropping share two fields of the state, lists_mark_stored and
 * edge_tally, which tell what the store may hold. When a write fails they lean towards a key being
 * there, so that a later drop still removes it.
 */
#include "graph/lists_current.h"

#include <mutex>
#include <shared_mutex>

#include "commit/edge_tally.h"
#include "common/log.h"
#include "storage/lists_mark.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::graph {

bool lists_mark_agrees(const std::optional<std::expected<storage::ListsMark, std::string>>& stored, std::uint64_t log_end,
                       const storage::Storage& storage, bool warn) {
  if (!stored) {
    if (warn && storage.has_edges_tree()) {
      ZLOG(Warn, "zudizid::graph", "No mark that the stored adjacency lists are current: they are checked against the edges");
    }
    return false;
  }
  const auto& mark = *stored;
  if (!mark) {
    if (warn) {
      ZLOG(Warn, "zudizid::graph", "Mark of current adjacency lists ignored ({}): they are checked against the edges",
           mark.error());
    }
    return false;
  }
  // A mark at 500 is refused for a log of 300 bytes and accepted for one of 500 or 800.
  if (mark->log_position > log_end) {
    if (warn) {
      ZLOG(Warn, "zudizid::graph",
           "Mark of current adjacency lists ignored (it follows a log of {} bytes, this one ends at {}): they are "
           "checked against the edges",
           mark->log_position, log_end);
    }
    return false;
  }
  return true;
}

DbResult<void> store_lists_mark_locked(GraphState& state, std::uint64_t log_position) {
  bool current = false;
  {
    // Both locks are held together so that the two answers belong to the same moment; they are
    // released before the store is written.
    std::shared_lock out(state.outgoing_adjacency.mu);
    std::shared_lock in(state.incoming_adjacency.mu);
    current = state.outgoing_adjacency.stored_as_is() && state.incoming_adjacency.stored_as_is();
  }
  if (!current) return drop_lists_mark_locked(state);
  if (auto r = state.storage->flush(); !r) return r;
  storage::WriteSet w = state.storage->write_set();
  if (auto r = storage::stage_lists_mark(w, {log_position}); !r) return r;
  // The edge counts go with the mark when the store lacks them.
  auto tally = commit::stage_current_edge_tally(state, w);
  if (!tally) return std::unexpected(std::move(tally.error()));
  // Set before the write: a write that fails may have stored it anyway.
  state.lists_mark_stored = true;
  // Until the batch is applied, the stored tally may be the old or the new one. A failure below
  // leaves kUnknown, which keeps drop_lists_mark_locked from returning early.
  if (*tally != state.edge_tally) state.edge_tally = EdgeTallyKey::kUnknown;
  if (auto r = w.apply(); !r) return r;
  state.edge_tally = *tally;
  return state.storage->flush();
}

DbResult<void> drop_lists_mark_locked(GraphState& state) {
  if (!state.lists_mark_stored && state.edge_tally == EdgeTallyKey::kAbsent) return {};
  storage::WriteSet w = state.storage->write_set();
  if (state.lists_mark_stored) {
    if (auto r = storage::remove_lists_mark(w); !r) return r;
  }
  if (auto r = commit::stage_edge_tally_removal(state, w); !r) return std::unexpected(std::move(r.error()));
  if (auto r = w.apply(); !r) return r;
  if (auto r = state.storage->flush(); !r) return r;
  // Cleared only after the flush: a failure before this leaves both fields as they were, so the
  // next call stages the removal again.
  state.lists_mark_stored = false;
  state.edge_tally = EdgeTallyKey::kAbsent;
  return {};
}

}  // namespace zudizid::graph
