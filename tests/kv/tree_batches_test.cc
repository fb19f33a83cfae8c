// Batches over several trees of one engine: applied together, each tree
// keeping its own keys, and all of it there after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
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
using testing::standin_config_for;
using testing::str;

// The writes a batch holds, as a plain map (none: removal).
using WriteModel = std::map<std::string, std::optional<std::string>>;

std::optional<std::string> text(const std::optional<IVec>& v) {
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// A value of `len` bytes telling apart the step that wrote it.
std::string stamped_value(size_t len, size_t step) {
  std::string v(len, static_cast<char>('a' + step % 26));
  if (len >= 4) std::memcpy(v.data(), &step, 4);
  return v;
}

WriteModel tree_content(const Tree& t) {
  WriteModel out;
  auto it = t.iter();
  while (auto next = it.next()) {
    EXPECT_TRUE(*next);
    if (!*next) break;
    out[std::string((**next).first.view())] = std::string((**next).second.view());
  }
  return out;
}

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

// The batch's table against a map: lookups of its own pending writes after
// every step, through removals, re-adds and values moving between the
// lengths it keeps in its records and those it keeps shared (a value growing
// past the room of its record moves it); its copy; and the tree it is
// applied to.
TEST(TreeBatches, TableAnswersItsOwnPendingWritesAsAMap) {
  std::mt19937 rng(77);
  const size_t lengths[] = {0, 3, 20, IVec::kInlineCapacity, IVec::kInlineCapacity + 1, 300};
  std::vector<std::string> keys = {""};
  for (int i = 0; i < 600; ++i) keys.push_back("key-" + std::to_string(i * 7919 % 1009) + std::string(i % 50, 'x'));
  Batch batch;
  WriteModel model;
  for (size_t step = 0; step < 20000; ++step) {
    const std::string& k = keys[rng() % (step < 2000 ? 40 : keys.size())];
    const Bytes kb = Tree::as_bytes(k);
    if (rng() % 4 == 0) {
      batch.remove(kb);
      model[k] = std::nullopt;
    } else {
      std::string v = stamped_value(lengths[rng() % std::size(lengths)], step);
      if (rng() % 2) {
        batch.insert(k, v);
      } else {
        batch.insert_value(kb, IVec::from_slice(v));
      }
      model[k] = v;
    }
    auto found = batch.find(kb);
    ASSERT_TRUE(found) << step;
    ASSERT_EQ(text(*found), model[k]) << step;
    ASSERT_EQ(batch.size(), model.size()) << step;
  }
  auto check = [&](const Batch& b) {
    EXPECT_EQ(b.size(), model.size());
    for (const std::string& k : keys) {
      auto it = model.find(k);
      auto found = b.find(Tree::as_bytes(k));
      EXPECT_EQ(b.contains(Tree::as_bytes(k)), it != model.end()) << k;
      ASSERT_EQ(found.has_value(), it != model.end()) << k;
      if (found) {
        EXPECT_EQ(text(*found), it->second) << k;
      }
    }
    WriteModel walked;
    b.for_each([&](const Batch::Write& w) {
      walked[std::string(reinterpret_cast<const char*>(w.key().data()), w.key().size())] =
          w.removes() ? std::nullopt : text(w.value());
    });
    EXPECT_EQ(walked, model);
  };
  check(batch);
  Batch copy = batch;
  check(copy);

  auto dir = fresh_dir("batch_table");
  Db db = open_or_die(config_for(dir));
  Tree t = db.default_tree();
  WriteModel expected;
  for (size_t i = 0; i < keys.size(); i += 3) {
    ASSERT_TRUE(t.insert(keys[i], "stored"));
    expected[keys[i]] = "stored";
  }
  for (const auto& [k, v] : model) {
    if (v) {
      expected[k] = *v;
    } else {
      expected.erase(k);
    }
  }
  ASSERT_TRUE(t.apply_batch(std::move(batch)));
  EXPECT_EQ(tree_content(t), expected);
}

// A batch over two trees, large enough to be applied in several pieces,
// failing at its first, a middle and its last write to the log: every tree
// holds what it held before, in memory and after a reopen, and the same
// batch then goes in whole.
TEST(TreeBatches, FailureAtAnyWriteTakesBackEveryTree) {
  constexpr int kKeys = 2600;
  auto before = [](int tree) {
    WriteModel m;
    for (int i = 0; i < kKeys; i += 2) m["k" + std::to_string(i)] = stamped_value(i % 3 == 0 ? 200 : 10, i + tree);
    return m;
  };
  // Overwrites with short and long values, removals of stored and absent
  // keys, new keys; a key removed and staged again.
  auto batch_for = [](int tree, WriteModel& after) {
    Batch b;
    for (int i = 0; i < kKeys; ++i) {
      const std::string k = "k" + std::to_string(i);
      if (i % 5 == 0) {
        b.remove(k);
        after.erase(k);
      } else {
        std::string v = stamped_value(i % 7 == 0 ? 120 : 8, 1000 + i + tree);
        if (i % 11 == 0) b.remove(k);
        b.insert(k, v);
        after[k] = v;
      }
    }
    return b;
  };
  auto run = [&](const std::filesystem::path& dir, std::optional<size_t> fail_at) -> size_t {
    Db db = open_or_die(standin_config_for(dir));
    Tree trees[2] = {*db.open_tree("a"), *db.open_tree("b")};
    WriteModel after[2];
    std::vector<std::pair<Tree, Batch>> batches;
    for (int t = 0; t < 2; ++t) {
      for (const auto& [k, v] : before(t)) EXPECT_TRUE(trees[t].insert(k, *v));
      after[t] = before(t);
      batches.emplace_back(trees[t], batch_for(t, after[t]));
    }
    EXPECT_TRUE(db.flush());
    std::atomic<size_t> reserved{0};
    pagecache::standin::Faults f;
    f.on_reserve = [&](pagecache::LogKind, PageId) -> std::optional<Error> {
      const size_t n = ++reserved;
      if (fail_at && n == *fail_at) {
        return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::Other, "disk full"));
      }
      return std::nullopt;
    };
    pagecache::standin::set_faults(f);
    auto r = apply_batches(std::move(batches));
    pagecache::standin::clear_faults();
    EXPECT_EQ(r.has_value(), !fail_at);
    for (int t = 0; t < 2; ++t) {
      if (fail_at) {
        EXPECT_EQ(r.error().display(), "IO error: disk full");
        EXPECT_EQ(tree_content(trees[t]), before(t)) << "tree " << t << " failing at " << *fail_at;
      } else {
        EXPECT_EQ(tree_content(trees[t]), after[t]);
      }
    }
    return reserved.load();
  };
  const size_t reservations = run(fresh_dir("batch_fail_count"), std::nullopt);
  ASSERT_GT(reservations, size_t{kKeys});
  // The first reservation is the batch's manifest.
  for (size_t fail_at : {size_t{2}, reservations / 2, reservations}) {
    SCOPED_TRACE(fail_at);
    auto dir = fresh_dir("batch_fail_at");
    run(dir, fail_at);
    Db db = open_or_die(standin_config_for(dir));
    for (int t = 0; t < 2; ++t) EXPECT_EQ(tree_content(*db.open_tree(t == 0 ? "a" : "b")), before(t)) << "reopened";
    Tree trees[2] = {*db.open_tree("a"), *db.open_tree("b")};
    std::vector<std::pair<Tree, Batch>> again;
    WriteModel after[2] = {before(0), before(1)};
    for (int t = 0; t < 2; ++t) again.emplace_back(trees[t], batch_for(t, after[t]));
    ASSERT_TRUE(apply_batches(std::move(again)));
    for (int t = 0; t < 2; ++t) EXPECT_EQ(tree_content(trees[t]), after[t]);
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
