// The property batch built straight from stored records must be the one
// the decoded nodes give, byte for byte: same rows, kinds, cells and column
// order, across parts, for any mix of values.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "arrow_export/ipc_stream.h"
#include "arrow_export/labelled_rows.h"
#include "arrow_export/node_batches.h"

namespace zudizid::arrow_export {
namespace {

namespace mp = common::msgpack;

std::vector<uint8_t> record_of(const Node& node) { return *node.to_msgpack(); }

// A record written by hand: `write_properties` writes the map's entries.
template <class F>
std::vector<uint8_t> raw_record(std::string_view label, size_t entries, F write_properties) {
  std::vector<uint8_t> out;
  mp::Writer w(out);
  w.write_array_header(4);
  w.write_bin(common::Uuid::new_v4().span());
  w.write_str(label);
  w.write_map_header(entries);
  write_properties(w);
  w.write_str("Individual");
  return out;
}

// The stream of the records cut at `cuts` into parts, and the stream the
// decoded nodes give through nodes_to_arrow_with_properties.
std::pair<std::string, std::string> both_streams(const std::vector<std::vector<uint8_t>>& records,
                                                 const std::string& label, std::vector<size_t> cuts,
                                                 int64_t limit = kMaxUtf8Bytes) {
  std::vector<LabelledRows> parts;
  std::vector<Node> nodes;
  cuts.push_back(records.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    parts.emplace_back(label);
    for (size_t i = from; i < cut; ++i) {
      EXPECT_TRUE(parts.back().add_record(storage::NodeRecord(records[i])));
      mp::Reader reader(records[i]);
      nodes.push_back(*Node::from_msgpack(reader));
    }
    from = cut;
  }
  auto text = [](const DbResult<RecordBatch>& batch) {
    if (!batch) return "error: " + batch.error().display();
    return *write_ipc_stream(*batch);
  };
  return {text(labelled_rows_to_arrow(parts, limit)), text(nodes_to_arrow_with_properties(nodes, label, limit))};
}

TEST(LabelledRows, RandomRecordsGiveTheDecodedNodesStream) {
  std::mt19937_64 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto value = [&](size_t kind) -> PropertyValue {
    switch (kind) {
      case 0: return PropertyValue::integer(static_cast<int64_t>(rng()));
      case 1: return PropertyValue::float64(std::vector<double>{0.1, -0.0, 1e21, 3.0, nan, -inf, 1e-7}[pick(7)]);
      case 2: return PropertyValue::boolean(rng() % 2);
      case 3: return PropertyValue::string(std::string(pick(40), static_cast<char>('a' + pick(26))));
      case 4: return PropertyValue::null();
      case 5: return PropertyValue::bytes(PropertyBytes(pick(4)));
      case 6: return PropertyValue::list({PropertyValue::integer(1)});
      default: return PropertyValue::object({{"k", PropertyValue::null()}});
    }
  };
  // Each name holds one or two scalar kinds, now and then a non-scalar; some
  // names turn up only late, some only with non-scalars.
  std::vector<std::vector<size_t>> kinds_of = {{0}, {1}, {2}, {3}, {0, 1}, {3, 2}, {4, 5}, {6, 7}, {0}, {3}};
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 600; ++i) {
    Node n;
    n.id = common::Uuid::new_v4();
    n.label = i % 5 == 0 ? "Other" : "P";
    const size_t names = i < 200 ? 6 : kinds_of.size();
    for (size_t k = 0; k < names; ++k) {
      if (pick(10) < 3) continue;
      const auto& kinds = kinds_of[k];
      n.properties["p" + std::to_string(k)] = value(pick(10) == 0 ? 4 + pick(4) : kinds[pick(kinds.size())]);
    }
    records.push_back(record_of(n));
  }
  for (const std::vector<size_t>& cuts : {std::vector<size_t>{}, {1, 250, 250, 599}, {100, 300, 450}}) {
    auto [ours, decoded] = both_streams(records, "P", cuts);
    EXPECT_EQ(ours.substr(0, 7), decoded.substr(0, 7));
    EXPECT_TRUE(ours == decoded) << "cuts " << cuts.size();
  }
  // The text limit fails with the same text.
  auto [ours, decoded] = both_streams(records, "P", {300}, 2000);
  EXPECT_EQ(ours, decoded);
  EXPECT_TRUE(ours.starts_with("error: Failed to create RecordBatch: ")) << ours;
}

TEST(LabelledRows, RepeatedNamesOtherLabelsAndBadRecords) {
  const std::vector<std::vector<uint8_t>> records = {
      // "a" stored twice: the last value counts (a list: no column of its own).
      raw_record("P", 3, [](mp::Writer& w) {
        w.write_str("a");
        PropertyValue::integer(1).to_msgpack(w);
        w.write_str("b");
        PropertyValue::string("x").to_msgpack(w);
        w.write_str("a");
        PropertyValue::list({}).to_msgpack(w);
      }),
      // Another label with the same names: left out, and forgotten.
      raw_record("Q", 2, [](mp::Writer& w) {
        w.write_str("b");
        PropertyValue::integer(5).to_msgpack(w);
        w.write_str("b");
        PropertyValue::integer(6).to_msgpack(w);
      }),
      raw_record("P", 2, [](mp::Writer& w) {
        w.write_str("b");
        PropertyValue::integer(2).to_msgpack(w);
        w.write_str("a");
        PropertyValue::boolean(true).to_msgpack(w);
      }),
  };
  auto [ours, decoded] = both_streams(records, "P", {1});
  EXPECT_EQ(ours, decoded);
  EXPECT_FALSE(ours.starts_with("error"));

  LabelledRows rows("P");
  std::vector<uint8_t> bad = records[0];
  bad.resize(bad.size() - 4);
  mp::Reader reader(bad);
  auto plain = Node::from_msgpack(reader);
  ASSERT_FALSE(plain);
  auto refused = rows.add_record(storage::NodeRecord(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), DbError::msgpack_decode(plain.error().message).display());
  EXPECT_EQ(rows.rows(), 0u);
  ASSERT_TRUE(rows.add_record(storage::NodeRecord(records[2])));
  auto batch = labelled_rows_to_arrow(std::span<const LabelledRows>(&rows, 1));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->num_rows, 1);
}

}  // namespace
}  // namespace zudizid::arrow_export
