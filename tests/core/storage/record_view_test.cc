// The record views against the decoders behind them: the same values, and
// for a record that does not decode, the decoder's text as a DbError, so a
// layer that reads through a view fails exactly as a full decode does.
#include "storage/record_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/msgpack.h"
#include "storage/node_fields.h"
#include "tests/support/bytes.h"

namespace zudizid {
namespace {

using testing::unhex;

const std::string kId = "c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07";

// What a full decode says of the bytes: "ok" or the error as a view reports it.
std::string decoded(const std::vector<uint8_t>& bytes) {
  common::msgpack::Reader reader(bytes);
  auto node = Node::from_msgpack(reader);
  return node ? "ok" : DbError::msgpack_decode(node.error().message).display();
}

TEST(RecordView, NodeViewsAgreeWithTheFullDecode) {
  struct Case {
    const char* name;
    std::string hex;
  };
  const Case cases[] = {
      {"the encoder's layout", "94 " + kId + " a1 41 82 a1 6b 01 a1 73 a2 68 69 a5 43 6c 61 73 73"},
      {"a map with its fields in another order",
       "84 a5 6c 61 62 65 6c a1 41 a2 69 64 " + kId +
           " aa 70 72 6f 70 65 72 74 69 65 73 82 a1 6b 01 a1 73 a2 68 69 a4 6b 69 6e 64 a5 43 6c 61 73 73"},
      {"a name stored twice", "94 " + kId + " a1 41 82 a1 6b 01 a1 6b 02 a5 43 6c 61 73 73"},
      {"cut in a property value", "94 " + kId + " a1 41 82 a1 6b 01 a1 73 a2 68"},
      {"not a node", "93 01 02 03"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = unhex(c.hex);
    common::msgpack::Reader reader(bytes);
    auto full = Node::from_msgpack(reader);
    const std::string want = decoded(bytes);

    const storage::NodeRecord record(bytes);
    auto node = record.node();
    EXPECT_EQ(node ? "ok" : node.error().display(), want);

    Uuid id;
    std::string label;
    NodeKind kind = NodeKind::Individual;
    std::vector<std::pair<std::string, PropertyValue>> seen;
    auto visited = record.visit(id, label, kind, [&](std::string_view name, PropertyValue&& v) {
      seen.emplace_back(std::string(name), std::move(v));
    });
    EXPECT_EQ(visited ? "ok" : visited.error().display(), want);

    NodeFields fields;
    auto some = record.fields({"s", "k", "absent"}, fields);
    EXPECT_EQ(some ? "ok" : some.error().display(), want);

    // The id alone may read where the rest would fail (below); when it
    // fails, it fails as the full decode does.
    auto only_id = record.id();
    if (!only_id) {
      EXPECT_EQ(only_id.error().display(), want);
    }
    if (!full) continue;
    EXPECT_EQ(node->id, full->id);
    EXPECT_EQ(node->properties, full->properties);
    EXPECT_EQ(*only_id, full->id);
    EXPECT_EQ(id, full->id);
    EXPECT_EQ(label, full->label);
    EXPECT_EQ(kind, full->kind);
    // Every stored pair in stored order; the last of a name is the map's.
    ASSERT_FALSE(seen.empty());
    for (const auto& [name, value] : full->properties) {
      auto last = std::find_if(seen.rbegin(), seen.rend(), [&](const auto& p) { return p.first == name; });
      ASSERT_NE(last, seen.rend());
      EXPECT_EQ(last->second, value);
    }
    EXPECT_EQ(fields.id, full->id);
    EXPECT_EQ(fields.label, full->label);
    const std::vector<std::string> asked = {"s", "k", "absent"};
    ASSERT_EQ(fields.values.size(), asked.size());
    for (size_t i = 0; i < asked.size(); ++i) {
      auto it = full->properties.find(asked[i]);
      ASSERT_EQ(fields.values[i].has_value(), it != full->properties.end()) << asked[i];
      if (fields.values[i]) {
        EXPECT_EQ(*fields.values[i], it->second) << asked[i];
      }
    }
  }
}

TEST(RecordView, TheIdAloneIsReadInPlaceFromTheEncodersLayout) {
  // The id is all that is read of a record in the encoder's layout: what
  // follows it is not checked (a whole-graph list of ids reads nothing else).
  const auto bytes = unhex("94 " + kId + " a1");
  auto id = storage::NodeRecord(bytes).id();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, *Uuid::from_slice(unhex(kId.substr(6))));
}

TEST(RecordView, EdgeViewsAgreeWithTheFullDecode) {
  Edge edge;
  edge.id = *Uuid::from_slice(unhex(kId.substr(6)));
  edge.source = Uuid::new_v4();
  edge.target = Uuid::new_v4();
  edge.edge_type = "KNOWS";
  edge.properties.insert_or_assign("since", PropertyValue::integer(2001));
  edge.properties.insert_or_assign("note", PropertyValue::string("x"));
  auto bytes = edge.to_msgpack();
  ASSERT_TRUE(bytes);

  auto read = storage::EdgeRecord(*bytes).edge();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, edge.id);
  EXPECT_EQ(read->source, edge.source);
  EXPECT_EQ(read->target, edge.target);
  EXPECT_EQ(read->edge_type, edge.edge_type);
  EXPECT_EQ(read->properties, edge.properties);

  Uuid id, source, target;
  std::string type;
  PropertyMap seen;
  ASSERT_TRUE(storage::EdgeRecord(*bytes).visit(id, source, target, type, [&](std::string_view name, PropertyValue&& v) {
    seen.insert_or_assign(std::string(name), std::move(v));
  }));
  EXPECT_EQ(id, edge.id);
  EXPECT_EQ(source, edge.source);
  EXPECT_EQ(target, edge.target);
  EXPECT_EQ(type, edge.edge_type);
  EXPECT_EQ(seen, edge.properties);

  // A cut record fails every view with the decoder's text.
  std::vector<uint8_t> cut(bytes->begin(), bytes->end() - 1);
  common::msgpack::Reader reader(cut);
  auto full = Edge::from_msgpack(reader);
  ASSERT_FALSE(full);
  const std::string want = DbError::msgpack_decode(full.error().message).display();
  auto whole = storage::EdgeRecord(cut).edge();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().display(), want);
  auto walked = storage::EdgeRecord(cut).visit(id, source, target, type, [](std::string_view, PropertyValue&&) {});
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().display(), want);
}

}  // namespace
}  // namespace zudizid
