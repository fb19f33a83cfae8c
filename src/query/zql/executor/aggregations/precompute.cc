/*
 * Runs the graph algorithms a query names, before its rows are evaluated, and hands back their
 * per-node results in one AlgorithmCache. named_algorithms() gathers the names into a bit set, and
 * precompute_algorithms() runs each named algorithm once, fills its slot and stops at the first
 * error. PageRank, degree, community and Leiden are given the whole graph, while clustering,
 * betweenness and community_fast are given the query's nodes. The community result alone is also
 * kept in slots obtained from the graph, under its change counter, so that later queries can reuse
 * it.
 */
#include "query/zql/executor/aggregations/precompute.h"

#include <unordered_set>
#include <vector>

#include "algorithms/betweenness/betweenness.h"
#include "algorithms/blocking_task.h"
#include "algorithms/clustering/clustering.h"
#include "algorithms/community/community.h"
#include "algorithms/community/run_leiden.h"
#include "algorithms/degree/degree.h"
#include "algorithms/pagerank/pagerank.h"
#include "graph/view/graph_view.h"
#include "graph/view/result_slots.h"
#include "query/zql/executor/aggregations/label_propagation.h"

namespace zudizid::query::zql::executor::aggregations {

namespace {

using algorithms::EdgeEnds;
using algorithms::NodeMap;
using graph::GraphView;

// Collects the names under `root` without recursion: expression trees can
// be deep.
void collect(const ast::Expr& root, AlgorithmSet& names) {
  std::vector<const ast::Expr*> pending{&root};
  while (!pending.empty()) {
    const ast::Expr* e = pending.back();
    pending.pop_back();
    if (const auto* call = e->get_if<ast::Expr::FunctionCall>()) {
      // A name that is no algorithm sets nothing, but its arguments are still walked, so an
      // algorithm call nested inside another function is found.
      if (auto a = algorithm_named(call->name)) names.set(static_cast<size_t>(*a));
      // Pushing in reverse makes the stack give the arguments back from left to right. The outcome
      // is a set, so the order does not affect it.
      for (auto it = call->args.rbegin(); it != call->args.rend(); ++it) pending.push_back(&*it);
    } else if (const auto* bin = e->get_if<ast::Expr::BinaryOp>()) {
      pending.push_back(bin->right.get());
      pending.push_back(bin->left.get());
    } else if (const auto* un = e->get_if<ast::Expr::UnaryOp>()) {
      pending.push_back(un->expr.get());
    }
  }
}

// The lists are taken by value so that the pool task can give up its own copies to the algorithm.
template <class T>
using Compute = std::function<NodeMap<T>(std::vector<Uuid>, std::vector<EdgeEnds>)>;

// Reads the view and runs `compute` on the blocking pool (not at all
// without nodes).
template <class T>
DbResult<NodeMap<T>> run_on_view(const GraphView& view, std::string_view join_message, Compute<T> compute) {
  // Nodes are read first so that an empty view returns before its edges are read. Both reads
  // happen on the calling thread, and only the computation goes to the pool.
  auto nodes = view.nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  if (nodes->empty()) return NodeMap<T>{};
  auto edges = view.edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  return algorithms::run_blocking<NodeMap<T>>(
      join_message, [compute = std::move(compute), nodes = std::move(*nodes), edges = std::move(*edges)]() mutable {
        // Handing over the captured lists is why the lambda is mutable. It also makes the task
        // good for one run, as a second would find them moved from.
        return compute(std::move(nodes), std::move(edges));
      });
}

// As run_on_view() for an algorithm that takes the lists numbered: the
// view numbers them as it reads them.
template <class T>
DbResult<NodeMap<T>> run_on_compact(const GraphView& view, std::string_view join_message,
                                    std::function<NodeMap<T>(algorithms::CompactGraph)> compute) {
  auto graph = view.compact();
  if (!graph) return std::unexpected(std::move(graph.error()));
  // Here the nodes and edges have been read together by now, so an empty graph saves only the trip
  // to the pool.
  if (graph->node_count == 0) return NodeMap<T>{};
  return algorithms::run_blocking<NodeMap<T>>(
      join_message, [compute = std::move(compute), graph = std::move(*graph)]() mutable {
        return compute(std::move(graph));
      });
}

// Stores a computed map in its slot; the error otherwise.
template <class T>
std::optional<DbError> fill(std::optional<NodeMap<T>>& slot, DbResult<NodeMap<T>> computed) {
  // The return value reads the other way round from a DbResult: a value means failure, nullopt
  // means the slot is filled. On failure the slot is left as it was.
  if (!computed) return std::move(computed.error());
  slot = std::move(*computed);
  return std::nullopt;
}

DbResult<NodeMap<uint64_t>> community_reused(const graph::Graph& graph) {
  // Taken before the graph is read. If the graph changes during the computation, the result is
  // stored under the older stamp and does not pass for one of the newer state.
  const uint64_t stamp = graph::change_counter(graph);
  auto slots = graph::community_slots(graph);
  if (auto held = slots->community.load(stamp)) return std::move(*held);
  auto computed = run_on_view<uint64_t>(
      GraphView::whole_graph(graph), "community detect join error: {}",
      [](std::vector<Uuid> n, std::vector<EdgeEnds> e) { return algorithms::community::detect_communities(n, e, {}); });
  // Stores a copy, since the result is also returned. A failed computation stores nothing, so the
  // next query tries again.
  if (computed) slots->community.store(*computed, stamp);
  return computed;
}

}  // namespace

// WHERE and HAVING are walked as well, so an algorithm named only in a condition is included.
// Repeated names set the same bit and cost one run.
AlgorithmSet named_algorithms(const ast::Query& query) {
  AlgorithmSet names;
  for (const ast::Projection& p : query.find.projections) {
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&p)) collect(e->expr, names);
  }
  if (query.filter) collect(query.filter->condition, names);
  if (query.having) collect(query.having->condition, names);
  return names;
}

