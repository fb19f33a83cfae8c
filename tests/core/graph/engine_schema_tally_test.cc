// The schema summary (labels and edge types with their counts and property
// names, behind get_stats and get_label_count) is kept exact by every write
// path and known at every open, so that its first read counts nothing: a
// clean close stores it, an open after anything else takes it from its own
// walks of the records. A stored copy that is missing or damaged is not
// used: the first read counts the records, after a warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/open.h"
#include "graph/schema_queries.h"
#include "graph/state_stamp.h"
#include "graph/stored_schema.h"
#include "graph/upsert/upsert.h"
#include "graph_fixture.h"
#include "query/statement/execute_statement.h"
#include "storage/stored_tallies.h"
#include "storage/clean_close.h"
#include "storage/lists_mark.h"
#include "storage/write_set.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace schema_tally_test {

namespace fs = std::filesystem;
using ::zudizid::testing::expect_schema_as_recount;

Node labelled(int n, std::string label, PropertyMap props) {
  return Node{id(n), std::move(label), std::move(props), NodeKind::Individual};
}

Edge typed(int n, int source, int target, std::string type, PropertyMap props = {}) {
  return Edge{id(1000 + n), id(source), id(target), std::move(type), std::move(props)};
}

PropertyMap props(std::initializer_list<const char*> names) {
  PropertyMap out;
  for (const char* name : names) out.emplace(name, PropertyValue::integer(1));
  return out;
}

void run_zql(const Graph& g, const std::string& text) {
  auto r = query::zql::executor::execute_statement(g, text);
  ASSERT_TRUE(r) << text << ": " << r.error().display();
}

// Each step runs on what the steps before it left; after each, the summary
// must still describe the store (no recount due) and equal a recount.
TEST(EngineSchemaTally, EveryWritePathKeepsTheSummaryExact) {
  TempDir tmp;
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  const std::vector<std::pair<const char*, std::function<void(Graph&)>>> steps = {
      {"transaction adds",
       [](Graph& g) {
         ASSERT_TRUE(commit(g, {labelled(1, "P", props({"a", "b"})), labelled(2, "P", props({"a"})), labelled(3, "C", {})},
                            {typed(1, 1, 2, "K", props({"w"})), typed(2, 2, 3, "L"), typed(3, 1, 3, "K", props({"w"}))}));
       }},
      {"transaction rewrites a node with another label and names",
       [](Graph& g) { ASSERT_TRUE(commit(g, {labelled(1, "C", props({"z"}))})); }},
      {"transaction deletes a node and its edges", [](Graph& g) { ASSERT_TRUE(commit(g, {}, {}, {id(2)})); }},
      {"upsert with a link that makes a stub",
       [](Graph& g) {
         upsert::UpsertLink link{"KNOWS", "P", "name", PropertyValue::string("bob"), {}, true};
         upsert::UpsertRequest ann{"P", "name", {{"name", PropertyValue::string("ann")}}, std::nullopt, {link}};
         ASSERT_TRUE(upsert::upsert_one(g, ann));
       }},
      {"ZQL ADD and DELETE",
       [](Graph& g) {
         run_zql(g, "ADD (a:Q {k: 1})-[:R {w: 2}]->(b:Q {j: 2})");
         run_zql(g, "DELETE (n:Q {k: 1})");
       }},
      {"bulk nodes: new ones, one twice in a flush, stored ones rewritten with other labels and names",
       [](Graph& g) {
         BulkLoader loader(g, 3);
         for (Node n : {labelled(20, "B", props({"x"})), labelled(21, "B", {}), labelled(20, "B", props({"y"})),
                        labelled(3, "B", props({"x"})), labelled(22, "P", props({"a"})), labelled(1, "P", {})}) {
           ASSERT_TRUE(loader.add_node(std::move(n)) ? loader.flush_nodes() : DbResult<void>{});
         }
         ASSERT_TRUE(loader.finish());
       }},
      {"bulk edges: a stored one rewritten, one twice in a flush, ids drawn new",
       [](Graph& g) {
         BulkLoader loader(g, 3);
         for (Edge e : {typed(3, 1, 3, "M", props({"v"})), typed(30, 20, 21, "K"), typed(30, 20, 22, "M", props({"u"})),
                        typed(31, 21, 22, "K", props({"w"}))}) {
           ASSERT_TRUE(loader.add_edge(std::move(e)) ? loader.flush_edges() : DbResult<void>{});
         }
         for (int i = 0; i < 3; ++i) {
           Edge e{Uuid::new_v4(), id(20), id(21), "N", props({"n"})};
           ASSERT_TRUE(loader.add_edge(std::move(e), true) ? loader.flush_edges() : DbResult<void>{});
         }
         ASSERT_TRUE(loader.finish());
       }},
      {"transaction after the bulk load",
       [](Graph& g) { ASSERT_TRUE(commit(g, {labelled(40, "P", props({"c"}))}, {typed(40, 40, 20, "K")}, {id(21)})); }},
  };
  for (const auto& [name, run] : steps) {
    SCOPED_TRACE(name);
    run(g);
    expect_schema_as_recount(g, true);
  }
  ASSERT_TRUE(close_graph(g));
}

