// Reads of every current node record that need only each record's id,
// label and kind, or just the count: the records are read and their
// encoding walked, but no node is built and nothing else is kept.
//
//   auto n = graph::count_decodable_nodes(*graph.state().storage);
//   graph::walk_current_nodes(*graph.state().storage, [&](size_t range, const Uuid& id,
//                                                   std::string_view label, NodeKind kind) {...});
//
// Contract:
// - The records are the "node:{id}" records (version keys are not records),
//   the ones Storage::scan_current_nodes returns.
// - Each record is walked as a full decode walks it (storage::NodeRecord::visit), so
//   a record that would not decode fails the read with the error a full
//   scan returns, and the first such record in key order is the one
//   reported. A count from keys alone could not fail that way.
// - The records are read in kScanRanges key ranges in parallel
//   (storage::scan_node_records, storage/record_scans.h): `seen` runs concurrently for
//   different ranges, in key order within one, and the ranges in order give
//   the key order. Memory stays flat whatever the number of records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "storage/db_error.h"
#include "storage/storage.h"

namespace zudizid::graph {

class Graph;

using NodeSeen = std::function<void(size_t range, const Uuid& id, std::string_view label, NodeKind kind)>;

DbResult<void> walk_current_nodes(const storage::Storage& storage, const NodeSeen& seen);

// The same walk, with each record's property names in stored order (views
// of the record, valid for the call; a name stored twice is there twice).
// `names` is the range's own vector, reused from record to record.
using NamedNodeSeen = std::function<void(size_t range, const Uuid& id, std::string_view label, NodeKind kind,
                                         std::vector<std::string_view>& names)>;
DbResult<void> walk_current_nodes_with_names(const storage::Storage& storage, const NamedNodeSeen& seen);

// The number of records, logged at debug level as a full scan logs it.
DbResult<std::uint64_t> count_decodable_nodes(const storage::Storage& storage);

// count_decodable_nodes of the graph's store, with the same result and the
// same failure. While the graph's label map is loaded, every current record
// decodes: the map is loaded only by a walk that decoded every record
// (LabelMap::load) or from the lists a clean close stored of such a map
// (storage/label_lists.h), and each record written since came from the
// encoders of this process or of the one that closed. The graph's record
// count (Graph::node_count) is then the answer.
DbResult<std::uint64_t> count_current_nodes(const Graph& graph);

}  // namespace zudizid::graph
