// The node batch of a graph as `to_arrow` exports it, read straight from the
// stored records:
//
//   auto all = arrow_export::graph_node_batch(g, std::nullopt);  // summary batch
//   auto people = arrow_export::graph_node_batch(g, "Person");  // property batch
//
// Without a label: the summary batch (node_batches.h) of every current node,
// in id order, the key ranges read in parallel, each straight into its
// part's columns. With a label: the property batch of the nodes carrying it,
// in id order; a listed id whose record is gone or relabelled is left out,
// as the label read leaves it out. Without such nodes the property batch has
// the columns id and label and no rows. Failures are those of the record
// reads and of the batch builders, unchanged.
#pragma once

#include <optional>
#include <string>

#include "arrow_export/record_batch.h"
#include "graph/graph.h"

namespace zudizid::arrow_export {

DbResult<RecordBatch> graph_node_batch(const graph::Graph& g, const std::optional<std::string>& label);

}  // namespace zudizid::arrow_export
