// Resuming writes after they stopped: the graph's one handle is dropped, as
// a crash would drop it, and its directory is opened again through the
// normal open, which recovers every logged commit from the files and the
// write-ahead log, with its indexes.
//
//   if (g.write_stop()) {
//     if (auto refused = reopen_refusal(g)) return *refused;  // g stays as it is
//     auto reopened = reopen_stopped(std::move(g));           // g is gone either way
//   }
//
// Why a reopen and not a resume in place: once writes stop, the store may
// hold changes its log never took (and lack ones the log holds); only a
// start from the files is known to give a state that matches the log.
//
// Rules:
// - The caller's handle must be the only one: no transaction, bulk loader,
//   cursor or other clone holds the state (reopen_refusal checks, waiting
//   briefly for clones on their way out of the applier thread). Nothing may
//   clone it between the check and reopen_stopped.
// - The store's directory stays locked from the old engine to the new one
//   (kelm::Db::reopening_config): no other process can open it in between.
// - The dropped engine writes nothing of what it held in memory: its log
//   stopped, and nothing of the graph's close runs (no adjacency flush, no
//   checkpoint, no clean-close marker); full-text indexes that were not
//   closed cleanly are refilled by the open.
// - An in-memory graph cannot be reopened (its files go with it).
#pragma once

#include <optional>

#include "graph/graph.h"
#include "storage/db_error.h"

namespace zudizid::graph {

// Why `graph`, whose writes stopped, cannot be reopened now, as the error
// every write then meets (the stop's own text with the reason and what to
// do); none when reopen_stopped may run. Refuses an in-memory graph, a
// graph another handle still holds (or the caller knows of one:
// `held_elsewhere`), and a disk that has no room for the
// open's replay (a probe reserves space the size of the write-ahead log
// and a few store segments, then gives it back).
std::optional<DbError> reopen_refusal(const Graph& graph, bool held_elsewhere = false);

// Drops `graph` (the only handle, reopen_refusal found none) and opens its
// directory again on the same engine configuration and apply hooks. On
// failure the graph is closed and the directory's lock released: the
// error, prefixed "Reopen after writes stopped failed: ", says so.
DbResult<Graph> reopen_stopped(Graph&& graph);

}  // namespace zudizid::graph
