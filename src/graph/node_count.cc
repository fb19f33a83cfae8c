/*
 * Walks the current node records and hands each one's id, label and kind to a callback, or just
 * counts them. An error from decoding a record is returned to the scan, before the callback sees
 * that record. The graph's count takes the walk only while the label map is not loaded.
 */
#include "graph/node_count.h"

#include "common/visibility.h"

#include <array>
#include <string>

#include "common/log.h"
#include "graph/graph.h"
#include "state/graph_state.h"
#include "storage/record_scans.h"
#include "storage/record_view.h"

namespace zudizid::graph {

DbResult<void> walk_current_nodes(const storage::Storage& storage, const NodeSeen& seen) {
  return storage::scan_node_records(storage, [&](size_t r, storage::NodeRecord record) -> DbResult<void> {
                                   Uuid id;
                                   std::string label;
                                   NodeKind kind = NodeKind::Individual;
                                   // The property callback keeps nothing, but each value is still
                                   // decoded to call it, so a property that does not decode fails
                                   // the record here too.
                                   auto read = record.visit(id, label, kind, [](std::string_view, PropertyValue&&) {});
                                   if (!read) return read;
                                   seen(r, id, label, kind);
                                   return {};
                                 });
}

DbResult<void> walk_current_nodes_with_names(const storage::Storage& storage, const NamedNodeSeen& seen) {
  // One vector per range: ranges run at the same time and each touches only its own, so no lock is
  // needed.
  std::array<std::vector<std::string_view>, storage::kScanRanges> names;
  return storage::scan_node_records(storage, [&](size_t r, storage::NodeRecord record) -> DbResult<void> {
    Uuid id;
    std::string label;
    NodeKind kind = NodeKind::Individual;
    std::vector<std::string_view>& mine = names[r];
    // Drops the views into the previous record but keeps the vector's memory for this one.
    mine.clear();
    auto read = record.visit(id, label, kind, [&](std::string_view name, PropertyValue&&) { mine.push_back(name); });
    if (!read) return read;
    seen(r, id, label, kind, mine);
    return {};
  });
}

DbResult<std::uint64_t> count_decodable_nodes(const storage::Storage& storage) {
  // Aligned so that no two ranges' counters share a 64-byte cache line, which would slow threads
  // that increment them at once.
  struct alignas(64) Count {
    std::uint64_t n = 0;
  };
  std::array<Count, storage::kScanRanges> counts{};
  auto walked = walk_current_nodes(storage, [&](size_t r, const Uuid&, std::string_view, NodeKind) { ++counts[r].n; });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::uint64_t total = 0;
  for (const Count& c : counts) total += c.n;
  ZLOG(Debug, "zudizid::storage", "Retrieved {} nodes for export", total);
  return total;
}

DbResult<std::uint64_t> count_current_nodes(const Graph& graph) {
  common::ReadView view(graph.state().visibility);
  if (!graph.state().labels.loaded()) return count_decodable_nodes(*graph.state().storage);
  auto n = graph.node_count();
  if (n) ZLOG(Debug, "zudizid::storage", "Retrieved {} nodes for export", *n);
  return n;
}

}  // namespace zudizid::graph
