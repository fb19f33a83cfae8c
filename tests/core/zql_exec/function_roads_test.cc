// Every registered function is accepted in every clause of every road that
// takes it: the table below holds one sample call per function and the
// places it may stand, and a function the registry gains without a row here
// fails the first test. "Accepted" means the statement runs, or fails for a
// reason of the data (a missing embedding model, an empty path), never with
// a refusal of the call itself.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "query/functions/function_registry.h"
#include "tests/core/zql_exec/exec_fixture.h"

namespace zudizid::query::zql::executor::testing {
namespace {

using functions::FunctionId;
using functions::FunctionKind;

// Where a call may stand; each holds "{}" for the condition or value.
enum Place : unsigned {
  NodeWhere = 1u << 0,
  HopWhere = 1u << 1,
  JoinWhere = 1u << 2,
  PathWhere = 1u << 3,
  NodeValue = 1u << 4,
  HopValue = 1u << 5,
  PathValue = 1u << 6,
  NodeOrder = 1u << 7,
  NodeGroup = 1u << 8,
  HopGroup = 1u << 9,
  NodeHaving = 1u << 10,
  NodeWrite = 1u << 11,
  EdgeWrite = 1u << 12,
};

struct Road {
  Place place;
  const char* name;
  const char* text;
};

// The hop with a path reducer in its WHERE runs on the path pipeline.
constexpr Road kRoads[] = {
    {NodeWhere, "node WHERE", "FIND n.name FROM (n:L) WHERE {}"},
    {HopWhere, "hop WHERE", "FIND n.name FROM (n:L)-[r:E]->(m:L) WHERE {}"},
    {JoinWhere, "join WHERE", "FIND n.name FROM (n:L)-[r:E]->(m:L), (m)-[s:E]->(o:L) WHERE {}"},
    {PathWhere, "path WHERE", "FIND n.name FROM (n:L)-[r:E]->(m:L) WHERE {} AND path_sum('w') > -1000"},
    {NodeValue, "node projection", "FIND n.name, {} AS v FROM (n:L)"},
    {HopValue, "hop projection", "FIND n.name, {} AS v FROM (n:L)-[r:E]->(m:L)"},
    {PathValue, "path projection", "FIND {} AS v FROM (n:L)-[r:E]->(m:L) WHERE path_sum('w') > -1000"},
    {NodeOrder, "node ORDER BY", "FIND n.name FROM (n:L) ORDER BY {}"},
    {NodeGroup, "node GROUP BY", "FIND n.name, {} AS v FROM (n:L) GROUP BY n.name"},
    {HopGroup, "hop GROUP BY", "FIND n.name, {} AS v FROM (n:L)-[r:E]->(m:L) GROUP BY n.name"},
    {NodeHaving, "node HAVING", "FIND n.name, n.k, count(n) AS c FROM (n:L) GROUP BY n.name, n.k HAVING {}"},
    {NodeWrite, "node UPDATE", "UPDATE (n:L) SET n.t = 1 WHERE {}"},
    {EdgeWrite, "edge UPDATE", "UPDATE (n:L)-[r:E]->(m:L) SET r.t = 1 WHERE {}"},
};

constexpr unsigned kWhere = NodeWhere | HopWhere | JoinWhere | PathWhere | NodeWrite | EdgeWrite;
constexpr unsigned kValue = NodeValue | HopValue;

struct Sample {
  std::string value;      // the call as a value (projection, ORDER BY, GROUP BY)
  std::string condition;  // the call in a condition (WHERE, HAVING)
  unsigned places;
};

// {a} and {b} stand for the ids of nodes a and b.
std::map<FunctionId, Sample> samples() {
  using F = FunctionId;
  auto aggregate = [](std::string call) { return Sample{call, call + " >= 0", NodeGroup | HopGroup | NodeHaving}; };
  auto algorithm = [](std::string call) { return Sample{call, call + " >= 0", kWhere | kValue | NodeOrder}; };
  auto path_reducer = [](std::string call) { return Sample{call, call + " > -1000", HopWhere | PathWhere | PathValue}; };
  auto path_filter = [](std::string call) { return Sample{call, call, HopWhere | PathWhere}; };
  auto path_embedding = [](std::string call) { return Sample{call, call + " = 1", PathValue}; };
  return {
      {F::Count, aggregate("count(n)")},
      {F::Sum, aggregate("sum(n.k)")},
      {F::Avg, aggregate("avg(n.k)")},
      {F::Min, aggregate("min(n.k)")},
      {F::Max, aggregate("max(n.k)")},
      {F::PageRank, algorithm("PageRank(n)")},
      {F::Degree, algorithm("degree(n)")},
      {F::Clustering, algorithm("clustering(n)")},
      {F::Betweenness, algorithm("betweenness(n)")},
      {F::Community, algorithm("community(n)")},
      {F::CommunityFast, algorithm("community_fast(n)")},
      {F::Leiden, algorithm("LEIDEN(n)")},
      {F::ShortestPath, {"shortestPath('{a}', '{b}')", "shortestpath('{a}', '{b}') = 1", kWhere | NodeValue | NodeOrder}},
      {F::KnnNodes, {"knn_nodes(n, 2, 'm')", "", NodeValue}},
      {F::EmbeddingSimilarity, {"embedding_similarity(n, '{a}', 'm')", "", NodeValue}},
      {F::HasEmbedding, {"has_embedding(n, 'm')", "Has_Embedding(n, 'm')", kWhere | kValue}},
      {F::InstanceOf, {"instanceof(n, 'C')", "instanceOf(n, 'C')", kWhere | kValue}},
      {F::SubclassOf, {"subclassof(n, 'C')", "SUBCLASSOF(n, 'C')", kWhere | kValue}},
      {F::All, {"all(n)", "", NodeValue}},
      {F::SimilarTo, {"", "similar_to(n, 'a', 'm')", NodeWhere | NodeWrite}},
      {F::Hybrid, {"", "hybrid(n, 'q', 'a', 'm')", NodeWhere | NodeWrite}},
      {F::PathSum, path_reducer("path_sum('w')")},
      {F::PathMin, path_reducer("path_min('w')")},
      {F::PathMax, path_reducer("Path_Max('w')")},
      {F::PathAvg, path_reducer("path_avg('w')")},
      {F::PathEval, {"path_eval('1')", "", PathValue}},
      {F::PathStartInstanceOf, path_filter("path_start_instanceof('C')")},
      {F::PathEndInstanceOf, path_filter("path_end_instanceof('C')")},
      {F::PathAnyInstanceOf, path_filter("path_any_instanceof('C')")},
      {F::PathAllInstanceOf, path_filter("path_all_instanceof('C')")},
      {F::PathStartSubclassOf, path_filter("path_start_subclassof('C')")},
      {F::PathEndSubclassOf, path_filter("path_end_subclassof('C')")},
      {F::PathAnySubclassOf, path_filter("path_any_subclassof('C')")},
      {F::PathAllSubclassOf, path_filter("path_all_subclassof('C')")},
      {F::PathEmbedding, path_embedding("path_embedding('m', 'm')")},
      {F::PatternEmbedding, path_embedding("pattern_embedding('m', 'm')")},
      {F::PathHasEmbeddings, path_embedding("path_has_embeddings('m', 'm')")},
      {F::PatternHasEmbeddings, path_embedding("pattern_has_embeddings('m', 'm')")},
      {F::PathAnomalyScore, path_embedding("path_anomaly_score('m', 'm')")},
      {F::PathEmbeddingSimilarity, path_embedding("path_embedding_similarity('m', 'm', 'r')")},
      {F::PathKnnReferences, path_embedding("path_knn_references('m', 'm', 2, 0.5)")},
      // Kept only to point at its replacement: always refused, with that advice.
      {F::PatternEmbeddingSimilarity, {"pattern_embedding_similarity('m')", "", 0}},
  };
}

// Refusals of the call itself or of its arguments, as opposed to failures
// of the data (no embedding of a model).
bool refused(const std::string& error) {
  for (const char* mark : {"Unknown function", "Wrong number of arguments", "not supported", "not allowed",
                           "Unsupported", "Unknown aggregation", "Not an aggregation", "argument", "must be"})
    if (error.find(mark) != std::string::npos) return true;
  return false;
}

class FunctionRoads : public ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    write("ADD (a:L {name: 'a', k: 1})-[:E {w: 1}]->(b:L {name: 'b', k: 2})-[:E {w: 2.5}]->(c:L {name: 'c', k: 3})");
    auto rows = run("FIND n.name, n.id FROM (n:L)");
    ASSERT_NE(rows.query_result(), nullptr);
    for (const Row& r : rows.query_result()->rows) ids_[r.at("n.name").as_string()] = r.at("n.id").as_string();
    ASSERT_EQ(ids_.size(), 3u);
  }

