// Rows straight from the records of a label, for a FIND whose rows need
// nothing of a node but its id, label and some properties, and whose WHERE
// the record tests hold whole: no Node is built, each record's wanted
// values move from its decoding into its row.
//
//   auto columns = row_columns("n", {"n.name", "n.age"}, properties);
//   auto rows = scan_label_rows(graph, "Person", properties, tests, *columns);
//
// The rows are those NodeColumnProjection builds over LabelMapScan's nodes
// (in key order, every record read), in the same order, with the same keys
// in the same places.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "query/executor/statement_result.h"
#include "query/planner/plan.h"

namespace zudizid::query::zql::executor::operators {

// One column of a row and where its value comes from.
struct RowColumn {
  enum class Source { Id, Label, Property };
  std::string key;
  Source source = Source::Property;
  size_t slot = 0;    // Property: the position in the scan's property list
  bool copy = false;  // the slot feeds another column too
};

// The columns of `columns` (projection texts, "v.p", "v", "v.id",
// "v.label") for the nodes of `variable`, each once, in first-use order, as
// node_row stores them; none when one needs more than the record's id,
// label and `properties` (a "v.*" column, a property not in the list).
std::optional<std::vector<RowColumn>> row_columns(std::string_view variable, std::span<const std::string> columns,
                                                  const std::vector<std::string>& properties);

// Every current record of `label` (of every label without one) that passes
// `tests`, as a row of `columns`, in key order; the key ranges are read on
// several threads.
DbResult<std::vector<Row>> scan_label_rows(const graph::Graph& graph, const std::optional<std::string>& label,
                                           const std::vector<std::string>& properties,
                                           std::span<const planner::RecordTest> tests,
                                           std::span<const RowColumn> columns);

// The same rows from the records of `ids` (ascending; an id without a
// record, or of another label, passed over), read in one ordered pass: the
// rows NodeColumnProjection builds over seeded_nodes' nodes.
DbResult<std::vector<Row>> seeded_rows(const graph::Graph& graph, std::span<const Uuid> ids,
                                       const std::optional<std::string>& label,
                                       const std::vector<std::string>& properties,
                                       std::span<const planner::RecordTest> tests, std::span<const RowColumn> columns);

// ORDER BY ... LIMIT over such rows: each item's key column (nullopt: the
// item is no property of the node, a tie everywhere), descending or not.
struct TopRows {
  struct Item {
    std::optional<size_t> column;  // a position in the columns
    bool descending = false;
  };
  std::vector<Item> items;
  uint64_t limit = 0;
  uint64_t offset = 0;
};

// The `limit` rows after `offset` in the order of `top` (absent keys after
// every value ascending, first descending; ties in key order) of those
// scan_label_rows would return: each key range keeps a bounded heap of
// its best offset + limit, compared on the record's values, and builds a
// row only for a record that enters it. `passed`: the records that passed
// the tests.
DbResult<std::vector<Row>> scan_label_top_rows(const graph::Graph& graph, const std::optional<std::string>& label,
                                               const std::vector<std::string>& properties,
                                               std::span<const planner::RecordTest> tests,
                                               std::span<const RowColumn> columns, const TopRows& top,
                                               uint64_t& passed);

}  // namespace zudizid::query::zql::executor::operators
