// Load batches (whole-leaf installs) against the same batches key by key:
// the same content (and that of a std::map) and the same node shapes,
// before and after a reopen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <regex>

#include "kv/tree/bulk_install.h"
#include "kv_test_util.h"

namespace kelm {
namespace {

// The tree dump without page ids: what remains is every node's bounds,
// prefix length, keys and values, and its level and place in its level.
std::string shape(const Tree& t) {
  std::string d = t.debug();
  d = std::regex_replace(d, std::regex("PageCache \\{[^\n]*"), "");
  d = std::regex_replace(d, std::regex("\t\t[0-9]+: "), "\t\t");
  d = std::regex_replace(d, std::regex("Some\\([0-9]+\\)"), "Some(_)");
  d = std::regex_replace(d, std::regex("pointers: \\[[0-9, ]*\\]"), "pointers");
  return d;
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

// The sanitizer builds run a quarter of the batches.
#ifdef ZUDIZID_SANITIZED
constexpr size_t kSlowdown = 4;
#else
constexpr size_t kSlowdown = 1;
#endif

struct Mode {
  const char* name;
  int append_pct;     // batches of keys past the current end
  int overwrite_pct;  // writes of a batch that replace or remove a stored key
  size_t max_batch;
  bool merges;
  size_t batches;
};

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
      else writes[k] = std::string(rng() % 30, static_cast<char>('a' + rng() % 26));
    }
    for (const auto& [k, v] : writes) {
      if (v) {
        batch.insert(k, *v);
        model[k] = *v;
      } else {
        batch.remove(Tree::as_bytes(k));
        model.erase(k);
      }
    }
    ASSERT_TRUE(apply_load_batch(bulk->default_tree(), batch)) << "batch " << b;
    ASSERT_TRUE(keys->default_tree().apply_batch(std::move(batch))) << "batch " << b;
    if (b % 40 == 39 || b + 1 == batches) {
      // Shapes first: a scan's descents split full nodes.
      ASSERT_EQ(shape(bulk->default_tree()), shape(keys->default_tree())) << mode.name << " batch " << b;
      ASSERT_EQ(content(bulk->default_tree()), model) << mode.name << " batch " << b;
      ASSERT_EQ(content(keys->default_tree()), model) << mode.name << " batch " << b;
    }
  }
  bulk.reset();
  keys.reset();
  bulk.emplace(testing::open_or_die(testing::config_for(dir_bulk)));
  keys.emplace(testing::open_or_die(testing::config_for(dir_keys)));
  EXPECT_EQ(shape(bulk->default_tree()), shape(keys->default_tree())) << mode.name << " after reopen";
  EXPECT_EQ(content(bulk->default_tree()), model) << mode.name << " after reopen";
  tree::set_merges_enabled(true);
}

TEST(TreeBulkInstall, SameContentAndShapeAsKeyByKey) {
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
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    run(m, 7 + m.max_batch, m.batches / kSlowdown);
  }
}

// A load batch of new keys between stored ones and rewrites of stored keys,
// in runs long enough to split leaves.
Batch load_batch(std::map<std::string, std::string>* model) {
  Batch b;
  for (int i = 0; i < 400; ++i) {
    std::string k = fmt::format("k{:05}", i * 2 + (i % 3 == 0 ? 0 : 1));
    b.insert(k, "new" + std::to_string(i));
    if (model) (*model)[k] = "new" + std::to_string(i);
  }
  return b;
}

// A load batch that fails at its n-th log reservation (some runs already
// installed as whole leaves, some not) is undone; one cut off by a crash
// between its manifest and its last write is not recovered.
TEST(TreeBulkInstall, FailedOrTornLoadBatchLeavesTheStoredContent) {
  for (int fail_at : {0, 1, 2, 7, 30}) {
    SCOPED_TRACE(fail_at);
    auto dir = testing::fresh_dir("bulk_fail");
    std::map<std::string, std::string> before;
    Lsn flushed = 0, end = 0;
    {
      Db db = testing::open_or_die(testing::standin_config_for(dir));
      Tree t = db.default_tree();
      Batch base;
      for (int i = 0; i < 300; ++i) {
        base.insert(fmt::format("k{:05}", i * 2), "old");
        before[fmt::format("k{:05}", i * 2)] = "old";
      }
      ASSERT_TRUE(apply_load_batch(t, std::move(base)));
      ASSERT_TRUE(t.flush());
      flushed = db.context().pagecache->log().max_reserved_lsn();
      pagecache::standin::Faults f;
      f.freeze_stable = true;  // nothing after this point is known durable
      int reserved = 0;
      if (fail_at > 0) {
        f.on_reserve = [&](pagecache::LogKind, PageId) -> std::optional<Error> {
          if (++reserved == fail_at) return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::Other, "disk full"));
          return std::nullopt;
        };
      }
      pagecache::standin::set_faults(f);
      std::map<std::string, std::string> after = before;
      auto r = apply_load_batch(t, load_batch(&after));
      end = db.context().pagecache->log().max_reserved_lsn();
      f.on_reserve = nullptr;
      pagecache::standin::set_faults(f);
      if (fail_at > 0) {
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
}

}  // namespace
}  // namespace kelm
