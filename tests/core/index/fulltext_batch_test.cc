// A batch of full-text index changes leaves what the same changes made one
// at a time leave, whether they are still in memory, written to the
// engine, written twice (a replay over files that hold them) or on disk
// and reopened, or on a disk too full to write them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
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

// Where a batch's changes lie when it is searched.
enum class Lying { InMemory, Flushed, WrittenTwice, ReopenedFromDisk };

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
  for (const Lying lying : {Lying::InMemory, Lying::Flushed, Lying::WrittenTwice, Lying::ReopenedFromDisk}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(static_cast<int>(lying));
      TempDir dir("zudizid-ftbatch");
      const bool on_disk = lying == Lying::ReopenedFromDisk;
      auto stepwise = open_in_memory();
      auto opened = FullTextIndex::open(on_disk ? std::optional(dir.path()) : std::nullopt);
      ASSERT_TRUE(stepwise && opened);
      std::unique_ptr<FullTextIndex> batch = std::move(*opened);
      ASSERT_TRUE(one_by_one(*stepwise, c.before));
      ASSERT_TRUE(one_by_one(*batch, c.before));
      // The committed documents lie in the engine's segments, the batch's
      // over them.
      if (lying != Lying::InMemory) {
        ASSERT_TRUE(batch->flush());
      }
      auto a = one_by_one(*stepwise, c.batch);
      auto b = batched(*batch, c.batch);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) {
        EXPECT_EQ(a.error().display(), b.error().display());
      }
      if (lying != Lying::InMemory) {
        ASSERT_TRUE(batch->flush());
      }
      if (lying == Lying::WrittenTwice) {
        // A replay writes what the files hold already.
        (void)batched(*batch, c.batch);
        ASSERT_TRUE(batch->flush());
      }
      if (on_disk) {
        ASSERT_TRUE(batch->mark_in_step("stamp"));
        batch.reset();
        auto reopened = FullTextIndex::open(dir.path());
        ASSERT_TRUE(reopened);
        batch = std::move(*reopened);
      }
      if (lying != Lying::InMemory) {
        EXPECT_EQ(batch->recent_changes(), 0u);
      }
      EXPECT_EQ(stepwise->len(), batch->len());
      for (const char* text : {"cat", "dog", "cat OR dog"}) {
        // Deleted documents count in the BM25 figures until a merge drops
        // them, so the order may differ where the documents lie otherwise.
        auto a = hits(*stepwise, text);
        auto b = hits(*batch, text);
        if (lying != Lying::InMemory) {
          std::sort(a.begin(), a.end());
          std::sort(b.begin(), b.end());
        }
        EXPECT_EQ(a, b) << text;
      }
    }
  }
}

}  // namespace
}  // namespace zudizid::index

namespace zudizid::index {
namespace {

// A small tmpfs for the index's folder (root only; skipped where mounting
// is not allowed), unmounted when it goes.
struct SmallDisk {
  TempDir dir{"zudizid-ftfull"};
  bool mounted = false;
  SmallDisk() {
    if (::geteuid() != 0) return;
    const std::string cmd = "mount -t tmpfs -o size=4m tmpfs " + dir.path().string() + " 2>/dev/null";
    mounted = std::system(cmd.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) (void)std::system(("umount -l " + dir.path().string()).c_str());
  }
  // Takes every free byte (and gives them back with the file).
  std::filesystem::path fill() const {
    const auto filler = dir.path() / "filler";
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    if (f == nullptr) return filler;
    std::vector<char> block(1 << 16, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    return filler;
  }
};

// The changes go on being searchable while their files cannot be written:
// a flush on a full disk fails and keeps them in memory, the next one after
// space returns writes them, and a reopen finds them in the files.
TEST(FullTextBatch, ChangesStaySearchableWhileTheirFilesCannotBeWritten) {
  SmallDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto dir = disk.dir.path() / "fulltext_Doc_body";
  auto opened = FullTextIndex::open(dir);
  ASSERT_TRUE(opened) << opened.error().display();
  std::unique_ptr<FullTextIndex> index = std::move(*opened);
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(index->insert(Str("kept w" + std::to_string(i)), id(i)));
  ASSERT_TRUE(index->flush());
  const auto filler = disk.fill();
  // Written over, removed and added while nothing can be written.
  const PropertyValue old = Str("kept");
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(index->remove(old, id(i)));
  for (int i = 11; i <= 20; ++i) ASSERT_TRUE(index->insert(Str("late w" + std::to_string(i)), id(i)));
  for (int i = 41; i <= 60; ++i) ASSERT_TRUE(index->insert(Str("late w" + std::to_string(i)), id(i)));
  auto flushed = index->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().display().find("No space left on device"), std::string::npos) << flushed.error().display();
  EXPECT_GT(index->recent_changes(), 0u);
  auto check = [&] {
    EXPECT_EQ(index->len(), 50u);
    EXPECT_EQ(hits(*index, "kept").size(), 20u);
    EXPECT_EQ(hits(*index, "late").size(), 30u);
    EXPECT_EQ(hits(*index, "w5"), std::vector<Uuid>{});
    EXPECT_EQ(hits(*index, "w15"), std::vector<Uuid>{id(15)});
    EXPECT_EQ(hits(*index, "w55"), std::vector<Uuid>{id(55)});
  };
  check();
  std::filesystem::remove(filler);
  ASSERT_TRUE(index->flush());
  EXPECT_EQ(index->recent_changes(), 0u);
  check();
  index.reset();
  opened = FullTextIndex::open(dir);
  ASSERT_TRUE(opened) << opened.error().display();
  index = std::move(*opened);
  check();
}

}  // namespace
}  // namespace zudizid::index
