// Load batches (whole-leaf installs, given as batches or as lists of
// writes): the same content as the same batches key by key (and as a
// std::map), a tree whose every level is ordered, linked and fenced, with
// leaves within their fill bounds, before and after a reopen and after a
// crash at any point of an install.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string_view>

#include "kv/sync/concurrency_control.h"
#include "kv/tree/bulk_install.h"
#include "tests/support/standin_log.h"
#include "kv/public/leaf_reads.h"
#include "kv_test_util.h"
#include "tests/support/sanitized.h"

namespace kelm {
namespace {

// The tree dump without page ids: what remains is every node's bounds,
// prefix length, keys and values, and its level and place in its level.
// (Read line by line: the dumps of large trees are megabytes.)
std::string shape(const Tree& t) {
  const std::string d = t.debug();
  std::string out;
  out.reserve(d.size());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t at = 0;
  while (at < d.size()) {
    size_t eol = d.find('\n', at);
    if (eol == std::string::npos) eol = d.size();
    std::string_view line(d.data() + at, eol - at);
    at = eol + 1;
    if (line.find("PageCache {") != std::string_view::npos) line = line.substr(0, line.find("PageCache {"));
    if (line.starts_with("\t\t")) {
      size_t k = 2;
      while (k < line.size() && is_digit(line[k])) ++k;
      if (k > 2 && line.substr(k).starts_with(": ")) {
        out += "\t\t";
        line = line.substr(k + 2);
      }
    }
    for (size_t i = 0; i < line.size();) {
      if (line.substr(i).starts_with("Some(") && i + 5 < line.size() && is_digit(line[i + 5])) {
        size_t k = i + 5;
        while (k < line.size() && is_digit(line[k])) ++k;
        if (k < line.size() && line[k] == ')') {
          out += "Some(_)";
          i = k + 1;
          continue;
        }
      }
      if (line.substr(i).starts_with("pointers: [")) {
        size_t close = line.find(']', i);
        out += "pointers";
        i = close + 1;
        continue;
      }
      out += line[i++];
    }
    out += '\n';
  }
  return out;
}

std::map<std::string, std::string> content(const Tree& t) {
  std::map<std::string, std::string> m;
  auto it = t.iter();
  while (auto kv = it.next()) {
    EXPECT_TRUE(*kv);
    if (!*kv) break;
    m.emplace(testing::str((*kv)->first), testing::str((*kv)->second));
  }
  return m;
}

// What `check_tree` found, level by level from the root.
struct TreeFacts {
  std::vector<size_t> nodes;  // per level
  size_t keys = 0;
  size_t min_leaf = SIZE_MAX, max_leaf = 0;
  size_t max_index = 0;
};

// Walks every level of `t` along its right links and checks the B-link
// invariants: each level starts at the empty key, ends unbounded, and each
// node's lo is the hi of the one before; stored keys ascend and lie in their
// node's range; an index node's first separator is its lo and each child it
// names starts at its separator, on the level below, in order; every node
// of a level below the root is named by a parent, except the right half of
// a split whose separator is still to be added (reached by its left
// sibling's link). The read changes nothing (no split, no merge).
TreeFacts check_tree(const Tree& t) {
  TreeFacts f;
  auto cc = tree::concurrency_control().read();
  auto guard = pin();
  TreeInner& in = *t.inner();
  auto node_at = [&](PageId pid) -> const Node& {
    auto got = in.pc().get(pid, guard);
    if (!got || !*got) throw std::runtime_error("page " + std::to_string(pid) + " unreadable");
    return (**got).as_node();
  };
  auto full = [](const Node& n, Bytes stored) {
    std::string k(reinterpret_cast<const char*>(n.lo.data()), n.prefix_len);
    return k + testing::str(stored);
  };
  std::vector<std::pair<std::string, PageId>> named{{"", in.root.load()}};  // by the level above
  PageId first = in.root.load();
  for (size_t level = 0;; ++level) {
    if (level > 16) throw std::runtime_error("tree too deep");
    f.nodes.push_back(0);
    std::vector<std::pair<std::string, PageId>> below;
    size_t next_named = 0;
    std::string prev_hi;
    bool leaves = false;
    for (PageId pid = first; pid != 0;) {
      const Node& n = node_at(pid);
      SCOPED_TRACE(fmt::format("level {} node {}", level, pid));
      ++f.nodes.back();
      leaves = n.is_leaf();
      EXPECT_FALSE(n.merging);
      EXPECT_EQ(testing::str(n.lo.bytes()), prev_hi);
      if (next_named < named.size() && named[next_named].second == pid) {
        EXPECT_EQ(named[next_named].first, testing::str(n.lo.bytes()));
        ++next_named;
      } else {
        // Reached by a link only: the right half of a split, never the
        // first of a level.
        EXPECT_NE(pid, first);
      }
      EXPECT_LE(n.prefix_len, std::min(n.lo.size(), n.hi.empty() ? n.lo.size() : n.hi.size()));
      std::string last;
      for (size_t i = 0; i < n.len(); ++i) {
        const std::string k = full(n, n.stored_key(i));
        if (i > 0) {
          EXPECT_LT(last, k);
        } else if (!leaves) {
          EXPECT_EQ(k, testing::str(n.lo.bytes()));
        }
        EXPECT_GE(k, testing::str(n.lo.bytes()));
        if (!n.hi.empty()) {
          EXPECT_LT(k, testing::str(n.hi.bytes()));
        }
        if (!leaves) below.emplace_back(k, n.index().pointers[i]);
        last = k;
      }
      if (leaves) {
        f.keys += n.len();
        f.min_leaf = std::min(f.min_leaf, n.len());
        f.max_leaf = std::max(f.max_leaf, n.len());
      } else {
        f.max_index = std::max(f.max_index, n.len());
      }
      prev_hi = testing::str(n.hi.bytes());
      if (n.next == 0) EXPECT_TRUE(n.hi.empty());
      pid = n.next;
    }
    EXPECT_EQ(prev_hi, "");
    EXPECT_EQ(next_named, named.size()) << "level " << level << " misses a node its parents name";
    if (leaves) return f;
    first = below.front().second;
    named = std::move(below);
  }
}

// The sanitizer builds run a quarter of the batches.
constexpr size_t kSlowdown = zudizid::testing::kSanitized ? 4 : 1;

struct Mode {
  const char* name;
  int append_pct;     // batches of keys past the current end
  int overwrite_pct;  // writes of a batch that replace or remove a stored key
  size_t max_batch;
  bool merges;
  size_t batches;
};

// The fill bounds: a leaf holds at most one key over the split threshold
// (a per-key write may leave it so; the next descent splits it), an index
// node at most one separator over its own; without removals no leaf of a
// tree of several falls under the merge threshold.
void check_bounds(const Mode& mode, const TreeFacts& f, size_t keys) {
  EXPECT_EQ(f.keys, keys);
  EXPECT_LE(f.max_leaf, 17u);
  EXPECT_LE(f.max_index, 257u);
  if (mode.overwrite_pct == 0 && f.nodes.back() > 1) {
    EXPECT_GE(f.min_leaf, 4u);
  }
}

// Applies the same random batches to two engines, as load batches to one
// and as plain batches to the other, and compares them.
void run(const Mode& mode, uint64_t seed, size_t batches) {
  tree::set_merges_enabled(mode.merges);
  auto dir_bulk = testing::fresh_dir("bulk_on"), dir_keys = testing::fresh_dir("bulk_off");
  std::optional<Db> bulk(testing::open_or_die(testing::config_for(dir_bulk)));
  std::optional<Db> keys(testing::open_or_die(testing::config_for(dir_keys)));
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(seed);
  uint64_t next_append = 0;
  auto random_key = [&] {
    static const char* prefixes[] = {"edge:", "node:aa", "n", ""};
    std::string k = prefixes[rng() % 4] + std::to_string(rng() % 100000);
    if (rng() % 6 == 0) k += std::string(rng() % 40, 'x');
    return k;
  };
  for (size_t b = 0; b < batches; ++b) {
    Batch batch;
    std::map<std::string, std::optional<std::string>> writes;
    size_t n = 1 + rng() % mode.max_batch;
    bool append = static_cast<int>(rng() % 100) < mode.append_pct;
    for (size_t i = 0; i < n; ++i) {
      std::string k;
      if (append) {
        char buf[32];
        snprintf(buf, sizeof buf, "zz%012llu", static_cast<unsigned long long>(next_append));
        next_append += 1 + rng() % 3;
        k = buf;
      } else if (!model.empty() && static_cast<int>(rng() % 100) < mode.overwrite_pct) {
        auto it = model.lower_bound(random_key());
        k = it == model.end() ? model.begin()->first : it->first;
      } else {
        k = random_key();
      }
      const auto stored = model.find(k);
      if (rng() % 10 == 0 && mode.overwrite_pct > 0) writes[k] = std::nullopt;
      else if (stored != model.end() && rng() % 4 == 0) writes[k] = stored->second;  // unchanged
      // Some values too long to be inline.
      else writes[k] = std::string(rng() % 3 == 0 ? 39 + rng() % 80 : rng() % 30, static_cast<char>('a' + rng() % 26));
    }
    // The same sets as a list of writes, out of key order, behind stale
    // writes of some of their keys that they must replace.
    std::vector<std::pair<IVec, IVec>> list, stale;
    bool removes = false;
    for (const auto& [k, v] : writes) {
      if (v) {
        batch.insert(k, *v);
        model[k] = *v;
        list.emplace_back(IVec::from_slice(k), IVec::from_slice(*v));
        if (rng() % 5 == 0) stale.emplace_back(IVec::from_slice(k), IVec::from_slice("stale"));
      } else {
        batch.remove(Tree::as_bytes(k));
        model.erase(k);
        removes = true;
      }
    }
    std::shuffle(list.begin(), list.end(), rng);
    list.insert(list.begin(), stale.begin(), stale.end());
    if (!removes && b % 2 == 1) {
      ASSERT_TRUE(apply_load_batch(bulk->default_tree(), std::move(list))) << "batch " << b;
    } else {
      ASSERT_TRUE(apply_load_batch(bulk->default_tree(), batch)) << "batch " << b;
    }
    ASSERT_TRUE(keys->default_tree().apply_batch(std::move(batch))) << "batch " << b;
    if (b % 40 == 39 || b + 1 == batches) {
      SCOPED_TRACE(fmt::format("batch {}", b));
      // The tree first: a scan's descents split full nodes.
      ASSERT_NO_FATAL_FAILURE(check_bounds(mode, check_tree(bulk->default_tree()), model.size()));
      ASSERT_EQ(content(bulk->default_tree()), model);
      ASSERT_EQ(content(keys->default_tree()), model);
    }
  }
  bulk.reset();
  keys.reset();
  bulk.emplace(testing::open_or_die(testing::config_for(dir_bulk)));
  SCOPED_TRACE("after reopen");
  check_bounds(mode, check_tree(bulk->default_tree()), model.size());
  EXPECT_EQ(content(bulk->default_tree()), model);
  tree::set_merges_enabled(true);
}

TEST(TreeBulkInstall, SameContentAndTreeInvariantsAsKeyByKey) {
  const Mode modes[] = {
      // Loads into an empty tree and past its end, large enough to split
      // index nodes and grow the root.
      {"append", 100, 0, 3000, true, 40},
      // New keys between stored ones, in runs of every length.
      {"interleaved", 0, 0, 400, true, 120},
      // Both, with overwrites (runs of them, some with unchanged values)
      // and removals mixed in (these go key by key, and make leaves merge).
      {"mixed", 30, 25, 300, true, 120},
      {"mixed, merges off", 30, 25, 300, false, 120},
      // Mostly rewrites of stored keys in large batches.
      {"rewrites", 20, 90, 2000, true, 60},
      // Batches large enough to be put in key order on several threads.
      {"huge batches", 10, 20, 200000, true, 4},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    run(m, 7 + m.max_batch, m.batches / kSlowdown);
  }
}

// A load into an empty key range (an empty tree, or a fresh prefix between
// stored keys) builds full leaves in key order, and parents take their
// separators up to their own threshold; the tree keeps its invariants and
// its content, also after a reopen.
TEST(TreeBulkInstall, LoadIntoEmptyRangeBuildsFullLeaves) {
  struct Case {
    const char* name;
    std::vector<std::string> stored;  // stored before, key by key
    size_t keys;                      // loaded: p{:06} for 0..keys
  };
  const Case cases[] = {
      {"empty tree, one leaf's worth and a bit", {}, 40},
      {"empty tree, several parents", {}, 20000},
      {"between stored keys", {"a", "b", "z"}, 3000},
      {"past the end", {"a", "b"}, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = testing::fresh_dir("bulk_full");
    std::optional<Db> db(testing::open_or_die(testing::config_for(dir)));
    std::map<std::string, std::string> model;
    for (const auto& k : c.stored) {
      ASSERT_TRUE(db->default_tree().insert(std::string_view(k), std::string_view("stored")));
      model[k] = "stored";
    }
    std::vector<std::pair<IVec, IVec>> writes;
    for (size_t i = 0; i < c.keys; ++i) {
      const std::string k = fmt::format("p{:06}", (i * 7919) % c.keys);
      const std::string v(i % 40, 'v');
      writes.emplace_back(IVec::from_slice(k), IVec::from_slice(v));
      model[k] = v;
    }
    ASSERT_TRUE(apply_load_batch(db->default_tree(), std::move(writes)));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "loaded" : "after reopen");
      const TreeFacts f = check_tree(db->default_tree());
      EXPECT_EQ(f.keys, model.size());
      EXPECT_LE(f.max_leaf, 16u);
      EXPECT_GE(f.min_leaf, c.stored.empty() ? 4u : 1u);
      // Full leaves: one more for the stored keys around the range, and one
      // per parent split (the per-key path makes it, and leaves room).
      const size_t parents = f.nodes.size() >= 2 ? f.nodes[f.nodes.size() - 2] : 1;
      EXPECT_LE(f.nodes.back(), (model.size() + 15) / 16 + 1 + parents);
      EXPECT_EQ(content(db->default_tree()), model);
      db.reset();
      db.emplace(testing::open_or_die(testing::config_for(dir)));
    }
  }
}

// A reader holding a leaf (its guard pinned) across a load that rebuilds
// that leaf bottom-up keeps seeing the leaf as it was.
TEST(TreeBulkInstall, PinnedReaderKeepsItsLeafAcrossBottomUpInstall) {
  auto dir = testing::fresh_dir("bulk_pinned");
  Db db = testing::open_or_die(testing::config_for(dir));
  Tree t = db.default_tree();
  ASSERT_TRUE(t.insert(std::string_view("a"), std::string_view("first")));
  ASSERT_TRUE(t.insert(std::string_view("z"), std::string_view("last")));
  auto guard = pin();
  auto found = tree::find(t, Tree::as_bytes(std::string_view("a")), guard);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  const Leaf* leaf = found->leaf;
  ASSERT_EQ(leaf->size(), 2u);
  Batch load;
  for (int i = 0; i < 2000; ++i) load.insert(fmt::format("m{:05}", i), "new");
  ASSERT_TRUE(apply_load_batch(t, std::move(load)));
  // The tree moved on; the pinned leaf did not.
  auto now = tree::find(t, Tree::as_bytes(std::string_view("a")), guard);
  ASSERT_TRUE(now && *now);
  EXPECT_NE(now->leaf, leaf);
  EXPECT_EQ(now->leaf->size(), 16u);
  EXPECT_EQ(leaf->size(), 2u);
  EXPECT_EQ(testing::str(found->value()), "first");
  EXPECT_EQ(testing::str(leaf->key(1)), "z");
  EXPECT_EQ(testing::str(leaf->value(1)), "last");
}

// A crash after any message of a bottom-up install (leaves, parents, the
// parent and root splits the load runs into) recovers the tree without the
// torn batch, or, after its last message, with all of it; the tree keeps
// its invariants either way.
TEST(TreeBulkInstall, CrashAtEveryStepOfBottomUpInstall) {
  const std::map<std::string, std::string> before{{"a", "stored"}, {"z", "stored"}};
  std::map<std::string, std::string> after = before;
  constexpr int kLoaded = 5000;  // more leaves than a parent holds
  for (int i = 0; i < kLoaded; ++i) after[fmt::format("m{:05}", i)] = fmt::format("v{}", i);
  // Runs the load on a fresh store and crashes it after `keep` of the
  // load's messages (all: SIZE_MAX); returns the ends of the load's messages.
  auto load_and_crash = [&](const std::filesystem::path& dir, size_t keep) {
    std::vector<Lsn> ends;
    {
      Db db = testing::open_or_die(testing::standin_config_for(dir));
      Tree t = db.default_tree();
      for (const auto& [k, v] : before) EXPECT_TRUE(t.insert(std::string_view(k), std::string_view(v)));
      EXPECT_TRUE(t.flush());
      auto& log = db.context().pagecache->log();
      ends.push_back(log.max_reserved_lsn());
      pagecache::standin::Faults f;
      f.freeze_stable = true;
      f.on_reserve = [&](pagecache::LogKind, PageId) -> std::optional<Error> {
        ends.push_back(log.max_reserved_lsn());
        return std::nullopt;
      };
      pagecache::standin::set_faults(f);
      Batch load;
      for (int i = 0; i < kLoaded; ++i) load.insert(fmt::format("m{:05}", i), fmt::format("v{}", i));
      EXPECT_TRUE(apply_load_batch(t, std::move(load)));
      pagecache::standin::clear_faults();
      pagecache::standin::set_faults({.freeze_stable = true});
      ends.push_back(log.max_reserved_lsn());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    }
    pagecache::standin::crash(dir, ends[std::min(keep, ends.size() - 1)]);
    pagecache::standin::clear_faults();
    return ends;
  };
  auto dir = testing::fresh_dir("bulk_crash");
  const std::vector<Lsn> ends = load_and_crash(dir, SIZE_MAX);
  pagecache::standin::forget(dir);
  // The load's leaves, its parents and more.
  ASSERT_GT(ends.size(), kLoaded / 16);
  std::vector<size_t> keeps;
  for (size_t keep = 0; keep + 1 < ends.size(); keep += kSlowdown) keeps.push_back(keep);
  keeps.push_back(ends.size() - 1);
  for (size_t keep : keeps) {
    SCOPED_TRACE(fmt::format("crash after {} of {} messages", keep, ends.size() - 1));
    auto d = testing::fresh_dir("bulk_crash");
    ASSERT_EQ(load_and_crash(d, keep), ends);
    Db db = testing::open_or_die(testing::standin_config_for(d));
    const bool whole = keep + 1 == ends.size();
    const TreeFacts f = check_tree(db.default_tree());
    EXPECT_EQ(f.keys, whole ? after.size() : before.size());
    EXPECT_LE(f.max_leaf, 16u);
    if (whole) {
      // Full leaves, but for one per parent split (see above).
      EXPECT_LE(f.nodes.back(), (after.size() + 15) / 16 + 1 + f.nodes[f.nodes.size() - 2]);
    }
    ASSERT_EQ(content(db.default_tree()), whole ? after : before);
    pagecache::standin::forget(d);
  }
}

// A leaf holds its keys and values in one buffer, each value after its key
// in key order (what a scan reads fastest), and reads them as written:
// installed by a load batch, after a later write to it, and read back
// after a reopen.
TEST(TreeBulkInstall, InstalledLeavesHoldTheirValuesTogether) {
  auto dir = testing::fresh_dir("bulk_gather");
  std::optional<Db> db(testing::open_or_die(testing::config_for(dir)));
  auto value_of = [](size_t i) { return fmt::format("{:08}-{}", i, std::string(40 + i % 50, 'v')); };
  constexpr size_t kKeys = 5000;
  std::vector<std::pair<IVec, IVec>> writes;
  // Allocated out of key order, as records of random ids are.
  for (size_t j = 0; j < kKeys; ++j) {
    const size_t i = (j * 7919) % kKeys;
    writes.emplace_back(IVec::from_slice(fmt::format("node:{:06}", i)), IVec::from_slice(value_of(i)));
  }
  ASSERT_TRUE(apply_load_batch(db->default_tree(), std::move(writes)));
  ASSERT_TRUE(db->default_tree().insert(std::string_view("node:000100"), std::string_view("changed")));

  auto check = [&] {
    size_t seen = 0, adjacent = 0;
    const uint8_t* end_of_last = nullptr;
    auto r = visit_range(db->default_tree(), Bound::unbounded(), Bound::unbounded(), [&](Bytes key, Bytes value) {
      const std::string want = seen == 100 ? "changed" : value_of(seen);
      EXPECT_EQ(std::string(key.begin(), key.end()), fmt::format("node:{:06}", seen));
      EXPECT_EQ(std::string(value.begin(), value.end()), want);
      // The stored key (the full one less the leaf's prefix) lies between.
      if (value.data() > end_of_last && value.data() <= end_of_last + key.size()) ++adjacent;
      end_of_last = value.data() + value.size();
      ++seen;
      return true;
    });
    EXPECT_TRUE(r);
    EXPECT_EQ(seen, kKeys);
    // Leaves hold sixteen keys: all but a leaf's first value follow the one
    // before them.
    EXPECT_GT(adjacent, kKeys * 3 / 4);
  };
  check();
  db.reset();
  db.emplace(testing::open_or_die(testing::config_for(dir)));
  check();
}

// A failure part-way through a load batch: where it strikes.
struct FailCase {
  const char* name;
  int stored;    // keys stored before the batch: k{i*2}
  int new_keys;  // the batch: k{j*stride+1} spread over them, and rewrites
  int fail_at;   // the n-th log reservation fails (0: none)
  // Instead: the batch also removes the first stored key, and the removal's
  // link fails. Threaded batches apply it in order, after every chunk has
  // installed its runs ahead: none of those is taken yet.
  bool fail_first_removal = false;
};

// A load batch that fails (some runs already installed as whole leaves, some
// not; on one thread or several) is undone; one cut off by a crash between
// its manifest and its last write is not recovered.
TEST(TreeBulkInstall, FailedOrTornLoadBatchLeavesTheStoredContent) {
  const FailCase cases[] = {
      // New keys between stored ones and rewrites of stored keys, in runs
      // long enough to split leaves.
      {"small, no failure", 300, 400, 0},
      {"small, first", 300, 400, 1},
      {"small, second", 300, 400, 2},
      {"small, 7th", 300, 400, 7},
      {"small, 30th", 300, 400, 30},
      // Large enough to be installed on several threads: the failure strikes
      // on any of them, early or late, or after them.
      {"threaded, no failure", 30000, 6000, 0},
      {"threaded, first write", 30000, 6000, 2},
      {"threaded, 40th", 30000, 6000, 40},
      {"threaded, 700th", 30000, 6000, 700},
      {"threaded, in order", 30000, 6000, 0, true},
  };
  const auto before_threaded = tree::parallel_install_stats();
  for (const FailCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    auto dir = testing::fresh_dir("bulk_fail");
    std::map<std::string, std::string> before;
    Lsn flushed = 0, end = 0;
    const bool fails = fc.fail_at > 0 || fc.fail_first_removal;
    {
      Db db = testing::open_or_die(testing::standin_config_for(dir));
      Tree t = db.default_tree();
      Batch base;
      for (int i = 0; i < fc.stored; ++i) {
        base.insert(fmt::format("k{:06}", i * 2), "old");
        before[fmt::format("k{:06}", i * 2)] = "old";
      }
      ASSERT_TRUE(apply_load_batch(t, std::move(base)));
      ASSERT_TRUE(t.flush());
      flushed = db.context().pagecache->log().max_reserved_lsn();
      std::map<std::string, std::string> after = before;
      Batch b;
      const int stride = std::max(2, fc.stored * 2 / fc.new_keys);
      for (int i = 0; i < fc.new_keys; ++i) {
        // Every third key rewrites a stored one.
        std::string k = fmt::format("k{:06}", i * stride + (i % 3 == 0 ? 0 : 1));
        b.insert(k, "new" + std::to_string(i));
        after[k] = "new" + std::to_string(i);
      }
      PageId first_leaf = 0;
      if (fc.fail_first_removal) {
        b.remove(std::string_view("k000000"));
        after.erase("k000000");
        auto guard = pin();
        auto v = t.inner()->view_for_key(Tree::as_bytes(std::string_view("k000000")), guard);
        ASSERT_TRUE(v);
        first_leaf = v->pid;
      }
      pagecache::standin::Faults f;
      f.freeze_stable = true;  // nothing after this point is known durable
      std::atomic<int> reserved{0};
      f.on_reserve = [&](pagecache::LogKind kind, PageId pid) -> std::optional<Error> {
        const bool hit = fc.fail_first_removal ? kind == pagecache::LogKind::Link && pid == first_leaf
                                               : ++reserved == fc.fail_at;
        if (hit) return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::Other, "disk full"));
        return std::nullopt;
      };
      pagecache::standin::set_faults(f);
      auto r = apply_load_batch(t, std::move(b));
      end = db.context().pagecache->log().max_reserved_lsn();
      f.on_reserve = nullptr;
      pagecache::standin::set_faults(f);
      if (fails) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "IO error: disk full");
        EXPECT_EQ(content(t), before);
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(content(t), after);
      }
    }
    // The log ends just before the batch's last message (or where it was
    // flushed, when the batch reserved nothing).
    pagecache::standin::crash(dir, std::max(end - 1, flushed));
    pagecache::standin::clear_faults();
    Db db = testing::open_or_die(testing::standin_config_for(dir));
    EXPECT_EQ(content(db.default_tree()), before);
  }
  // The threaded cases did run on several threads.
  EXPECT_GE(tree::parallel_install_stats().batches - before_threaded.batches, 5u);
}

