#include "arrow_export/graph_tables.h"

#include <vector>

#include "arrow_export/edge_batches.h"
#include "arrow_export/edge_rows.h"
#include "arrow_export/labelled_rows.h"
#include "arrow_export/node_batches.h"
#include "arrow_export/summary_rows.h"
#include "common/parallel.h"
#include "common/visibility.h"
#include "state/graph_state.h"
#include "storage/record_scans.h"

namespace zudizid::arrow_export {

namespace {

// The summary batch of every current node, in id order: the records are
// read in key ranges in parallel, each straight into its part's columns.
DbResult<RecordBatch> summary_batch(const graph::Graph& g) {
  std::vector<SummaryRows> parts(storage::kScanRanges);
  auto read =
      g.scan_node_records([&](size_t r, storage::NodeRecord record) { return parts[r].add_record(record); });
  if (!read) return std::unexpected(std::move(read.error()));
  return summary_rows_to_arrow(parts);
}


// The property batch of the nodes labelled `label`. Through the label map:
// the label's ids, ascending, cut into runs read in parallel, each in one
// ordered pass, the records taken straight into columns; a listed id whose
// record is gone or relabelled is left out, as the label read leaves it out.
// Without such nodes the batch has the columns id and label and no rows.
DbResult<RecordBatch> labelled_nodes_batch(const graph::Graph& g, const std::string& label) {
  std::vector<Node> nodes;
  if (g.labels_listed()) {
    const std::vector<Uuid> ids = g.label_ids(label);
    const size_t blocks = common::blocks_for(ids.size(), 1 << 14, 16);
    std::vector<LabelledRows> parts(blocks, LabelledRows(label));
    std::vector<DbResult<void>> read(blocks);
    common::parallel_for(blocks, [&](size_t b) {
      auto [lo, hi] = common::block_range(ids.size(), blocks, b);
      read[b] = g.visit_node_records_of(
          std::span<const Uuid>(ids).subspan(lo, hi - lo),
          [&](storage::NodeRecord record) { return parts[b].add_record(record); });
    });
    size_t rows = 0;
    for (size_t b = 0; b < blocks; ++b) {
      if (!read[b]) return std::unexpected(std::move(read[b].error()));
      rows += parts[b].rows();
    }
    if (rows > 0) return labelled_rows_to_arrow(parts);
  } else {
    auto listed = g.nodes_with_label(label).collect();
    if (!listed) return std::unexpected(std::move(listed.error()));
    nodes = std::move(*listed);
  }
  return nodes_to_arrow_with_properties(nodes, label);
}

}  // namespace

DbResult<RecordBatch> node_table(const graph::Graph& g, const std::optional<std::string>& label) {
  common::ReadView view(g.state().visibility);
  return label ? labelled_nodes_batch(g, *label) : summary_batch(g);
}

DbResult<RecordBatch> edge_table(const graph::Graph& g) {
  common::ReadView view(g.state().visibility);
  // Every stored edge in id order, the ranges read in parallel, each record
  // straight into its part's columns.
  std::vector<EdgeRows> parts(storage::kScanRanges);
  auto read = g.scan_edge_records([&](size_t r, storage::EdgeRecord record) { return parts[r].add_record(record); });
  if (!read) return std::unexpected(std::move(read.error()));
  size_t rows = 0;
  for (const EdgeRows& part : parts) rows += part.rows();
  return rows == 0 ? DbResult<RecordBatch>(empty_edge_batch()) : edge_rows_to_arrow(parts);
}

DbResult<std::pair<RecordBatch, RecordBatch>> complete_tables(const graph::Graph& g,
                                                              const std::optional<std::string>& label) {
  common::ReadView view(g.state().visibility);
  auto nodes = label ? g.nodes_with_label(*label).collect() : g.nodes().collect();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = g.collect_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  return graph_to_arrow(*nodes, *edges, label);
}

}  // namespace zudizid::arrow_export
