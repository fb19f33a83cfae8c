// Whether the stored adjacency lists can be trusted after a crash: the mark
// "meta:lists_current" (storage/lists_mark.h) and the rules for writing it.
//
// The stored lists ("idx:out:{id}", "idx:in:{id}") are current when each
// holds exactly the ids, in the in-memory list's order, of the stored edge
// records whose end it is. Which writes keep them so:
//   - A commit, live or replayed at open, stages every list it changes in
//     the same Kelm batch as its edge records (commit/apply.cc): a batch is
//     atomic across a crash, so no commit makes the lists lag.
//   - A bulk load's node flush stores its nodes' lists in its batch.
//   - A bulk load's edge flush stores edge records alone; the lists follow
//     at store_lists, finish and close (Graph::flush_adjacency). In between
//     the stored lists lag the edges.
//   - The open's rebuild from the edges stores its lists in many batches
//     (store_rebuilt_adjacency); until the last one they lag.
// In memory, "no list lags" is both sides' AdjacencyLock::stored_as_is().
//
// The mark is written only while no list lags, after a flush of the store
// has made those lists durable, and it is removed, durably, before an edge
// flush or a rebuild stores anything. So whatever state a crash leaves, a
// mark there means the stored lists are those of the stored edges: an open
// that finds it loads them as a clean open does and replays the whole log
// through the apply step (the replay skips what the store holds and appends
// the rest to the lists as the live commits did, storing them with it).
// The log holds only what followed the last checkpoint, which rewrites the
// mark. The mark and the lists it vouches for are kept apart by flushes;
// the replay over them relies on a crash keeping the batches of the
// commits that followed the mark in order (a prefix of them, as the
// store's log is written), so that no list names an edge whose commit the
// store lost. An open that finds no mark, a damaged one, one of another version,
// or one whose log position lies beyond the end of the log (a log that is
// not the one the mark went with) rebuilds the lists from the edge records,
// with a warning, as before the mark existed.
//
// Memory tells whether a mark, valid or not, may be stored
// (GraphState::lists_mark_stored), so that only the first edge flush after
// a mark pays for its removal.
#pragma once

#include <cstdint>
#include <optional>

#include "state/graph_state.h"
#include "storage/db_error.h"
#include "storage/lists_mark.h"

namespace zudizid::graph {

// Whether `stored` (the mark as read_lists_mark reads it) says the
// stored lists are current for a log `log_end` bytes long. With `warn`,
// logs why not, unless no mark is there in a store without an edge tree (a
// new database).
bool lists_mark_agrees(const std::optional<std::expected<storage::ListsMark, std::string>>& stored, std::uint64_t log_end,
                       const storage::Storage& storage, bool warn);

// Writes the mark at `log_position` when neither side has a list that lags
// the store, with the stored edge tally when the store lacks a current one
// (commit/edge_tally.h), else removes any mark and tally; flushes the store
// before (the lists it vouches for) and after (the mark itself). The caller holds
// storage_write_lock; not while writes are stopped (the store may lack a
// logged commit whose lists memory holds).
DbResult<void> store_lists_mark_locked(GraphState& state, std::uint64_t log_position);

// Removes a mark and an edge tally that may be stored, durably, before a
// write that lets the lists (and, for a bulk edge flush, the counts) lag.
// The caller holds storage_write_lock.
DbResult<void> drop_lists_mark_locked(GraphState& state);

}  // namespace zudizid::graph
