// LabelMapScan: the current nodes of a label (of every label without one),
// their ids from the graph's label map, in ascending id order. The records
// are read in batches of ids, 1 first and growing to 512, one ordered pass
// each; a record that now carries another label, or is gone, is passed
// over. With `properties`, each node carries only those of its properties
// (storage/node_fields.h).
// With `tests`, a record whose values fail one is passed over before any
// node is built (an absent property fails, as in WHERE).
//
// With `in_key_order`, the records are walked in key order instead (ids
// ascending as well), those of other labels passed over: the same nodes,
// without a lookup per id, for a label that holds most of the nodes. With
// `whole` as well (nothing stops the scan early), the key ranges are read
// on several threads at the first pull, the nodes kept in key order.
//
// Only for a graph whose label map is loaded (graph.labels_listed());
// otherwise NodeScanOperator walks the records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "query/planner/plan.h"
#include "storage/node_fields.h"
#include "query/executor/operators/operator.h"

namespace zudizid::query::zql::executor::operators {

// Decodes one record's id, label, kind and the values of `properties` into
// `fields` (reused from record to record); true when it carries `label`
// (any label without one) and passes every test, test t read from
// slot test_slots[t] (an absent value fails, as in WHERE). With `later`
// (later_slots), the text values of the flagged properties stay views of
// the record while the tests run (a test compares a view in place) and are
// copied out only for a record that passes.
DbResult<bool> record_passes(storage::NodeRecord record, const std::vector<std::string>& properties,
                             const std::optional<std::string>& label, std::span<const planner::RecordTest> tests,
                             std::span<const size_t> test_slots, NodeFields& fields,
                             std::span<const uint8_t> later = {});

// Each test's property as a position in `properties`, those not there
// appended to it.
std::vector<size_t> test_slots(std::span<const planner::RecordTest> tests, std::vector<std::string>& properties);

// A flag per property of `count` for record_passes: set for those no test
// reads and for those whose every test compares with a String; none at
// all without tests (every record is kept, nothing to put off).
std::vector<uint8_t> later_slots(size_t count, std::span<const planner::RecordTest> tests,
                                 std::span<const size_t> test_slots);

class LabelMapScan final : public NodeOperator {
 public:
  static constexpr size_t kBatchSize = 512;

  LabelMapScan(graph::Graph graph, std::optional<std::string> label,
               std::optional<std::vector<std::string>> properties = std::nullopt,
               std::vector<planner::RecordTest> tests = {}, bool in_key_order = false, bool whole = false);

  std::optional<DbResult<Node>> next() override;

 private:
  // The next ids to read; empty at the end.
  std::vector<Uuid> next_ids();
  // Buffers the next batch of nodes; false when nothing follows it.
  DbResult<bool> read_batch();
  // Appends to `out` the node of one record when it has the label and
  // passes the tests (`fields`: scratch space).
  DbResult<void> take(storage::NodeRecord record, NodeFields& fields, std::vector<Node>& out) const;
  // Buffers every node of the label, the key ranges read in parallel.
  DbResult<void> read_whole();

  graph::Graph graph_;
  std::optional<std::string> label_;
  std::optional<std::vector<std::string>> properties_;
  std::vector<planner::RecordTest> tests_;
  // Each test's property as a position in properties_ (when given).
  std::vector<size_t> test_fields_;
  std::vector<uint8_t> later_;  // later_slots of properties_
  NodeFields fields_;  // reused from record to record
  std::optional<Uuid> last_;         // the last id taken from the map
  std::vector<Uuid> all_;            // without a label: every listed id
  size_t all_at_ = 0;
  bool all_taken_ = false;
  size_t batch_ = 0;  // ids (nodes in key order) of the last batch
  bool in_key_order_;
  bool whole_;
  std::string resume_key_;  // in key order: the last key read
  std::vector<Node> buffer_;
  size_t buffer_at_ = 0;  // the next node of buffer_ to pass on
  bool exhausted_ = false;
};

// Every current node, as the ids the label map lists, ascending; no record
// is read, so each node carries its id alone (no label, no property). For a
// statement that reads nothing of its nodes but their ids (a plan's
// LabelScan with `ids_only`) over a graph whose label map is loaded.
class ListedIdsScan final : public NodeOperator {
 public:
  explicit ListedIdsScan(const graph::Graph& graph);
  std::optional<DbResult<Node>> next() override;

 private:
  std::vector<Uuid> ids_;
  size_t at_ = 0;
};

}  // namespace zudizid::query::zql::executor::operators