bool logged(const log::ScopedCapture& capture, log::Level level, std::string_view text) {
  auto records = capture.records();
  return std::any_of(records.begin(), records.end(),
                     [&](const log::Record& r) { return r.level == level && r.message.find(text) != std::string::npos; });
}

// A graph of two labels and two edge types with commits, closed cleanly.
void fill(const fs::path& dir) {
  Graph g = ::zudizid::testing::open_or_abort(dir);
  ASSERT_TRUE(commit(g, {labelled(1, "P", props({"a", "b"})), labelled(2, "P", props({"a"})), labelled(3, "C", {})},
                     {typed(1, 1, 2, "K", props({"w"})), typed(2, 2, 3, "L")}));
  ASSERT_TRUE(close_graph(g));
}

// Every way an open can find the store; each must know the summary at once.
TEST(EngineSchemaTally, EveryOpenKnowsTheSummary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> before;  // after fill, ends with the handle dropped or closed
  };
  const std::vector<Case> cases = {
      {"clean close", [](const fs::path&) {}},
      {"clean close after a bulk load",
       [](const fs::path& dir) {
         Graph g = ::zudizid::testing::open_or_abort(dir);
         BulkLoader loader(g, 2);
         for (int n = 10; n < 15; ++n) loader.add_node(labelled(n, "B", props({"x"})));
         loader.add_edge(typed(10, 10, 11, "K", props({"q"})));
         ASSERT_TRUE(loader.finish());
         ASSERT_TRUE(close_graph(g));
       }},
      {"dropped after commits (the log holds them)",
       [](const fs::path& dir) {
         Graph g = ::zudizid::testing::open_or_abort(dir);
         ASSERT_TRUE(commit(g, {labelled(4, "C", props({"c"}))}, {typed(3, 4, 1, "K")}, {id(2)}));
         ASSERT_TRUE(g.state().storage->flush());
       }},
      {"dropped after a bulk load (nothing logged)",
       [](const fs::path& dir) {
         Graph g = ::zudizid::testing::open_or_abort(dir);
         BulkLoader loader(g, 2);
         for (int n = 10; n < 15; ++n) loader.add_node(labelled(n, "B", props({"x"})));
         loader.add_edge(typed(10, 10, 11, "K", props({"q"})));
         ASSERT_TRUE(loader.finish());
       }},
      {"a clean close, then a commit whose store the drop loses is replayed",
       [](const fs::path& dir) {
         Graph g = ::zudizid::testing::open_or_abort(dir);
         ASSERT_TRUE(commit(g, {labelled(5, "D", props({"d"}))}, {typed(5, 5, 3, "M")}));
         // No flush of the store: its log may lose the batch, the WAL has it.
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill(tmp.path());
    c.before(tmp.path());
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      expect_schema_as_recount(g, true);
      ::zudizid::testing::expect_graph_answers_as_scan(g);
      ASSERT_TRUE(close_graph(g));
    }
    Graph again = ::zudizid::testing::open_or_abort(tmp.path());
    expect_schema_as_recount(again, true);
  }
}


std::vector<uint8_t> stored_tally(const Graph& g) {
  auto v = storage::read_schema_tally(*g.state().storage);
  EXPECT_TRUE(v && *v);
  return v && *v ? std::vector<uint8_t>((*v)->data(), (*v)->data() + (*v)->size()) : std::vector<uint8_t>{};
}

void restage(const Graph& g, const std::vector<uint8_t>& bytes) {
  ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_schema_tally(w, bytes)); });
}

