// Upkeep of a graph's record counts (state/record_counts.h): bringing
// them back to exact from the stored keys, and the copy of them a checkpoint
// stores as "meta:" keys.
//
// Every function but make_record_counts_exact is called with the graph's
// storage_write_lock held, as every change of the counts is.
#pragma once

#include "storage/db_error.h"

namespace zudizid::graph {

struct GraphState;

// Counts the stored node and edge keys into the counters, which are then
// exact.
DbResult<void> recount_records_locked(GraphState& state);

// Stores the counts as "meta:" keys beside the clocks (a checkpoint, before
// its flush), counting the stored keys first when they are not exact.
DbResult<void> store_record_counts(GraphState& state);

// For a write whose batch cannot remove the stored counts (and a clean
// close's marker) itself: removes them and makes that durable first.
DbResult<void> drop_stored_record_counts(GraphState& state);

// The counts are not known for the store as it is now (a failed bulk flush,
// or a node flush while the label map is not loaded).
void forget_record_counts(GraphState& state);

// For readers, without the lock: recounts under storage_write_lock when the
// counts are not exact, so no batch lands between the two counts and the
// counters taking them.
DbResult<void> make_record_counts_exact(GraphState& state);

}  // namespace zudizid::graph
