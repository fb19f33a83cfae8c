// The walk of every current node record that fills the label map, and the
// one walk an open makes for everything it learns from the node records
// when no list a clean close stored stands for them: the label map, the
// schema summary's node side, the record count and the entries of the value
// indexes that load from the records.
//
//   std::vector<index::RecordSource::ValueEntries> values;
//   auto walked = graph::walk_nodes(*storage, wanted, &values);  // one per pair of `wanted`
//   if (walked) graph.state().labels.load(std::move(walked->labels));
//
// Contract: one walk of graph::indexed_values (graph/indexed_values.h):
// every record is walked as a full decode walks it, so the walk fails where
// a full scan fails, with the first record in key order that does not
// decode, and then nothing but that error comes back. The leaves it reads
// leave the store's cache again.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "state/label_map.h"
#include "index/record_source.h"
#include "schema/schema_tally.h"
#include "storage/storage.h"

namespace zudizid::graph {

struct WalkedNodes {
  LabelMap::Walked labels;
  schema::SideCounts kinds;   // the schema summary's node side (schema::tally_store's)
  std::uint64_t records = 0;  // the records walked: Storage::count_node_records then
};

// With `values`, it is given the entries of every pair of `wanted`, in its
// order (RecordSource::indexed_values's).
DbResult<WalkedNodes> walk_nodes(const storage::Storage& storage,
                                 std::span<const index::RecordSource::LabelProperty> wanted = {},
                                 std::vector<index::RecordSource::ValueEntries>* values = nullptr);

}  // namespace zudizid::graph