  std::string fill(std::string text) {
    for (const auto& [name, id] : ids_)
      for (std::string mark = "{" + name + "}"; text.find(mark) != std::string::npos;)
        text.replace(text.find(mark), mark.size(), id);
    return text;
  }

  std::map<std::string, std::string> ids_;
};

TEST_F(FunctionRoads, EveryRegisteredFunctionHasARow) {
  const auto table = samples();
  for (const functions::FunctionDef& f : functions::all_functions())
    EXPECT_TRUE(table.contains(f.id)) << f.name << " is registered but has no sample here";
}

TEST_F(FunctionRoads, EachIsAcceptedWhereverItMayStand) {
  for (const auto& [id, sample] : samples()) {
    const functions::FunctionDef& f = functions::function_def(id);
    for (const Road& road : kRoads) {
      if ((sample.places & road.place) == 0) continue;
      const bool condition = (road.place & (kWhere | NodeHaving)) != 0;
      const std::string& call = condition ? sample.condition : sample.value;
      ASSERT_FALSE(call.empty()) << f.name << " on " << road.name;
      const std::string text = fill(fmt::format(fmt::runtime(road.text), call));
      const std::string error = error_of(text);
      EXPECT_FALSE(refused(error)) << f.name << " on " << road.name << ": " << text << "\n  " << error;
    }
  }
}

TEST_F(FunctionRoads, AFunctionOutOfPlaceIsRefusedNotRun) {
  // The other side of the table: a few places each kind may not stand.
  const std::pair<const char*, const char*> cases[] = {
      {"FIND n.name FROM (n:L) WHERE count(n) > 0", "Aggregation functions not allowed in WHERE clause"},
      {"FIND n.name FROM (n:L) WHERE SUM(n.k) > 0", "Aggregation functions not allowed in WHERE clause"},
      {"FIND n.name FROM (n:L)-[r:E]->(m:L) WHERE similar_to(n, 'a', 'm')", "supported only over a single node pattern"},
      {"FIND n.name, pattern_embedding_similarity('m') AS v FROM (n:L)-[r:E]->(m:L) WHERE path_sum('w') > 0",
       "pattern_embedding(node_model, edge_model)"},
      {"FIND n.name FROM (n:L) WHERE nope(n)", "Unknown function in WHERE: nope"},
      {"FIND n.name, degree(n, n) AS d FROM (n:L)", "Wrong number of arguments in FIND: degree() takes 1, got 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_NE(error_of(text).find(message), std::string::npos) << text << ": " << error_of(text);
}

}  // namespace
}  // namespace zudizid::query::zql::executor::testing