DbResult<AlgorithmCache> precompute_algorithms(const graph::Graph& graph, const ast::Query& query,
                                               std::span<const Node> nodes) {
  AlgorithmCache cache;
  const AlgorithmSet names = named_algorithms(query);
  // Queries without algorithm functions leave here, before the id set is built.
  if (names.none()) return cache;

  std::unordered_set<Uuid> ids;
  ids.reserve(nodes.size());
  for (const Node& n : nodes) ids.insert(n.id);
  // A function rather than a ready view, so the restricted view is built only when clustering or
  // betweenness is asked for. It captures `ids` by reference and must not outlive it.
  auto node_set = [&] { return GraphView::for_nodes(graph, ids); };
  const GraphView whole = GraphView::whole_graph(graph);

  // The bit positions are the enumerators' values, as set in collect(), so the cast back needs
  // every enumerator to stay below kAlgorithmCount. When several algorithms would fail, the one
  // with the lowest value is reported.
  for (size_t i = 0; i < kAlgorithmCount; ++i) {
    if (!names.test(i)) continue;
    std::optional<DbError> failure;
    switch (static_cast<Algorithm>(i)) {
      case Algorithm::PageRank:
        failure = fill(cache.pagerank, run_on_compact<double>(whole, "pagerank join error: {}",
                                                              [](algorithms::CompactGraph g) {
                                                                return algorithms::pagerank(std::move(g),
                                                                                            {0.85, 100, 1e-6});
                                                              }));
        break;
      case Algorithm::Degree:
        failure =
            fill(cache.degree,
                 run_on_view<double>(whole, "degree join error: {}", [](std::vector<Uuid> n, std::vector<EdgeEnds> e) {
                   return algorithms::degree(n, e, {false, algorithms::DegreeDirection::Both});
                 }));
        break;
      case Algorithm::Clustering:
        failure = fill(cache.clustering, run_on_view<double>(node_set(), "clustering join error: {}",
                                                             [](std::vector<Uuid> n, std::vector<EdgeEnds> e) {
                                                               return algorithms::clustering(n, e);
                                                             }));
        break;
      case Algorithm::Betweenness:
        failure = fill(cache.betweenness, run_on_view<double>(node_set(), "betweenness join error: {}",
                                                              [](std::vector<Uuid> n, std::vector<EdgeEnds> e) {
                                                                return algorithms::betweenness(n, e, {true});
                                                              }));
        break;
      case Algorithm::Community:
        // The query's nodes play no part in this result, which is what allows it to be shared
        // between queries.
        failure = fill(cache.community, community_reused(graph));
        break;
      case Algorithm::CommunityFast:
        // Takes the node list and not the `ids` set, because the numbering of these communities
        // depends on the list's order and an unordered set has none.
        failure = fill(cache.community_fast, compute_community_fast(graph, nodes));
        break;
      case Algorithm::Leiden:
        failure = fill(cache.leiden, algorithms::community::run_leiden(graph));
        break;
    }
    // Results already computed for other algorithms are dropped with the cache, so a caller never
    // gets a partly filled one.
    if (failure) return std::unexpected(std::move(*failure));
  }
  return cache;
}

DbResult<NodeMap<uint64_t>> compute_community_fast(const graph::Graph& graph, std::span<const Node> nodes) {
  if (nodes.empty()) return NodeMap<uint64_t>{};
  std::vector<Uuid> ids;
  ids.reserve(nodes.size());
  std::vector<EdgeEnds> links;
  // An edge between two listed nodes A and B is collected from both ends, as (A, B) and (B, A).
  // That does not skew the label counts, because label propagation takes distinct neighbours.
  // Neighbours outside the list are collected too and ignored there.
  for (const Node& n : nodes) {
    ids.push_back(n.id);
    auto around = graph::get_neighbors(graph, n.id, graph::Direction::Both);
    if (!around) return std::unexpected(std::move(around.error()));
    for (const Uuid& v : *around) links.push_back({n.id, v});
  }
  return label_propagation(ids, links);
}

}  // namespace zudizid::query::zql::executor::aggregations
