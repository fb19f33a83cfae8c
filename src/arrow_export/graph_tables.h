// The tables `to_arrow`, `edges_to_arrow` and `to_arrow_complete` export,
// read from one graph. Each call reads one view of the graph (a read view,
// state: every commit seen whole or not at all); the two tables of
// `complete_tables` come from the same view.
//
//   auto batches = arrow_export::node_table(graph, "Person");
//   if (!batches) return std::unexpected(batches.error());
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "arrow_export/record_batch.h"
#include "graph/graph.h"
#include "storage/db_error.h"

namespace zudizid::arrow_export {

// The property batch of the nodes labelled `label` (node_batches.h), or
// without a label the summary batch of every current node, in id order.
DbResult<RecordBatch> node_table(const graph::Graph& graph, const std::optional<std::string>& label);

// Every stored edge, in id order (edge_batches.h).
DbResult<RecordBatch> edge_table(const graph::Graph& graph);

// The node batch and the edge batch of graph_to_arrow (edge_batches.h): the
// nodes labelled `label` (all without one) and the edges among them.
DbResult<std::pair<RecordBatch, RecordBatch>> complete_tables(const graph::Graph& graph,
                                                              const std::optional<std::string>& label);

}  // namespace zudizid::arrow_export
