// Random operations on several named trees checked against std::map.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kv/public/leaf_reads.h"
#include "kv_test_util.h"

namespace kelm::testing {

// Runs `ops` random operations; reopens the engine every `reopen_every` ops
// (0: never); a small `cache_bytes` makes pages move in and out of memory.
inline void run_model(uint64_t seed, size_t ops, bool merges, size_t reopen_every, uint64_t cache_bytes) {
  // The setting lives outside the Db, so it is made before the first open and put back to true at
  // the end of the run.
  tree::set_merges_enabled(merges);
  auto dir = fresh_dir("model");
  auto cfg = config_for(dir);
  cfg.cache_capacity(cache_bytes);
  // Held in an optional so that the engine can be destroyed and opened again on the same directory
  // within the loop.
  std::optional<Db> db(open_or_die(cfg));
  const std::vector<std::string> names = {"edges", "versioned_edges", "", "embeddings"};
  std::vector<std::map<std::string, std::string>> model(names.size());
  // Every choice below draws from this one generator, so a seed replays the same run; an added or
  // removed draw changes all the operations after it.
  std::mt19937_64 rng(seed);
  auto key = [&]() {
    // Shared prefixes of varying length so nodes get prefix-encoded keys.
    static const char* prefixes[] = {"node:", "node:aa", "edge:", "idx:prop:name:", "z", ""};
    std::string k = prefixes[rng() % 6];
    int n = static_cast<int>(rng() % 4000);
    k += std::to_string(n);
    if (rng() % 8 == 0) k += std::string(rng() % 30, 'x');
    return k;
  };
  auto value = [&]() {
    std::string v(rng() % 40, 'a');
    for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
    // One value in fifty becomes 500 to 2499 bytes long; the others have 0 to 39 bytes, so empty
    // values are stored too.
    if (rng() % 50 == 0) v.assign(500 + rng() % 2000, 'L');
    return v;
  };
  // Mostly keys that exist: the stored key at or after a random one.
  auto existing_or_random = [&](const std::map<std::string, std::string>& m) {
    std::string k = key();
    if (rng() % 2 == 0) return k;
    auto it = m.lower_bound(k);
    // Past the last key, or in an empty model, there is nothing to pick and the random key is
    // used.
    return it == m.end() ? k : it->first;
  };
  for (size_t op = 0; op < ops; ++op) {
    if (reopen_every && op > 0 && op % reopen_every == 0) {
      // emplace evaluates its argument before it destroys the old value, so without this reset two
      // engines would have the directory open at once.
      db.reset();
      db.emplace(open_or_die(cfg));
    }
    size_t ti = rng() % names.size();
    auto t = db->open_tree(names[ti]);
    ASSERT_TRUE(t) << t.error().display();
    auto& m = model[ti];
    // Out of 100: 35 inserts, 20 removes, 20 gets, 5 counter updates, 8 batches, 6 ranges, 5
    // prefix scans and 1 flush.
    int kind = static_cast<int>(rng() % 100);
    if (kind < 35) {
      std::string k = key(), v = value();
      auto prev = t->insert(k, v);
      ASSERT_TRUE(prev) << prev.error().display();
      auto it = m.find(k);
      // The outer result says whether the call worked, the inner optional whether the key had a
      // value. The model is changed only after this comparison, as it still holds the expected old
      // value.
      ASSERT_EQ(prev->has_value(), it != m.end()) << "op " << op << " insert " << k;
      if (it != m.end()) {
        ASSERT_EQ(str(**prev), it->second);
      }
      m[k] = v;
    } else if (kind < 55) {
      std::string k = existing_or_random(m);
      auto prev = t->remove(k);
      ASSERT_TRUE(prev);
      auto it = m.find(k);
      ASSERT_EQ(prev->has_value(), it != m.end()) << "op " << op << " remove " << k;
      if (it != m.end()) {
        ASSERT_EQ(str(**prev), it->second);
        m.erase(it);
      }
    } else if (kind < 75) {
      std::string k = existing_or_random(m);
      auto g = t->get(k);
      ASSERT_TRUE(g);
      auto it = m.find(k);
      ASSERT_EQ(g->has_value(), it != m.end()) << "op " << op << " get " << k;
      if (it != m.end()) {
        ASSERT_EQ(str(**g), it->second);
      }
      std::string in_place;
      auto w = t->get_with(Tree::as_bytes(k), [&](Bytes v) { in_place.assign(v.begin(), v.end()); });
      ASSERT_TRUE(w);
      ASSERT_EQ(*w, it != m.end()) << "op " << op << " get_with " << k;
      if (it != m.end()) {
        ASSERT_EQ(in_place, it->second);
      }
    } else if (kind < 80) {
      std::string k = "counter:" + std::to_string(rng() % 5);
      uint64_t operand = rng() % 1000000;
      // Keeps the larger number: a stored 500 with operand 300 stays 500, and a missing key takes
      // the operand. Only this branch writes "counter:" keys, so their values are always ones
      // be64_ivec made.
      auto prev = t->fetch_and_update(Tree::as_bytes(k), [&](const std::optional<IVec>& cur) {
        return std::optional<IVec>(be64_ivec(std::max(cur ? be64(cur) : operand, operand)));
      });
      ASSERT_TRUE(prev);
      auto it = m.find(k);
      ASSERT_EQ(prev->has_value(), it != m.end());
      if (it != m.end()) {
        ASSERT_EQ(str(**prev), it->second);
      }
      // Worked out before the model is written, because m[k] below overwrites the string that it
      // points to.
      uint64_t stored = it == m.end() ? operand : std::max(be64(IVec::from_slice(it->second)), operand);
      m[k] = str(be64_ivec(stored));
    } else if (kind < 88) {
      Batch b;
      // Holds the last write per key, nullopt for a remove. A key inserted and then removed in one
      // batch must end up absent, so later writes have to win.
      std::map<std::string, std::optional<std::string>> writes;
      size_t n = rng() % 40;
      for (size_t i = 0; i < n; ++i) {
        std::string k = key();
        if (rng() % 4 == 0) {
          b.remove(k);
          writes[k] = std::nullopt;
        } else {
          std::string v = value();
          b.insert(k, v);
          writes[k] = v;
        }
      }
      ASSERT_TRUE(t->apply_batch(std::move(b)));
      for (auto& [k, v] : writes) {
        if (v) {
          m[k] = *v;
        } else {
          m.erase(k);
        }
      }
    } else if (kind < 94) {
      std::string a = key(), b = key();
      // Without the swap the model's start could lie beyond mend, and the walk would never meet
      // its end.
      if (b < a) std::swap(a, b);
      bool incl = rng() % 2;
      auto it = t->range(Bound::included(IVec::from_slice(a)),
                         incl ? Bound::included(IVec::from_slice(b)) : Bound::excluded(IVec::from_slice(b)));
      auto mit = m.lower_bound(a);
      // upper_bound stops after b and so takes it in; lower_bound stops before it.
      auto mend = incl ? m.upper_bound(b) : m.lower_bound(b);
      size_t limit = rng() % 200;
      for (size_t i = 0; i < limit; ++i) {
        auto item = it.next();
        if (mit == mend) {
          ASSERT_FALSE(item) << "op " << op;
          break;
        }
        // First that an entry came at all, then that reading it did not fail.
        ASSERT_TRUE(item && *item) << "op " << op;
        ASSERT_EQ(str((*item)->first), mit->first);
        ASSERT_EQ(str((*item)->second), mit->second);
        ++mit;
      }
      // The same range in place, from a lower bound that may exclude itself.
      bool lo_excluded = rng() % 2;
      auto vit = lo_excluded ? m.upper_bound(a) : m.lower_bound(a);
      size_t visited = 0;
      // The callback counts an entry after it has been handed over, so a limit of 0 could not be
      // kept; at least one entry is allowed.
      const size_t vlimit = std::max<size_t>(limit, 1);
      auto r = visit_range(*t, lo_excluded ? Bound::excluded(IVec::from_slice(a)) : Bound::included(IVec::from_slice(a)),
                           incl ? Bound::included(IVec::from_slice(b)) : Bound::excluded(IVec::from_slice(b)),
                           [&](Bytes k, Bytes v) {
                             EXPECT_TRUE(vit != mend) << "op " << op;
                             // EXPECT does not leave the callback, so this return keeps the end
                             // iterator from being dereferenced below.
                             if (vit == mend) return false;
                             EXPECT_EQ(std::string(k.begin(), k.end()), vit->first) << "op " << op;
                             EXPECT_EQ(std::string(v.begin(), v.end()), vit->second) << "op " << op;
                             ++vit;
                             // Returning false ends the visit: with vlimit 3 the third entry
                             // returns false.
                             return ++visited < vlimit;
                           });
      ASSERT_TRUE(r) << r.error().display();
      // A visit may end only at its limit or at the end of the model's range; this catches one
      // that stops early.
      ASSERT_TRUE(visited == vlimit || vit == mend) << "op " << op;
    } else if (kind < 99) {
      static const char* prefixes[] = {"node:", "edge:", "idx:", "counter:", "z"};
      std::string p = prefixes[rng() % 5];
      auto it = t->scan_prefix(p);
      auto mit = m.lower_bound(p);
      size_t limit = 1 + rng() % 300;
      for (size_t i = 0; i < limit; ++i) {
        auto item = it.next();
        // Keys sharing a prefix lie together in sorted order, so the first key without it ends the
        // expected run.
        bool model_has = mit != m.end() && mit->first.compare(0, p.size(), p) == 0;
        if (!model_has) {
          ASSERT_FALSE(item) << "op " << op << " prefix " << p;
          break;
        }
        ASSERT_TRUE(item && *item);
        ASSERT_EQ(str((*item)->first), mit->first);
        ASSERT_EQ(str((*item)->second), mit->second);
        ++mit;
      }
    } else {
      ASSERT_TRUE(t->flush());
    }
  }
  // Final full comparison of every tree.
  for (size_t ti = 0; ti < names.size(); ++ti) {
    auto t = *db->open_tree(names[ti]);
    auto it = t.iter();
    for (auto& [k, v] : model[ti]) {
      auto item = it.next();
      ASSERT_TRUE(item && *item);
      ASSERT_EQ(str((*item)->first), k);
      ASSERT_EQ(str((*item)->second), v);
    }
    // The loop finds missing or differing entries; this finds extra ones after the model's last
    // key.
    ASSERT_FALSE(it.next());
    auto mit = model[ti].begin();
    auto r = visit_range(t, Bound::unbounded(), Bound::unbounded(), [&](Bytes k, Bytes v) {
      EXPECT_TRUE(mit != model[ti].end());
      if (mit == model[ti].end()) return false;
      EXPECT_EQ(std::string(k.begin(), k.end()), mit->first);
      EXPECT_EQ(std::string(v.begin(), v.end()), mit->second);
      ++mit;
      return true;
    });
    ASSERT_TRUE(r) << r.error().display();
    // Catches a visit that ended before reaching all the model's entries.
    ASSERT_TRUE(mit == model[ti].end());
  }
  tree::set_merges_enabled(true);
}

}  // namespace kelm::testing
