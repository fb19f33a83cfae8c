// Keyed upserts and deletes while indexes on their key are created and
// dropped: a lookup never answers from an index that lacks a write, so no
// key ever gets a second node. ZUDIZID_INDEX_RACE_SECONDS sets how long each
// test races (a fraction of a second by default; 60 for a long run).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "../index/fixtures.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph/upsert/upsert.h"
#include "index/index_manager.h"
#include "transaction/transaction.h"

namespace zudizid::graph {
namespace {

using namespace zudizid::testing;
using Clock = std::chrono::steady_clock;

Clock::duration race_time() {
  double seconds = 0.7;
  if (const char* env = std::getenv("ZUDIZID_INDEX_RACE_SECONDS")) seconds = std::atof(env);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string debug(const PropertyValue& v) {
  std::string out;
  v.fmt_debug(out);
  return out;
}

std::string key_text(int t, int k) { return "k" + std::to_string(t) + "-" + std::to_string(k); }

// The nodes of `label` by their value of `property`, from the label's records.
std::map<PropertyValue, std::vector<Uuid>, PropertyValueLess> scan_by_value(Graph& g, const std::string& label,
                                                                            const std::string& property) {
  std::map<PropertyValue, std::vector<Uuid>, PropertyValueLess> out;
  auto nodes = g.get_nodes_by_label(label);
  EXPECT_TRUE(nodes.has_value());
  if (!nodes) return out;
  for (const Node& n : *nodes) {
    if (auto it = n.properties.find(property); it != n.properties.end()) out[it->second.clone()].push_back(n.id);
  }
  for (auto& [value, ids] : out) std::sort(ids.begin(), ids.end());
  return out;
}

// Creates and drops hash and B-tree indexes on (U, key) until `stop`.
void churn_indexes(Graph& g, const std::atomic<bool>& stop, std::atomic<int>& failures) {
  for (int round = 0; !stop.load(); ++round) {
    const auto type = round % 2 == 0 ? index::IndexType::Hash : index::IndexType::BTree;
    if (!create_index(g, "U", "key", type)) failures.fetch_add(1);
    std::this_thread::yield();
    if (!drop_index(g, "U_key")) failures.fetch_add(1);
  }
}

TEST(IndexRaceStress, OwnKeysKeepOneNodeWhileIndexesComeAndGo) {
  auto opened = open_in_memory(Profile::Default);
  ASSERT_TRUE(opened.has_value());
  Graph& g = *opened;
  constexpr int kThreads = 4, kKeys = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::string> errors;
  std::mutex errors_mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 0; !stop.load(); ++i) {
        for (int k = 0; k < kKeys; ++k) {
          upsert::UpsertRequest r{"U", "key", {{"key", Str(key_text(t, k))}, {"v", Int(i)}}, std::nullopt, {}};
          if (auto done = upsert::upsert_one(g, r); !done) {
            std::lock_guard hold(errors_mu);
            errors.push_back(done.error().display());
          }
        }
      }
    });
  }
  threads.emplace_back([&] { churn_indexes(g, stop, failures); });
  std::this_thread::sleep_for(race_time());
  stop.store(true);
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto by_key = scan_by_value(g, "U", "key");
  EXPECT_EQ(by_key.size(), size_t{kThreads * kKeys});
  for (const auto& [key, ids] : by_key) EXPECT_EQ(ids.size(), 1u) << debug(key);
}

// The model: eight writers pick at random among an upsert, a delete by key
// and a transaction that moves a node off its key, over keys they share,
// while indexes on the key come and go. Now and then every writer pauses
// and each complete index must answer every value as a scan of the label
// does; at the end no key has two nodes.
TEST(IndexRaceStress, IndexesAgreeWithTheLabelUnderRandomWrites) {
  auto opened = open_in_memory(Profile::Default);
  ASSERT_TRUE(opened.has_value());
  Graph& g = *opened;
  constexpr int kWriters = 8, kKeys = 24;
  // Writers share `world`; a check takes it alone. A writer passes the
  // turnstile first, so a waiting check is not starved by new writers.
  std::shared_mutex world;
  std::mutex turnstile;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, checks{0}, moved{0};
  std::mutex errors_mu;
  std::vector<std::string> errors;
  auto note = [&](const DbError& e) {
    std::lock_guard hold(errors_mu);
    errors.push_back(e.display());
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int64_t i = 0; !stop.load(); ++i) {
        const PropertyValue key = Str("k" + std::to_string(rng() % kKeys));
        { std::lock_guard pass(turnstile); }
        std::shared_lock hold(world);
        switch (rng() % 4) {
          case 0:
          case 1: {
            upsert::UpsertRequest r{"U", "key", {{"key", key.clone()}, {"v", Int(i)}}, std::nullopt, {}};
            if (auto done = upsert::upsert_one(g, r); !done) note(done.error());
            break;
          }
          case 2:
            if (auto done = upsert::delete_by_key(g, "U", "key", key); !done) note(done.error());
            break;
          default: {
            // Takes no key lock, as a caller's own transaction does not: it
            // moves the node to a value no upsert uses.
            auto tx = g.begin_transaction();
            auto found = tx->find_nodes_by_property("U", "key", key);
            if (!found || found->empty()) {
              tx->rollback();
              break;
            }
            Node n = std::move(found->front());
            n.properties["key"] = Str("moved-" + std::to_string(moved.fetch_add(1)));
            if (auto r = tx->add_node(std::move(n)); !r) {
              tx->rollback();
              break;
            }
            (void)transaction::Transaction::commit(std::move(tx));  // a conflict is allowed
          }
        }
      }
    });
  }
  threads.emplace_back([&] { churn_indexes(g, stop, failures); });
  auto check = [&] {
    std::lock_guard closed(turnstile);
    std::unique_lock alone(world);
    const auto by_key = scan_by_value(g, "U", "key");
    for (const index::IndexMetadata& meta : g.state().index_manager->list()) {
      for (const auto& [value, ids] : by_key) {
        auto listed = g.state().index_manager->get(meta.name, index::IndexQuery{index::IndexQuery::Equals{value.clone()}});
        if (!listed) break;  // still being created, or dropped just now
        std::sort(listed->begin(), listed->end());
        EXPECT_EQ(*listed, ids) << meta.name << " " << debug(value);
      }
      for (int k = 0; k < kKeys; ++k) {
        const PropertyValue key = Str("k" + std::to_string(k));
        if (by_key.contains(key)) continue;
        auto listed = g.state().index_manager->get(meta.name, index::IndexQuery{index::IndexQuery::Equals{key.clone()}});
        if (listed) { EXPECT_TRUE(listed->empty()) << meta.name << " lists a key no node has"; }
      }
    }
    checks.fetch_add(1);
  };
  const auto until = Clock::now() + race_time();
  std::mt19937 rng(99);
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    check();
  }
  stop.store(true);
  for (auto& th : threads) th.join();
  check();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checks.load(), 1);
  for (const std::string& e : errors) ADD_FAILURE() << e;
  for (const auto& [key, ids] : scan_by_value(g, "U", "key")) EXPECT_LE(ids.size(), 1u) << debug(key);
}

}  // namespace
}  // namespace zudizid::graph
