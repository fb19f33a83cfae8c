// Key writes of a batch that move the leaf's node into the new record instead
// of copying it, and free the records they replace between two keys: never
// while a reader may hold the record, and the stored result is that of the
// copying path.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/sync/concurrency_control.h"
#include "kv/tree/tree.h"

#include "kv_test_util.h"

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;

std::string key_of(int i) { return "key:" + std::to_string(1000 + i); }
// Long values live in shared buffers, short ones inside the entry.
std::string value_of(int i, int round) {
  std::string v = "value " + std::to_string(i) + " round " + std::to_string(round);
  if (i % 2 == 0) v += std::string(60, 'x');
  return v;
}

// Every key and value of a leaf, as bytes.
std::vector<std::pair<std::string, std::string>> contents(const Node& n) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < n.leaf().size(); ++i)
    out.emplace_back(str(IVec::from_slice(n.leaf().key(i))), str(IVec::from_slice(n.leaf().value(i))));
  return out;
}

std::map<std::string, std::string> scan(const Tree& t) {
  std::map<std::string, std::string> out;
  auto it = t.iter();
  while (auto kv = it.next()) out.emplace(str((*kv)->first), str((*kv)->second));
  return out;
}

// Batches that overwrite, add and remove keys of one leaf, mirrored in `model`.
void write_rounds(const Tree& t, std::map<std::string, std::string>& model, int from, int rounds) {
  for (int round = from; round < from + rounds; ++round) {
    Batch b;
    for (int i = 0; i < 6; ++i) {
      const int k = (round * 7 + i * 3) % 12;
      if ((round + i) % 5 == 0) {
        b.remove(key_of(k));
        model.erase(key_of(k));
      } else {
        b.insert(key_of(k), value_of(k, round));
        model[key_of(k)] = value_of(k, round);
      }
    }
    ASSERT_TRUE(t.apply_batch(std::move(b)));
  }
}

// A reader pinned across many batch writes to its leaf keeps seeing the leaf
// and the value it holds, whether the writes run on another thread or on the
// reader's own (its outer pin); once it lets go, the writes move nodes, and
// the tree holds what the model holds, also after a reopen.
TEST(MovedLinks, PinnedReaderKeepsItsPage) {
  for (bool same_thread : {false, true}) {
    SCOPED_TRACE(same_thread ? "writer on the reader's thread" : "writer on another thread");
    auto dir = fresh_dir("moved_links");
    std::map<std::string, std::string> model;
    {
      Db db = open_or_die(config_for(dir));
      Tree t = *db.open_tree("t");
      write_rounds(t, model, 0, 1);
      const std::string held_key = model.begin()->first;
      // A value handed out as a string shares its leaf's buffer: writes that
      // change the leaf, in place ones too, leave it as it was.
      const IVec handed_out = **t.get(held_key);
      const std::string handed_before = str(handed_out);
      {
        auto guard = pin();
        const Node* leaf = nullptr;
        {
          auto cc = tree::concurrency_control().read();
          auto v = t.inner()->view_for_key(Tree::as_bytes(held_key), guard);
          ASSERT_TRUE(v);
          leaf = &v->node();
        }
        auto value = tree::find(t, Tree::as_bytes(held_key), guard);
        ASSERT_TRUE(value && *value);
        const auto leaf_before = contents(*leaf);
        auto value_str = [&] { return str(IVec::from_slice(value->value())); };
        const std::string value_before = value_str();
        ASSERT_EQ(leaf_before.size(), model.size());
        const uint64_t moved_before = pagecache::PageCache::moved_links_for_test();
        const uint64_t freed_before = pagecache::SoleWriter::freed_for_test();
        if (same_thread) {
          write_rounds(t, model, 1, 200);
        } else {
          std::thread writer([&] { write_rounds(t, model, 1, 200); });
          writer.join();
        }
        EXPECT_EQ(pagecache::PageCache::moved_links_for_test(), moved_before);
        EXPECT_EQ(pagecache::SoleWriter::freed_for_test(), freed_before);
        EXPECT_EQ(contents(*leaf), leaf_before);
        EXPECT_EQ(value_str(), value_before);
      }
      const uint64_t moved_before = pagecache::PageCache::moved_links_for_test();
      const uint64_t freed_before = pagecache::SoleWriter::freed_for_test();
      write_rounds(t, model, 201, 50);
      EXPECT_GT(pagecache::PageCache::moved_links_for_test(), moved_before);
      EXPECT_GE(pagecache::SoleWriter::freed_for_test(), freed_before + 50);
      EXPECT_EQ(scan(t), model);
      for (const auto& [k, v] : model) EXPECT_EQ(str(**t.get(k)), v);
      EXPECT_EQ(str(handed_out), handed_before);
      EXPECT_TRUE(!model.contains(held_key) || model.at(held_key) != handed_before);
      ASSERT_TRUE(db.flush());
    }
    Db db = open_or_die(config_for(dir));
    Tree t = *db.open_tree("t");
    EXPECT_EQ(scan(t), model);
  }
}

// Random batches over many leaves (splits and merges on the way) give the
// same tree with moved nodes as a model, before and after a reopen.
TEST(MovedLinks, RandomBatchesMatchTheModel) {
  auto dir = fresh_dir("moved_links_random");
  std::map<std::string, std::string> model;
  std::mt19937 rng(7);
  {
    Db db = open_or_die(config_for(dir));
    Tree t = *db.open_tree("t");
    const uint64_t moved_before = pagecache::PageCache::moved_links_for_test();
    for (int round = 0; round < 300; ++round) {
      Batch b;
      for (int i = 0; i < 16; ++i) {
        const int k = static_cast<int>(rng() % 2000);
        if (rng() % 3 == 0) {
          b.remove(key_of(k));
          model.erase(key_of(k));
        } else {
          b.insert(key_of(k), value_of(k, round));
          model[key_of(k)] = value_of(k, round);
        }
      }
      ASSERT_TRUE(t.apply_batch(std::move(b)));
    }
    EXPECT_GT(pagecache::PageCache::moved_links_for_test(), moved_before);
    EXPECT_EQ(scan(t), model);
    ASSERT_TRUE(db.flush());
  }
  Db db = open_or_die(config_for(dir));
  EXPECT_EQ(scan(*db.open_tree("t")), model);
}

// One large batch (splits, then merges as its keys go again) frees the
// records it replaces as it goes: every write replaces at least one record,
// and all of them are freed before the batch's guard drops. The tree holds
// the model's keys.
TEST(MovedLinks, LargeBatchFreesReplacedRecordsAsItGoes) {
  auto dir = fresh_dir("moved_links_large");
  Db db = open_or_die(config_for(dir));
  Tree t = *db.open_tree("t");
  std::map<std::string, std::string> model;
  for (bool adding : {true, false}) {
    SCOPED_TRACE(adding ? "adding" : "removing");
    Batch b;
    for (int i = 0; i < 5000; ++i) {
      const int k = static_cast<int>((i * 7919L) % 5000);
      if (adding) {
        b.insert(key_of(k), value_of(k, 0));
        model[key_of(k)] = value_of(k, 0);
      } else if (k % 4 != 0) {
        b.remove(key_of(k));
        model.erase(key_of(k));
      }
    }
    const size_t writes = b.size();
    const uint64_t freed_before = pagecache::SoleWriter::freed_for_test();
    ASSERT_TRUE(t.apply_batch(std::move(b)));
    EXPECT_GE(pagecache::SoleWriter::freed_for_test() - freed_before, writes);
    EXPECT_EQ(scan(t), model);
  }
}

}  // namespace
}  // namespace kelm
