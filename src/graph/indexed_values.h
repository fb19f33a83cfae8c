// The values that value indexes over (label, property) pairs hold, read
// from the stored records for an index rebuild at open: one walk of every
// current node record, without building a node.
//
//   auto entries = graph::indexed_values(*storage, wanted);  // one list per pair
//
// Contract: the result of index::RecordSource::indexed_values over
// Storage::scan_current_nodes, entry for entry. Each record is walked as a
// full decode walks it (visit_node_msgpack), so the walk fails where that
// scan fails, with the first record in key order that does not decode. The
// records are read in key ranges in parallel (storage::parallel_visit); the
// ranges' entries joined in order give the key order. It logs the full
// scan's debug line with the number of records read.
#pragma once

#include <span>
#include <vector>

#include "index/record_source.h"
#include "storage/storage.h"

namespace zudizid::graph {

DbResult<std::vector<index::RecordSource::ValueEntries>> indexed_values(
    const storage::Storage& storage, std::span<const index::RecordSource::LabelProperty> wanted);

}  // namespace zudizid::graph