// The stored copy decoded, changed by `change`, and stored again whole
// (stamp and checksum right): a copy that reads back but says otherwise.
void restage_changed(const Graph& g, const std::function<void(storage::SchemaSides&)>& change) {
  auto stamp = stored_state_stamp(*g.state().storage);
  ASSERT_TRUE(stamp);
  auto tally = storage::decode_schema_tally(stored_tally(g), *stamp);
  ASSERT_TRUE(tally) << tally.error();
  change(*tally);
  restage(g, storage::encode_schema_tally(*tally, *stamp));
}

TEST(EngineSchemaTally, MissingOrDamagedStoredSummaryIsCountedAfterAWarning) {
  struct Case {
    const char* name;
    std::function<void(const Graph&)> harm;
    log::Level level;
    std::string_view says;
  };
  const std::vector<Case> cases = {
      {"missing",
       [](const Graph& g) { ::zudizid::testing::write_behind_the_marker(g, [](storage::WriteSet& w) { ASSERT_TRUE(storage::remove_schema_tally(w)); }); },
       log::Level::Warn, "No stored schema summary"},
      {"cut short",
       [](const Graph& g) {
         auto b = stored_tally(g);
         b.resize(b.size() - 3);
         restage(g, b);
       },
       log::Level::Warn, "does not match its checksum"},
      {"a flipped byte",
       [](const Graph& g) {
         auto b = stored_tally(g);
         b[b.size() / 2] ^= 0x10;
         restage(g, b);
       },
       log::Level::Warn, "does not match its checksum"},
      {"another version, checksum to match",
       [](const Graph& g) {
         auto b = stored_tally(g);
         b[0] = storage::kSchemaTallyVersion + 1;
         b.resize(b.size() - 4);
         common::append_le<uint32_t>(b, common::crc32c(0, b.data(), b.size()));
         restage(g, b);
       },
       log::Level::Warn, "another version"},
      {"another state of the store",
       [](const Graph& g) {
         auto b = stored_tally(g);
         b[5] ^= 1;  // the stamp's first byte
         b.resize(b.size() - 4);
         common::append_le<uint32_t>(b, common::crc32c(0, b.data(), b.size()));
         restage(g, b);
       },
       log::Level::Info, "another state of the store"},
      {"a label's records off by one, the total with it",
       [](const Graph& g) {
         restage_changed(g, [](storage::SchemaSides& t) {
           ++t.nodes.kinds.at("P").records;
           ++t.nodes.total;
         });
       },
       log::Level::Warn, "not the stored node count"},
      {"a label's records off by one, another's the other way",
       [](const Graph& g) {
         restage_changed(g, [](storage::SchemaSides& t) {
           schema::KindCounts& p = t.nodes.kinds.at("P");
           --p.records;
           --p.names.at("a");
           ++t.nodes.kinds.at("C").records;
         });
       },
       log::Level::Warn, "not its stored list's"},
      {"an edge type's records off by one, the total with it",
       [](const Graph& g) {
         restage_changed(g, [](storage::SchemaSides& t) {
           ++t.edges.kinds.at("K").records;
           ++t.edges.total;
         });
       },
       log::Level::Warn, "not the stored edge count"},
      {"names carried by more records than the kind has",
       [](const Graph& g) { restage_changed(g, [](storage::SchemaSides& t) { t.edges.kinds.at("K").names["w"] = 9; }); },
       log::Level::Warn, "does not read back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill(tmp.path());
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      expect_schema_as_recount(g, true);
      c.harm(g);
      ASSERT_TRUE(g.state().record_counts.stored) << "the marker must still be there";
    }
    {
      log::ScopedCapture capture;
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      EXPECT_TRUE(logged(capture, c.level, c.says));
      EXPECT_FALSE(kept_total_nodes(g).has_value()) << "a copy not used leaves the summary to a recount";
      expect_schema_as_recount(g);
      auto count = get_label_count(g, "P");
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, 2u);
      // The recount is stored by the next close and used by the open after it.
      ASSERT_TRUE(close_graph(g));
    }
    Graph again = ::zudizid::testing::open_or_abort(tmp.path());
    expect_schema_as_recount(again, true);
  }
}