// Load batches large enough to be installed on several threads, against the
// same batches key by key, over a tree whose root is close to splitting:
// hundreds of parents, parents splitting in the middle of a batch, the root
// splitting among them (chunks installed ahead of it are put back), and a
// third level after that.
TEST(TreeBulkInstall, ThreadedLoadBatchesSameAsKeyByKey) {
  auto dir_bulk = testing::fresh_dir("threaded_on"), dir_keys = testing::fresh_dir("threaded_off");
  std::optional<Db> bulk(testing::open_or_die(testing::config_for(dir_bulk)));
  std::optional<Db> keys(testing::open_or_die(testing::config_for(dir_keys)));
  std::map<std::string, std::string> model;
  // Keys stored in order key by key fill leaves with 9 and parents with 129
  // leaves: the root gets about 245 children of the 257 it holds. (A load
  // batch would build full leaves.)
  constexpr int kStored = 285000;
  for (int from = 0; from < kStored; from += 25000) {
    Batch a, b;
    for (int i = from; i < std::min(kStored, from + 25000); ++i) {
      std::string k = fmt::format("k{:07}0", i);
      a.insert(k, "v");
      b.insert(k, "v");
      model[k] = "v";
    }
    ASSERT_TRUE(bulk->default_tree().apply_batch(std::move(a)));
    ASSERT_TRUE(keys->default_tree().apply_batch(std::move(b)));
  }
  const auto stats_before = tree::parallel_install_stats();
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::optional<std::string>> writes;
    // Many new keys under a few parents in the lower half (they split, and
    // their separators fill the root) ...
    const int hot = 20000 + round * 30000;
    for (int i = 0; i < 14000; ++i) writes[fmt::format("k{:07}5{}", hot + static_cast<int>(rng() % 9000), rng() % 1000)] = "hot";
    // ... and new keys, rewrites and removals spread over all of them.
    for (int i = 0; i < 4000; ++i) writes[fmt::format("k{:07}3", static_cast<int>(rng() % kStored))] = "spread";
    for (int i = 0; i < 600; ++i) writes[fmt::format("k{:07}0", static_cast<int>(rng() % kStored))] = "rewrite";
    for (int i = 0; i < 100; ++i) writes[fmt::format("k{:07}0", static_cast<int>(rng() % kStored))] = std::nullopt;
    Batch a, b;
    for (const auto& [k, v] : writes) {
      if (v) {
        a.insert(k, *v);
        b.insert(k, *v);
        model[k] = *v;
      } else {
        a.remove(Tree::as_bytes(k));
        b.remove(Tree::as_bytes(k));
        model.erase(k);
      }
    }
    const auto before_round = tree::parallel_install_stats();
    ASSERT_TRUE(apply_load_batch(bulk->default_tree(), std::move(a)));
    ASSERT_TRUE(keys->default_tree().apply_batch(std::move(b)));
    ASSERT_EQ(shape(bulk->default_tree()), shape(keys->default_tree()));
    // The batch was cut on several threads; on the first round every
    // descent is clean, and the pieces' chunks join without a second cut.
    const auto after_round = tree::parallel_install_stats();
    EXPECT_GT(after_round.cut_pieces, before_round.cut_pieces);
    if (round == 0) {
      EXPECT_EQ(after_round.cut_redone, before_round.cut_redone);
    }
  }
  const auto stats = tree::parallel_install_stats();
  EXPECT_EQ(stats.batches - stats_before.batches, 3u);
  EXPECT_GT(stats.chunks_ahead - stats_before.chunks_ahead, 500u);
  EXPECT_GT(stats.chunks_put_back, stats_before.chunks_put_back);
  EXPECT_EQ(content(bulk->default_tree()), model);
  bulk.reset();
  keys.reset();
  bulk.emplace(testing::open_or_die(testing::config_for(dir_bulk)));
  keys.emplace(testing::open_or_die(testing::config_for(dir_keys)));
  EXPECT_EQ(shape(bulk->default_tree()), shape(keys->default_tree())) << "after reopen";
  EXPECT_EQ(content(bulk->default_tree()), model) << "after reopen";
}

}  // namespace
}  // namespace kelm
