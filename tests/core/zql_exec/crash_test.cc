// A child process runs ADD, UPDATE and DELETE statements on a database,
// reports each summary, and is killed with SIGKILL; after two reopens every
// reported change is there, the updated node keeps its old version, and
// the index and counts answer as a scan does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "graph/close.h"
#include "graph/open.h"
#include "query/statement/execute_statement.h"
#include "storage/storage.h"
#include "tests/support/crash_child.h"
#include "tests/support/graph_checks.h"

namespace zudizid::query::zql::executor {
namespace {

using ::zudizid::testing::CrashChild;

const char* const kStatements[] = {
    "ADD (a:Person {name: 'Ann', age: 30})-[:KNOWS]->(b:Person {name: 'Bob', age: 40})",
    "ADD (c:Person {name: 'Cy', age: 50})",
    "UPDATE (n:Person {name: 'Ann'}) SET n.age = 31",
    "DELETE (n:Person {name: 'Cy'})",
};

// The child: a fresh process (this binary again), so no thread state of the
// parent is inherited. Reports one line per statement, then waits to be killed.
TEST(ZqlCrash, Child) {
  const char* dir = std::getenv("ZUDIZID_ZQL_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  auto g = graph::open_graph(dir, graph::Profile::Default);
  if (!g) ::_exit(2);
  // An index the replayed statements must reach (checked at each reopen).
  if (!execute_statement(*g, "CREATE INDEX ON Person(name)")) ::_exit(5);
  for (const char* text : kStatements) {
    auto r = execute_statement(*g, text);
    if (!r) ::_exit(3);
    const std::string line = r->summary() + "\n";
    if (::write(CrashChild::kReportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
  for (;;) ::pause();
}

std::filesystem::path temp_dir() {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           ("zudizid-zql-crash-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

TEST(ZqlCrash, ReportedWritesSurviveSigkill) {
  for (int round = 0; round < ::zudizid::testing::crash_rounds(1); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto dir = temp_dir();
    auto child = CrashChild::spawn("ZqlCrash.Child", {{"ZUDIZID_ZQL_CRASH_DIR", (dir / "db").string()}});
    ASSERT_TRUE(child.started());
    auto lines_of = [](std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); };
    child.read_until([&](std::string_view text) { return lines_of(text) >= 4; });
    const int status = child.kill();
    const std::string& reported = child.reported();
    const int lines = lines_of(reported);
    ASSERT_EQ(lines, 4) << "child status " << status << ": " << reported;
    EXPECT_EQ(reported.substr(reported.rfind('\n', reported.size() - 2) + 1),
              "0 nodes created, 0 edges created, 1 nodes deleted, 0 edges deleted, 0 nodes updated, 0 edges updated\n");

    for (int reopen = 0; reopen < 2; ++reopen) {
      auto g = graph::open_graph(dir / "db", graph::Profile::Default);
      ASSERT_TRUE(g) << g.error().display();
      auto people = g->nodes_with_label("Person").collect();
      ASSERT_TRUE(people);
      ASSERT_EQ(people->size(), 2u) << "reopen " << reopen;
      EXPECT_EQ(*g->edge_count(), 1u);
      for (const Node& n : *people) {
        if (n.properties.at("name").as_string() != "Ann") continue;
        EXPECT_EQ(n.properties.at("age").as_int(), 31);
        auto current = g->state().storage->get_current_version(n.id);
        ASSERT_TRUE(current);
        auto before = g->state().storage->get_node_version(n.id, *current - 1);
        ASSERT_TRUE(before) << before.error().display();
        EXPECT_EQ(before->node_data.properties.at("age").as_int(), 30);
        EXPECT_TRUE(before->valid_to.has_value());
      }
      ::zudizid::testing::expect_graph_answers_as_scan(*g);
      ASSERT_TRUE(graph::close_graph(*g));
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace
}  // namespace zudizid::query::zql::executor
