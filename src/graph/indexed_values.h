// The values that value indexes over (label, property) pairs hold, read
// from the stored records without building a node: for an index rebuild at
// open, one walk of every current node record; for a new index, and for a
// keyed lookup without one, a read of its label's records.
//
//   auto entries = graph::indexed_values(*storage, wanted);  // one list per pair
//
// Contract: the result of index::RecordSource::indexed_values over
// Storage::scan_current_nodes, entry for entry. Each record is walked as a
// full decode walks it (storage::NodeRecord::visit), so the walk fails where that
// scan fails, with the first record in key order that does not decode. The
// records are read a leaf at a time in key ranges in parallel
// (storage::parallel_visit_node_record_runs); the ranges' entries joined in
// order give the key order. The leaves it reads leave the store's cache
// again as it moves on: it reads each once, at an open. It logs the full
// scan's debug line with the number of records read.
#pragma once

#include <span>
#include <vector>

#include "graph/node_count.h"
#include "index/record_source.h"
#include "storage/storage.h"

namespace zudizid::graph {

// With `seen`, the same walk also tells it every record it walks, as
// walk_current_nodes_with_names tells them (concurrently for different
// ranges, in key order within one): one walk serves the value indexes and
// whatever else an open learns of the records (graph/node_walk.h).
DbResult<std::vector<index::RecordSource::ValueEntries>> indexed_values(
    const storage::Storage& storage, std::span<const index::RecordSource::LabelProperty> wanted,
    const NamedNodeSeen* seen = nullptr);

// What a value index over `pair` is filled with when it is created, from
// the records of `ids` (the label map's ids of pair.label, ascending),
// without building a node. Contract: index::RecordSource::label_values
// over the nodes an ordered read of those ids gives (the label read of
// Graph::nodes_with_label): an id without a record, or whose record now
// carries another label, is left out; each record is walked as a full
// decode walks it, so the read fails where that read fails, with the first
// id in order whose record does not decode. Runs of the ids are read in
// parallel, each in one ordered pass.
DbResult<index::RecordSource::LabelValues> label_values(const storage::Storage& storage, std::span<const Uuid> ids,
                                                        const index::RecordSource::LabelProperty& pair);

// The nodes of the same read whose property pair.property equals `value`
// (PropertyValue equality), decoded, in the ids' order: only a match is
// built. Contract: filtering the nodes of that read, with its errors.
DbResult<std::vector<Node>> nodes_with_value(const storage::Storage& storage, std::span<const Uuid> ids,
                                             const index::RecordSource::LabelProperty& pair, const PropertyValue& value);

}  // namespace zudizid::graph
