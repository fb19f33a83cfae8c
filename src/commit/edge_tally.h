// "meta:edge_tally": the edge side of the schema summary (records per edge
// type and, per type, per property name), stored so that an open after a
// crash knows the edge count and the edge side of the summary without
// reading every edge record (graph/open.cc, under the mark of current lists).
//
// Invariant: while the key holds a tally that reads back, that tally counts
// the stored edge records exactly. Every write that moves the edge records
// keeps it so:
//   - A batch of the apply step (a live or replayed commit, a single write)
//     stages the key in the same Kelm batch as its records
//     (stage_edge_tally): the summary's edge side as it will be once the
//     batch is stored, or, when that is not known (the summary awaits a
//     recount, the batch's changes are not exact), the key's removal. A
//     batch is atomic across a crash, so whatever prefix of batches a crash
//     keeps, the key agrees with the records kept.
//   - A bulk edge flush, whose load batch carries no other key, removes the
//     key durably before it (with the mark of current lists,
//     graph/lists_current.h); the key comes back with the mark.
// A batch that moves no edge leaves the key as it is, but writes it when the
// store lacks a current copy and the summary is known (after a recount, or
// on a database older than the key).
//
// Every function is called with the graph's storage_write_lock held.
#pragma once

#include "state/graph_state.h"
#include "schema/schema_tally.h"
#include "storage/db_error.h"
#include "storage/write_set.h"

namespace zudizid::commit {

// Stages into `w` (a batch with at least one write) what storing it does
// to the key, given the batch's schema changes; returns what the key holds
// once `w` is stored.
DbResult<graph::EdgeTallyKey> stage_edge_tally(graph::GraphState& state, const schema::SchemaDelta& delta,
                                               storage::WriteSet& w);

// Stages the summary's edge side into `w` when the store lacks a current
// copy and the summary describes the store as it is (with the mark of
// current lists); returns what the key holds once `w` is stored.
DbResult<graph::EdgeTallyKey> stage_current_edge_tally(graph::GraphState& state, storage::WriteSet& w);

// Stages the key's removal when something may be stored there.
DbResult<graph::EdgeTallyKey> stage_edge_tally_removal(graph::GraphState& state, storage::WriteSet& w);

}  // namespace zudizid::commit
