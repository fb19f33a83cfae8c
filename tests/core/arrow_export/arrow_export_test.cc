// Batches and errors of the Arrow export. The bytes of the stream are read
// back value by value by an independent Arrow reader in the Python tests;
// here: cell texts, the exact failure texts, and the text-size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "arrow_export/edge_batches.h"
#include "arrow_export/ipc_stream.h"
#include "arrow_export/node_batches.h"
#include "arrow_export/property_text.h"

namespace zudizid::arrow_export {
namespace {

// The id is random, so two calls with the same arguments give different nodes. Tests that compare
// streams must feed both sides from one stored vector.
Node node(std::string label, PropertyMap props = {}) {
  Node n;
  n.id = common::Uuid::new_v4();
  n.label = std::move(label);
  n.properties = std::move(props);
  return n;
}

// Source and target are fresh random ids that match no node, so the batches built here cannot
// depend on the endpoints existing.
Edge edge(PropertyMap props = {}) {
  Edge e;
  e.id = common::Uuid::new_v4();
  e.source = common::Uuid::new_v4();
  e.target = common::Uuid::new_v4();
  e.edge_type = "KNOWS";
  e.properties = std::move(props);
  return e;
}

// The texts are exact. A whole double loses its decimal point, so 3.0 reads like the integer 3.
// Large and small doubles are written out in full without an exponent, and -0.0 keeps its sign.
// Bytes give only their count, and a list or object gives one fixed text whatever it holds.
TEST(PropertyText, RendersEveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    PropertyValue value;
    const char* text;
  } cases[] = {
      {PropertyValue::null(), "null"},
      {PropertyValue::boolean(true), "true"},
      {PropertyValue::boolean(false), "false"},
      {PropertyValue::integer(-42), "-42"},
      {PropertyValue::integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {PropertyValue::float64(3.0), "3"},
      {PropertyValue::float64(2.5), "2.5"},
      {PropertyValue::float64(0.1), "0.1"},
      {PropertyValue::float64(1e21), "1000000000000000000000"},
      {PropertyValue::float64(1e-7), "0.0000001"},
      {PropertyValue::float64(std::nan("")), "NaN"},
      {PropertyValue::float64(inf), "inf"},
      {PropertyValue::float64(-inf), "-inf"},
      {PropertyValue::float64(-0.0), "-0"},
      {PropertyValue::string("héllo"), "héllo"},
      {PropertyValue::bytes({1, 2, 3}), "<bytes:3>"},
      {PropertyValue::list({PropertyValue::integer(1)}), "<complex>"},
      {PropertyValue::object({}), "<complex>"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_text(c.value), c.text) << c.value.debug_string();
}

// Keeps the schema's order, so comparing the result with a list checks the column order as well as
// the names.
std::vector<std::string> field_names(const RecordBatch& batch) {
  std::vector<std::string> names;
  for (const Field& f : batch.fields) names.push_back(f.name);
  return names;
}

// Nothing selected is no failure: the batch keeps its schema, with no rows.
TEST(NodeBatches, NothingSelectedGivesTheSchemaWithoutRows) {
  const std::vector<Node> none;
  const std::vector<Node> people = {node("Person", {{"age", PropertyValue::integer(3)}})};
  const std::vector<std::string> summary = {"id", "label", "property_count"}, labelled = {"id", "label"};
  // The two `people` cases do have a node to offer. "person" misses "Person" because labels match
  // by case, and "" is a label to match, not a missing filter as std::nullopt is. The unselected
  // node's "age" gives no column either.
  const struct {
    DbResult<RecordBatch> batch;
    std::vector<std::string> fields;
  } cases[] = {
      {nodes_to_arrow(none), summary},
      {nodes_to_arrow_with_properties(none, "Person"), labelled},
      {nodes_to_arrow_with_properties(none, std::nullopt), labelled},
      {nodes_to_arrow_with_properties(people, "person"), labelled},
      {nodes_to_arrow_with_properties(people, ""), labelled},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.batch) << c.batch.error().display();
    EXPECT_EQ(c.batch->num_rows, 0);
    EXPECT_EQ(field_names(*c.batch), c.fields);
    ASSERT_EQ(c.batch->columns.size(), c.fields.size());
    // A batch without rows must still be writable, since a reader needs the schema even then.
    EXPECT_TRUE(write_ipc_stream(*c.batch));
  }
}

// A cursor gives the stream a node list gives; its error is the result.
TEST(NodeBatches, SummaryFromACursor) {
  // Both sides of the first comparison read this one vector. Building the nodes twice would give
  // other ids and so other bytes.
  const std::vector<Node> nodes = {node("Person", {{"a", PropertyValue::integer(1)}}), node("City")};
  auto from_cursor = [](storage::Cursor<Node> cursor) { return nodes_to_arrow(cursor); };
  EXPECT_EQ(*write_ipc_stream(*from_cursor(storage::Cursor<Node>::of(nodes))),
            *write_ipc_stream(*nodes_to_arrow(nodes)));
  EXPECT_EQ(*write_ipc_stream(*from_cursor(storage::Cursor<Node>::of({}))),
            *write_ipc_stream(*nodes_to_arrow(std::span<const Node>{})));
  // The cursor's own text comes back bare, without the "Arrow conversion error: " that a failed
  // conversion puts in front.
  EXPECT_EQ(from_cursor(storage::Cursor<Node>::failed(DbError::message("disk gone"))).error().display(), "disk gone");
}

// Only the selected nodes shape the columns, so "other" on the Q node gives none. An integer
// beside a double makes "mixed" text, a Null leaves the kind of "flag" open to the boolean, and
// "only_list", which holds no scalar, gets no column at all.
TEST(NodeBatches, ColumnKindsFollowTheScalarsSeen) {
  const std::vector<Node> nodes = {
      node("P", {{"mixed", PropertyValue::integer(1)}, {"ints", PropertyValue::integer(1)},
                 {"flag", PropertyValue::boolean(true)}, {"only_list", PropertyValue::list({})},
                 {"s", PropertyValue::string("x")}}),
      node("P", {{"mixed", PropertyValue::float64(2.5)}, {"ints", PropertyValue::integer(2)},
                 {"flag", PropertyValue::null()}, {"only_list", PropertyValue::null()},
                 {"s", PropertyValue::null()}}),
      node("Q", {{"other", PropertyValue::integer(7)}}),
  };
  auto batch = nodes_to_arrow_with_properties(nodes, "P");
  ASSERT_TRUE(batch) << batch.error().display();
  EXPECT_EQ(batch->num_rows, 2);
  // Keyed by name, so this test says nothing about the order of the columns.
  std::map<std::string, ArrowType> types;
  for (const Field& f : batch->fields) types[f.name] = f.type;
  EXPECT_EQ(types, (std::map<std::string, ArrowType>{{"id", ArrowType::Utf8},
                                                     {"label", ArrowType::Utf8},
                                                     {"mixed", ArrowType::Utf8},
                                                     {"ints", ArrowType::Int64},
                                                     {"flag", ArrowType::Bool},
                                                     {"s", ArrowType::Utf8}}));
  for (size_t i = 0; i < batch->fields.size(); ++i) {
    const Column& c = batch->columns[i];
    if (batch->fields[i].name == "mixed") {
      // Cell texts lie end to end: "1" is bytes 0 to 1 and "2.5" bytes 1 to 4, which gives the
      // three offsets for two rows.
      EXPECT_EQ(c.data, "12.5");
      EXPECT_EQ(c.offsets, (std::vector<int32_t>{0, 1, 4}));
    }
    if (batch->fields[i].name == "flag") { EXPECT_EQ(c.null_count, 1); }  // a stored Null in a Bool column
    if (batch->fields[i].name == "s") { EXPECT_EQ(c.data, "xnull"); }  // a stored Null in a Utf8 column
  }
}

// The limit holds for each column alone and is inclusive. The prefix of the failure text depends
// on the function: nodes_to_arrow_with_properties has its own, the other two share one.
TEST(ArrowExport, TextBeyondTheOffsetLimitFailsThroughEachTemplate) {
  const std::vector<Node> nodes = {node("Person", {{"name", PropertyValue::string(std::string(40, 'x'))}})};
  const std::vector<Edge> edges = {edge({{"note", PropertyValue::string(std::string(40, 'x'))}})};
  const std::string limit = "Utf8 column would hold more than 39 bytes of text";
  EXPECT_EQ(nodes_to_arrow(nodes, 35).error().display(),
            "Arrow conversion error: Utf8 column would hold more than 35 bytes of text");  // a 36-byte id
  // At 39 the 36-byte id and the 6-byte label fit, so the 40-byte name is what fails.
  EXPECT_EQ(nodes_to_arrow_with_properties(nodes, "Person", 39).error().display(),
            "Failed to create RecordBatch: " + limit);
  EXPECT_EQ(edges_to_arrow(edges, 39).error().display(), "Arrow conversion error: " + limit);
  // 36-byte ids and a 40-byte value fit a limit of 40.
  EXPECT_TRUE(nodes_to_arrow_with_properties(nodes, "Person", 40));
  // The three id columns alone hold 108 bytes together, which shows that the limit is not a total
  // over the batch.
  EXPECT_TRUE(edges_to_arrow(edges, 40));
}

// "no" sorts before "note" because a prefix comes first. Unlike the node batch with properties, a
// name that holds only a list keeps its column here, and numbers are stored as text.
TEST(EdgeBatches, PropertyColumnsSortedByNameBytes) {
  const std::vector<Edge> edges = {edge({{"weight", PropertyValue::float64(2.0)}, {"note", PropertyValue::string("a")}}),
                                   edge({{"no", PropertyValue::list({})}})};
  auto batch = edges_to_arrow(edges);
  ASSERT_TRUE(batch);
  std::vector<std::string> names;
  for (const Field& f : batch->fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "source", "target", "edge_type", "no", "note", "weight"}));
  // The first edge's 2.0 is rendered as "2". The second edge has no weight, so its cell is null
  // and adds no bytes to the data.
  EXPECT_EQ(batch->columns[6].data, "2");
  EXPECT_EQ(batch->columns[6].null_count, 1);
  EXPECT_EQ(batch->columns[4].data, "<complex>");
}