// After a crash that followed a stored commit, an open under the mark of
// current lists reads no edge record: it takes the edge count and the
// summary's edge side from the stored edge tally, which every batch keeps
// in step with the edge records. A tally that is missing, damaged or counts
// more edges than the stored lists name is not used: a warning, and the
// first read counts. Without the mark the open reads the edges anyway and
// a wrong tally is replaced. Either way the counts equal a recount, and the
// next crash open knows them again.
TEST(EngineSchemaTally, CrashOpenTakesTheStoredEdgeTallyOnlyWhenItReadsBack) {
  auto stored_edge_tally = [](const Graph& g) {
    auto v = storage::read_edge_tally(*g.state().storage);
    EXPECT_TRUE(v && *v);
    return v && *v ? std::vector<uint8_t>((*v)->data(), (*v)->data() + (*v)->size()) : std::vector<uint8_t>{};
  };
  auto store_edge_tally = [](const Graph& g, std::vector<uint8_t> b) {
    ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_edge_tally(w, b)); });
  };
  auto reseal = [](std::vector<uint8_t>& b) {
    b.resize(b.size() - 4);
    common::append_le<uint32_t>(b, common::crc32c(0, b.data(), b.size()));
  };
  auto more_k_edges = [=](const Graph& g, std::uint64_t more, std::uint64_t more_total) {
    auto side = storage::decode_edge_tally(stored_edge_tally(g));
    ASSERT_TRUE(side) << side.error();
    side->kinds.at("K").records += more;
    side->total += more_total;
    store_edge_tally(g, storage::encode_edge_tally(*side));
  };
  auto drop_mark = [](const Graph& g) {
    ::zudizid::testing::write_behind_the_marker(g, [](storage::WriteSet& w) { ASSERT_TRUE(storage::remove_lists_mark(w)); });
  };
  struct Case {
    const char* name;
    std::function<void(const Graph&)> harm;
    std::string_view says;  // the warning; empty: none, the counts are known at open
  };
  const std::vector<Case> cases = {
      {"as the commit left it", [](const Graph&) {}, ""},
      {"missing",
       [](const Graph& g) { ::zudizid::testing::write_behind_the_marker(g, [](storage::WriteSet& w) { ASSERT_TRUE(storage::remove_edge_tally(w)); }); },
       "No stored edge tally"},
      {"cut short",
       [=](const Graph& g) {
         auto b = stored_edge_tally(g);
         b.resize(b.size() - 3);
         store_edge_tally(g, b);
       },
       "does not match its checksum"},
      {"a flipped byte",
       [=](const Graph& g) {
         auto b = stored_edge_tally(g);
         b[b.size() / 2] ^= 0x10;
         store_edge_tally(g, b);
       },
       "does not match its checksum"},
      {"another version, checksum to match",
       [=](const Graph& g) {
         auto b = stored_edge_tally(g);
         b[0] = storage::kEdgeTallyVersion + 1;
         reseal(b);
         store_edge_tally(g, b);
       },
       "another version"},
      {"kinds that do not add up to the total, checksum to match",
       [=](const Graph& g) { more_k_edges(g, 1, 0); }, "does not read back"},
      {"more edges than the stored lists name", [=](const Graph& g) { more_k_edges(g, 5, 5); }, "the stored lists name"},
      {"no mark of current lists: the edges are read", drop_mark, ""},
      {"no mark and a tally off by one: the edges are read, the tally replaced",
       [=](const Graph& g) {
         drop_mark(g);
         more_k_edges(g, 1, 1);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill(tmp.path());
    {
      // A crash after the store took a commit: the close's marker is gone.
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      ASSERT_TRUE(commit(g, {labelled(4, "C", props({"c"}))}, {typed(3, 4, 1, "K", props({"w"}))}, {id(3)}));
      ASSERT_TRUE(g.state().storage->flush());
      c.harm(g);
    }
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      log::ScopedCapture capture;
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      const bool known = round == 1 || c.says.empty();
      if (round == 0 && !c.says.empty()) {
        EXPECT_TRUE(logged(capture, log::Level::Warn, c.says));
      }
      if (known) {
        EXPECT_FALSE(logged(capture, log::Level::Warn, "edge tally"));
      }
      EXPECT_EQ(g.state().record_counts.exact.load(), known);
      EXPECT_EQ(g.state().schema_cache->current_tally().has_value(), known);
      auto nodes = g.state().storage->count_node_records();
      auto edges = g.state().storage->count_edge_records();
      ASSERT_TRUE(nodes && edges);
      EXPECT_EQ(g.node_count().value_or(~0ull), *nodes);
      EXPECT_EQ(g.edge_count().value_or(~0ull), *edges);
      expect_schema_as_recount(g);
      // A commit with an edge stores the tally again; the next crash open
      // under the mark takes it.
      ASSERT_TRUE(commit(g, {}, {typed(10 + round, 1, 4, "L")}));
      ASSERT_TRUE(g.state().storage->flush());
    }
  }
}

}  // namespace schema_tally_test
}  // namespace zudizid::graph::testing
