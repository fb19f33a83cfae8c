// Closing a database from its last user-facing owner: the in-memory
// adjacency goes to the store, the write-ahead log is let finish its append
// in progress, and the key-value engine is flushed. Other clones of the
// handle (transactions, bulk loaders) stay usable afterwards. Last, the
// write-ahead log is checkpointed (graph/checkpoint.h), so that the next
// open replays nothing.
#pragma once

#include <memory>

#include "graph/graph.h"

namespace zudizid::graph {

// Runs the close steps; the caller releases its handle afterwards, also
// after a failure, and the graph's directory can be opened again once every
// handle is gone.
//
// A failure is a message that first says what was not done and where the
// acknowledged commits are, then what to do ("open the graph again once
// space is freed" on a full disk, "... once the cause is mended" otherwise),
// and ends with the failing step's own text unchanged, for example:
//   close: the store was not flushed; the write-ahead log holds every
//   acknowledged commit the store may lack: open the graph again once space
//   is freed, and the open applies every logged commit: Storage flush
//   failed: <engine error>
// The first clause names the step: "the store was not flushed" (with the
// adjacency lists or the clocks named when storing them failed), "the
// write-ahead log was not checkpointed" (the store was flushed), "the
// clean-close lists were not stored" (the store was flushed, the log
// checkpointed).
DbResult<void> close_graph(Graph& graph);

}  // namespace zudizid::graph