// The first batch of the pair holds the nodes and the second the edges. The edge batch keeps its
// schema even when there are no edges to take it from.
TEST(GraphToArrow, EmptyEdgesGiveTheFourFixedColumns) {
  const std::vector<Node> nodes = {node("P")};
  auto pair = graph_to_arrow(nodes, {}, std::nullopt);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->second.num_rows, 0);
  ASSERT_EQ(pair->second.fields.size(), 4u);
  // A label that matches nothing and an empty node list must end in the same pair of empty
  // batches.
  DbResult<std::pair<RecordBatch, RecordBatch>> empties[] = {graph_to_arrow(nodes, {}, "Nope"),
                                                             graph_to_arrow({}, {}, std::nullopt)};
  for (const auto& empty : empties) {
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first.num_rows, 0);
    EXPECT_EQ(field_names(empty->first), (std::vector<std::string>{"id", "label"}));
    EXPECT_EQ(field_names(empty->second), (std::vector<std::string>{"id", "source", "target", "edge_type"}));
  }
}

TEST(IpcStream, FramingAndRefusedBatches) {
  const std::vector<Node> nodes = {node("P"), node("Q")};
  auto bytes = write_ipc_stream(*nodes_to_arrow(nodes));
  ASSERT_TRUE(bytes);
  // Stops the test before `size() - 8` below could wrap around on a shorter stream.
  ASSERT_GE(bytes->size(), 16u);
  EXPECT_EQ(bytes->substr(0, 4), std::string(4, '\xff'));
  // The stream ends with the continuation marker and a zero length. The zero bytes are built by
  // count, because a "\0" literal would end at its first byte.
  EXPECT_EQ(bytes->substr(bytes->size() - 8), std::string(4, '\xff') + std::string(4, '\0'));
  EXPECT_EQ(bytes->size() % 8, 0u);

  // The columns still hold two rows while the batch claims three. The writer has to refuse this
  // with an error that names the first column in conflict, instead of writing a stream with wrong
  // lengths.
  RecordBatch bad = *nodes_to_arrow(nodes);
  bad.num_rows = 3;
  auto refused = write_ipc_stream(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, IpcStage::Write);
  EXPECT_EQ(refused.error().text, "column 'id' has 2 rows, the batch 3");
}

}  // namespace
}  // namespace zudizid::arrow_export
