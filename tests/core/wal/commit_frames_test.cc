// A commit's log records as its group writes them: encoded in order from the
// commit's own nodes and edges, which are lent to the records and given back
// unchanged, whether the commit can be logged or not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commit/commit_writes.h"
#include "wal/wal.h"
#include "wal_test_util.h"

namespace zudizid::commit {
namespace {

common::Uuid uuid(int n) {
  common::Uuid::Bytes b{};
  b[0] = 0xc0;
  b[15] = static_cast<std::uint8_t>(n);
  return common::Uuid(b);
}

PropertyValue large_bytes() {
  PropertyBytes b(1 << 20);
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k * 7);
  return PropertyValue::bytes(std::move(b));
}

Node node(int n, PropertyMap props) { return Node{uuid(n), "L", std::move(props), NodeKind::Individual}; }

// One commit of every kind of write, with large values among them.
CommitWrites every_kind() {
  CommitWrites w;
  w.tx_id = 7;
  w.start_timestamp = 3;
  w.deleted_edges.emplace_back(uuid(20), Edge{uuid(20), uuid(1), uuid(2), "R", {{"w", PropertyValue::integer(1)}}});
  w.deleted_nodes.emplace_back(uuid(3), node(3, {{"s", PropertyValue::string("gone\n\"quoted\"")}}));
  w.nodes.push_back(node(1, {{"blob", large_bytes()}, {"text", PropertyValue::string(std::string(1 << 20, 'x'))}}));
  w.nodes.push_back(node(2, {{"n", PropertyValue::float64(1.5)}}));
  w.edges.push_back(Edge{uuid(21), uuid(1), uuid(2), "R", {{"b", large_bytes()}}});
  return w;
}

void expect_same(const CommitWrites& a, const CommitWrites& b) {
  EXPECT_EQ(a.deleted_edges, b.deleted_edges);
  EXPECT_EQ(a.deleted_nodes, b.deleted_nodes);
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edges, b.edges);
}

TEST(CommitFrames, RecordsInOrderFromTheWritesWhichAreGivenBack) {
  wal::testing::TempDir dir;
  auto log = wal::Wal::open(dir.path() / "zovov.wal");
  ASSERT_TRUE(log);
  CommitWrites w = every_kind();
  const CommitWrites before = every_kind();
  wal::FrameBatch frames;
  ASSERT_TRUE(frames.add(wal::Abort{5}));  // a group's earlier entry stays ahead
  ASSERT_TRUE(add_commit_frames(w, 9, frames));
  expect_same(w, before);
  ASSERT_EQ(frames.records(), 8u);
  ASSERT_TRUE((*log)->append_batch(frames));

  const std::vector<wal::WalRecord> expected{
      wal::Abort{5},
      wal::Begin{7, 3},
      wal::DeleteEdge{7, uuid(20), before.deleted_edges[0].second},
      wal::DeleteNode{7, uuid(3), before.deleted_nodes[0].second},
      wal::InsertNode{7, before.nodes[0]},
      wal::InsertNode{7, before.nodes[1]},
      wal::InsertEdge{7, before.edges[0]},
      wal::Commit{7, 9},
  };
  auto read = (*log)->read_all();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, expected);
  // The bytes are those the log writes for the records themselves.
  wal::testing::TempDir other;
  auto plain = wal::Wal::open(other.path() / "zovov.wal");
  ASSERT_TRUE(plain);
  ASSERT_TRUE((*plain)->append_batch(expected));
  EXPECT_EQ(wal::testing::read_log(dir.path() / "zovov.wal"), wal::testing::read_log(other.path() / "zovov.wal"));
}

TEST(CommitFrames, UnloggableRecordLeavesTheBatchAndTheWritesAsTheyWere) {
  // The record that cannot be logged comes after the large ones were lent
  // and encoded: each must be back, and the batch cut back to its entry.
  CommitWrites w = every_kind();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  w.edges.push_back(Edge{uuid(22), uuid(1), uuid(2), "R", {{"x", PropertyValue::float64(nan)}}});
  CommitWrites before = every_kind();
  before.edges.push_back(w.edges.back());

  wal::FrameBatch frames;
  ASSERT_TRUE(frames.add(wal::Abort{5}));
  const std::string ahead(frames.bytes());
  auto added = add_commit_frames(w, 9, frames);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), DbError::Kind::Serialization);
  EXPECT_EQ(frames.records(), 1u);
  EXPECT_EQ(frames.bytes(), ahead);
  EXPECT_EQ(w.deleted_edges, before.deleted_edges);
  EXPECT_EQ(w.deleted_nodes, before.deleted_nodes);
  EXPECT_EQ(w.nodes, before.nodes);
  ASSERT_EQ(w.edges.size(), 2u);
  EXPECT_EQ(w.edges[0], before.edges[0]);
  EXPECT_EQ(w.edges[1].id, uuid(22));  // NaN != NaN: compared by what it holds
  EXPECT_TRUE(std::isnan(w.edges[1].properties.at("x").as_float()));
}

}  // namespace
}  // namespace zudizid::commit
