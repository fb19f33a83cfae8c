// Batches over several trees of one engine: applied together, each tree
// keeping its own keys, and all of it there after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kv/tree/bulk_install.h"

#include "kv_test_util.h"
#include "tests/support/temp_dir.h"

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;

TEST(TreeBatches, SeveralTreesInOneBatch) {
  auto dir = fresh_dir("batches");
  {
    Db db = open_or_die(config_for(dir));
    auto a = *db.open_tree("a");
    auto b = *db.open_tree("b");
    ASSERT_TRUE(b.insert("gone", "x"));
    ASSERT_TRUE(apply_batches({}));
    std::vector<std::pair<Tree, Batch>> batches(3);
    batches[0].first = a;
    batches[0].second.insert("k", "in a");
    batches[1].first = b;
    batches[1].second.insert("k", "in b");
    batches[1].second.remove("gone");
    batches[2].first = db.default_tree();
    batches[2].second.insert("k", "in default");
    ASSERT_TRUE(apply_batches(std::move(batches)));
    EXPECT_EQ(str(**a.get("k")), "in a");
    EXPECT_EQ(str(**b.get("k")), "in b");
    EXPECT_FALSE(*b.get("gone"));
    EXPECT_EQ(str(**db.get("k")), "in default");
    ASSERT_TRUE(db.flush());
  }
  Db db = open_or_die(config_for(dir));
  EXPECT_EQ(str(**db.open_tree("a")->get("k")), "in a");
  EXPECT_EQ(str(**db.open_tree("b")->get("k")), "in b");
  EXPECT_FALSE(*db.open_tree("b")->get("gone"));
  EXPECT_EQ(str(**db.get("k")), "in default");
}

// A batch writes nothing to the file by itself: its messages wait in the
// current IO buffer with what was logged before them, as single writes do,
// until a flush (or a full buffer) writes them. The file then holds the
// same bytes as when every batch is flushed at once, and a reopen reads
// every batch back.
TEST(TreeBatches, BatchesShareTheIoBufferAndLeaveTheSameFile) {
  auto write = [](const std::filesystem::path& dir, bool flush_each) {
    Db db = open_or_die(config_for(dir));
    const auto size_at_open = std::filesystem::file_size(dir / "db");
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(db.insert("single" + std::to_string(i), "s"));
      Batch batch;
      for (int k = 0; k < 5; ++k) batch.insert("b" + std::to_string(i) + "-" + std::to_string(k), std::string(40, 'v'));
      ASSERT_TRUE(db.apply_batch(std::move(batch)));
      if (flush_each) {
        ASSERT_TRUE(db.flush());
      } else {
        EXPECT_EQ(std::filesystem::file_size(dir / "db"), size_at_open) << "batch " << i;
      }
    }
    ASSERT_TRUE(db.flush());
  };
  auto shared = fresh_dir("batches-shared");
  auto flushed = fresh_dir("batches-flushed");
  write(shared, false);
  write(flushed, true);
  EXPECT_EQ(zudizid::testing::read_file(shared / "db"), zudizid::testing::read_file(flushed / "db"));
  Db db = open_or_die(config_for(shared));
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(str(**db.get("single" + std::to_string(i))), "s");
    EXPECT_EQ(str(**db.get("b" + std::to_string(i) + "-4")), std::string(40, 'v'));
  }
}

// Keys that tie on their first bytes, are prefixes of each other or hold
// zero bytes: a batch puts them in key order (which the whole-leaf install
// relies on), and a scan returns them in that order.
TEST(TreeBatches, KeysSharingLongPrefixesAreStoredInOrder) {
  std::vector<std::string> keys;
  const std::string stem(30, 'p');
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 30}) {
    keys.push_back(stem.substr(0, len));
    keys.push_back(stem.substr(0, len) + std::string(1, '\0'));
    keys.push_back(stem.substr(0, len) + std::string(2, '\0'));
    keys.push_back(stem.substr(0, len) + "\xff");
  }
  for (int i = 0; i < 3000; ++i) keys.push_back("idx:prop:name:value-" + std::to_string(i * 7919 % 3001));
  std::vector<std::string> expected = keys;
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return IVec::from_slice(Tree::as_bytes(a)) < IVec::from_slice(Tree::as_bytes(b));
  });
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  for (bool load : {false, true}) {
    SCOPED_TRACE(load ? "load batch" : "batch");
    auto dir = fresh_dir(load ? "prefix_load" : "prefix_batch");
    Db db = open_or_die(config_for(dir));
    Batch batch;
    for (const std::string& k : keys) batch.insert(Tree::as_bytes(k), std::vector<uint8_t>(k.begin(), k.end()));
    ASSERT_TRUE(load ? apply_load_batch(db.default_tree(), std::move(batch)) : db.default_tree().apply_batch(std::move(batch)));
    std::vector<std::string> scanned;
    auto it = db.default_tree().iter();
    while (auto next = it.next()) {
      ASSERT_TRUE(*next);
      scanned.emplace_back((**next).first.view());
      EXPECT_EQ((**next).second.view(), scanned.back());
    }
    EXPECT_EQ(scanned, expected);
  }
}

// A key a batch adds is kept in its leaf from the batch's own copy (past
// the leaf's common prefix): long and short suffixes, a key of megabytes,
// read back equal after the batch is gone, from a cache too small to hold
// them (so they are paged out and read again) and after a reopen.
TEST(TreeBatches, KeysKeptFromTheBatchReadBackAfterPageOutAndReopen) {
  const std::string stem = "idx:prop:name:";
  std::vector<std::string> keys;
  for (size_t len : {0, 1, 23, 24, 37, 38, 39, 40, 41, 100, 5000}) keys.push_back(stem + std::string(len, 'v'));
  for (int i = 0; i < 300; ++i) keys.push_back(stem + std::to_string(i) + std::string(40 + i % 5, 'w'));
  std::string big = stem + "big:";
  for (size_t i = 0; big.size() < (3u << 20); ++i) big.push_back(static_cast<char>('a' + i % 26));
  keys.push_back(big);
  auto dir = fresh_dir("batch_keys");
  config::Config c = config_for(dir);
  c.segment_size(1 << 20).cache_capacity(64 * 1024);
  auto check = [&](const Tree& tree) {
    for (const std::string& k : keys) {
      auto got = tree.get(Tree::as_bytes(k));
      ASSERT_TRUE(got && *got) << k.substr(0, 40);
      EXPECT_EQ((**got).view(), k.substr(0, 64));
    }
    size_t seen = 0;
    auto it = tree.iter();
    while (auto next = it.next()) {
      ASSERT_TRUE(*next);
      EXPECT_EQ((**next).second.view(), (**next).first.view().substr(0, 64));
      ++seen;
    }
    EXPECT_EQ(seen, keys.size());
  };
  {
    Db db = open_or_die(c);
    {
      Batch batch;
      for (const std::string& k : keys) {
        batch.insert(Tree::as_bytes(k), std::vector<uint8_t>(k.begin(), k.begin() + std::min<size_t>(k.size(), 64)));
      }
      ASSERT_TRUE(db.default_tree().apply_batch(std::move(batch)));
    }
    check(db.default_tree());
  }
  Db db = open_or_die(c);
  check(db.default_tree());
}

}  // namespace
}  // namespace kelm
