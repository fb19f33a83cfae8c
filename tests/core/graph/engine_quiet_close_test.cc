// A close after an open that changed nothing finds every list a clean close
// stores already stored as it would store it, and writes none of it again:
// the store reads back key for key as before, and the next open loads the
// lists. After each kind of change that can leave the clean-close marker
// standing or remove it (a record write, an index created or dropped, a
// commit replayed at open), the close stores the lists again, and the next
// open answers as a scan of the records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "graph/close.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph_fixture.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace quiet_close_test {

namespace fs = std::filesystem;

constexpr std::string_view kLeftAsIs = "Stored lists left as they are";
constexpr std::string_view kHashLoaded = "Loaded hash index L_k from its stored lists";

bool logged(const log::ScopedCapture& capture, std::string_view text) {
  for (const log::Record& r : capture.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

// Nodes L with k (a hash index) and M, edges among them, closed cleanly.
void fill(const fs::path& dir) {
  Graph g = ::zudizid::testing::open_or_abort(dir);
  ASSERT_TRUE(create_index(g, "L", "k", index::IndexType::Hash));
  ASSERT_TRUE(commit_mixed_graph(g, 7));
  ASSERT_TRUE(close_graph(g));
}

// Closes `g`, reporting whether the close stored the lists again.
bool close_restages(Graph& g) {
  log::ScopedCapture capture(log::Level::Debug);
  EXPECT_TRUE(close_graph(g));
  return !logged(capture, kLeftAsIs);
}

TEST(EngineQuietClose, CloseAfterNoWriteLeavesTheStoreAsItIs) {
  TempDir tmp;
  fill(tmp.path());
  for (int round = 0; round < 2; ++round) {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    const auto before = stored_records(g);
    EXPECT_FALSE(close_restages(g)) << "round " << round;
    const auto after = stored_records(g);
    for (const auto& [key, value] : after) {
      auto it = before.find(key);
      EXPECT_TRUE(it != before.end() && it->second == value) << "round " << round << ": " << key << " changed";
    }
    EXPECT_EQ(after.size(), before.size()) << "round " << round;
  }
  log::ScopedCapture capture(log::Level::Info);
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_TRUE(logged(capture, kHashLoaded));
  ::zudizid::testing::expect_graph_answers_as_scan(g);
}

TEST(EngineQuietClose, CloseAfterAChangeStoresCurrentLists) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // leaves the graph closed or dropped
  };
  auto change_open = [](std::function<void(Graph&)> f) {
    return [f](const fs::path& dir) {
      Graph g = ::zudizid::testing::open_or_abort(dir);
      f(g);
      EXPECT_TRUE(close_restages(g));
    };
  };
  const Case cases[] = {
      {"node write", change_open([](Graph& g) {
         ASSERT_TRUE(commit(g, {node(500, {{"k", PropertyValue::integer(9)}})}, {edge(900, 500, 1)}));
       })},
      {"edges deleted", change_open([](Graph& g) { ASSERT_TRUE(commit(g, {}, {}, {}, {id(1005), id(1006)})); })},
      {"index created", change_open([](Graph& g) {
         ASSERT_TRUE(create_index(g, "M", "name", index::IndexType::Hash));
       })},
      {"index dropped", change_open([](Graph& g) { ASSERT_TRUE(drop_index(g, "L_k")); })},
      {"index dropped and made again", change_open([](Graph& g) {
         ASSERT_TRUE(drop_index(g, "L_k"));
         ASSERT_TRUE(create_index(g, "L", "k", index::IndexType::Hash));
         ASSERT_TRUE(commit(g, {node(501, {{"k", PropertyValue::integer(2)}})}));
       })},
      {"commit replayed at open", [](const fs::path& dir) {
         {
           Graph g = ::zudizid::testing::open_or_abort(dir);
           ASSERT_TRUE(commit(g, {node(502, {{"k", PropertyValue::integer(1)}})}, {edge(901, 502, 2)}, {}, {}));
           // Dropped without a close: the next open replays the commit.
         }
         Graph g = ::zudizid::testing::open_or_abort(dir);
         EXPECT_TRUE(close_restages(g));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill(tmp.path());
    c.change(tmp.path());
    {
      // Every hash index loads from the lists that close stored.
      log::ScopedCapture capture(log::Level::Info);
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      for (const index::IndexMetadata& m : list_indexes(g)) {
        if (m.index_type != index::IndexType::Hash) continue;
        EXPECT_TRUE(logged(capture, "Loaded hash index " + m.name + " from its stored lists")) << m.name;
      }
      ::zudizid::testing::expect_graph_answers_as_scan(g);
      ASSERT_TRUE(close_graph(g));
    }
    // A close after an open that did nothing keeps what that close stored.
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      EXPECT_FALSE(close_restages(g));
    }
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    ::zudizid::testing::expect_graph_answers_as_scan(g);
  }
}

}  // namespace quiet_close_test
}  // namespace zudizid::graph::testing
