// A batch of full-text index changes, applied with one commit, leaves what
// the same changes committed one at a time leave.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "index/fulltext_index.h"

namespace zudizid::index {
namespace {

using namespace zudizid::testing;
using Op = IndexChange::Kind;

struct Step {
  Op kind;
  PropertyValue value;
  int node;
};

struct Case {
  const char* name;
  std::vector<Step> before;  // committed one at a time first, on both sides
  std::vector<Step> batch;
};

DbResult<void> one_by_one(Index& index, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    auto r = s.kind == Op::Remove ? index.remove(s.value, id(s.node)) : index.insert(s.value.clone(), id(s.node));
    if (!r) return r;
  }
  return {};
}

DbResult<void> batched(Index& index, const std::vector<Step>& steps) {
  std::vector<IndexChange> changes;
  for (const Step& s : steps) changes.push_back({s.kind, &s.value, id(s.node)});
  return index.apply_changes(changes);
}

std::unique_ptr<FullTextIndex> open_in_memory() {
  auto index = FullTextIndex::open(std::nullopt);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().display());
  return index ? std::move(*index) : nullptr;
}

std::vector<Uuid> hits(const Index& index, const std::string& text) {
  auto r = index.query({IndexQuery::FullText{text}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<Uuid>{};
}

TEST(FullTextBatch, OneCommitLeavesWhatCommitsPerStepLeave) {
  const Case cases[] = {
      {"remove and re-add within the batch",
       {},
       {{Op::Insert, Str("cat"), 1}, {Op::Remove, Str("cat"), 1}, {Op::Insert, Str("dog"), 1},
        {Op::Insert, Str("cat"), 2}}},
      {"rewrite of committed documents",
       {{Op::Insert, Str("cat"), 1}, {Op::Insert, Str("cat dog"), 2}, {Op::Insert, Str("dog"), 3}},
       {{Op::Remove, Str("cat"), 1}, {Op::Insert, Str("cat cat"), 1}, {Op::Remove, Str("cat dog"), 2},
        {Op::Remove, Str("x"), 9}}},
      {"removes of committed nodes in several segments, around adds and removes of the batch's own",
       {{Op::Insert, Str("cat"), 1}, {Op::Insert, Str("cat"), 2}, {Op::Insert, Str("dog"), 3}, {Op::Insert, Str("cat dog"), 4}},
       {{Op::Remove, Str("cat"), 1}, {Op::Insert, Str("cat"), 5}, {Op::Remove, Str("dog"), 3}, {Op::Insert, Str("dog"), 1},
        {Op::Remove, Str("cat"), 5}, {Op::Remove, Str("cat dog"), 4}, {Op::Insert, Str("cat"), 5}}},
      {"the same node twice", {}, {{Op::Insert, Str("cat"), 1}, {Op::Insert, Str("cat"), 1}}},
      {"add, then remove what was there before and what the batch added",
       {{Op::Insert, Str("dog"), 4}},
       {{Op::Insert, Str("cat"), 4}, {Op::Insert, Str("cat"), 5}, {Op::Remove, Str("dog"), 4}}},
      {"a refused value ends the batch after what went before",
       {{Op::Insert, Str("dog"), 1}},
       {{Op::Insert, Str("cat"), 2}, {Op::Remove, Str("dog"), 1}, {Op::Insert, Int(5), 3},
        {Op::Insert, Str("cat"), 4}}},
      {"a refused first value commits nothing", {}, {{Op::Insert, Null(), 1}, {Op::Insert, Str("cat"), 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stepwise = open_in_memory();
    auto batch = open_in_memory();
    ASSERT_TRUE(stepwise && batch);
    ASSERT_TRUE(one_by_one(*stepwise, c.before));
    ASSERT_TRUE(one_by_one(*batch, c.before));
    auto a = one_by_one(*stepwise, c.batch);
    auto b = batched(*batch, c.batch);
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) {
      EXPECT_EQ(a.error().display(), b.error().display());
    }
    EXPECT_EQ(stepwise->len(), batch->len());
    for (const char* text : {"cat", "dog", "cat OR dog"}) {
      EXPECT_EQ(hits(*stepwise, text), hits(*batch, text)) << text;
    }
  }
}

}  // namespace
}  // namespace zudizid::index
