/*
 * Fills an AlgorithmCache with the graph-algorithm and shortestPath values that a query reads.
 * Names are first collected from the expression trees into a bit set; precompute_algorithms then
 * handles the shortestPath calls, followed by the set bits in enum order, and the first error ends
 * the run. The whole-graph view is fetched at most once per run, on first need, and shared by the
 * algorithms that use it. Community and degree results can also come from slots held with the
 * graph, matched by its change counter.
 */
#include "query/executor/aggregations/precompute.h"
#include "query/executor/aggregations/shortest_path_call.h"
#include "query/parser/expr_walk.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "algorithms/betweenness/betweenness.h"
#include "algorithms/blocking_task.h"
#include "algorithms/clustering/clustering.h"
#include "algorithms/community/community.h"
#include "algorithms/community/run_leiden.h"
#include "algorithms/degree/degree.h"
#include "algorithms/pagerank/pagerank.h"
#include "common/cancel.h"
#include "graph/graph.h"
#include "graph/view/graph_view.h"
#include "graph/view/kept_view.h"
#include "graph/view/result_slots.h"
#include "query/executor/aggregations/label_propagation.h"
#include "storage/statement_cancelled.h"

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
    // Calls, binary and unary operators are the kinds opened here; any other kind counts as a
    // leaf.
    if (const auto* call = e->get_if<ast::Expr::FunctionCall>()) {
      if (const functions::FunctionDef* f = functions::function_of(*call); f && f->algorithm)
        names.set(static_cast<size_t>(*f->algorithm));
      // Pushed last to first so that they pop in written order. The resulting set does not depend
      // on it, since a name met twice sets the same bit.
      for (auto it = call->args.rbegin(); it != call->args.rend(); ++it) pending.push_back(&*it);
    } else if (const auto* bin = e->get_if<ast::Expr::BinaryOp>()) {
      pending.push_back(bin->right.get());
      pending.push_back(bin->left.get());
    } else if (const auto* un = e->get_if<ast::Expr::UnaryOp>()) {
      pending.push_back(un->expr.get());
    }
  }
}

// Both lists are taken by value, so the kernel owns what it works on and nothing points back into
// the calling thread's stack.
template <class T>
using Compute = std::function<NodeMap<T>(std::vector<Uuid>, std::vector<EdgeEnds>)>;

// Reads the view and runs `compute` on the blocking pool (not at all
// without nodes).
template <class T>
DbResult<NodeMap<T>> run_on_view(const GraphView& view, std::string_view join_message, Compute<T> compute) {
  auto nodes = view.nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // Checked after each of the two reads, so a cancel request seen by then becomes an error before
  // a blocking task is started.
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  if (nodes->empty()) return NodeMap<T>{};
  auto edges = view.edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  return algorithms::run_blocking<NodeMap<T>>(
      join_message, [compute = std::move(compute), nodes = std::move(*nodes), edges = std::move(*edges)]() mutable {
        // Moving out of the captures is why the lambda is mutable, and it means the task can be
        // run for a result only once.
        return compute(std::move(nodes), std::move(edges));
      });
}

using Kept = std::shared_ptr<const graph::KeptView>;

// Runs `compute` on the kept whole-graph view on the blocking pool (not at
// all without nodes).
template <class T>
DbResult<NodeMap<T>> run_on_kept(const DbResult<Kept>& kept, std::string_view join_message,
                                 std::function<NodeMap<T>(const algorithms::CompactGraph&)> compute) {
  // The error is copied, not moved: the same view result serves the other algorithms of the run.
  if (!kept) return std::unexpected(kept.error());
  if ((*kept)->graph.node_count == 0) return NodeMap<T>{};
  // Capturing `*kept` copies the shared pointer, so the task itself holds the view while the
  // kernel reads its graph.
  return algorithms::run_blocking<NodeMap<T>>(
      join_message, [compute = std::move(compute), view = *kept] { return compute(view->graph); });
}

// Whether `ids` are exactly the nodes of the kept view (each once): the
// subgraph they induce is then the whole graph without the edges leading to
// ids that are no node.
bool all_nodes(const graph::KeptView& kept, std::span<const Uuid> ids) {
  const algorithms::CompactGraph& g = kept.graph;
  // Has to come before std::equal, which reads as many ids from the view as the span holds. It
  // also completes the proof below: equal counts, every id found and none repeated mean the two
  // sets are the same.
  if (ids.size() != g.node_count) return false;
  // The usual case: the ids in the view's own order (both in key order).
  if (std::equal(ids.begin(), ids.end(), g.index.ids().begin())) return true;
  std::vector<bool> seen(g.node_count);
  for (const Uuid& id : ids) {
    const uint32_t v = g.index.find(id);
    // is_node is tested first because `seen` has entries for node positions only. For a view of a,
    // b, c the ids a, b, b pass the size check and fail here at the second b.
    if (!g.is_node(v) || seen[v]) return false;
    seen[v] = true;
  }
  return true;
}

// `community_fast` over every node, in the order of `nodes`, with the
// neighbours the kept view lists: the same links get_neighbors reads.
DbResult<NodeMap<uint64_t>> label_propagation_on_kept(const graph::KeptView& kept, std::span<const Uuid> nodes) {
  // Requires that all_nodes holds for `nodes`, so that every lookup below finds a position. The
  // graph is renumbered because label propagation depends on node order: with the view's order a,
  // b, c and `nodes` given as c, a, b, `position` is 1, 2, 0 and the edge (0, 1) becomes (1, 2).
  const algorithms::CompactGraph& whole = kept.graph;
  algorithms::CompactGraph g;
  g.index = algorithms::IdIndex(nodes.size());
  for (const Uuid& id : nodes) g.index.insert(id);
  g.node_count = static_cast<uint32_t>(g.index.size());
  std::vector<uint32_t> position(whole.node_count);
  for (uint32_t v = 0; v < whole.node_count; ++v) position[v] = g.index.find(whole.index.id(v));
  g.edges.reserve(whole.edges.size());
  for (const algorithms::CompactEdge& e : whole.edges) {
    // `position` covers nodes only, so an edge with an end that is no node has to be dropped
    // before the lookup.
    if (whole.is_node(e.source) && whole.is_node(e.target)) g.edges.push_back({position[e.source], position[e.target]});
  }
  auto result = label_propagation(g);
  // A cancelled propagation returns labels that have not settled; they are discarded here and must
  // not reach the cache.
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  return result;
}

// Stores a computed map in its slot; the error otherwise.
template <class T>
std::optional<DbError> fill(std::optional<NodeMap<T>>& slot, DbResult<NodeMap<T>> computed) {
  // An empty return means success. On an error the slot is left as it was.
  if (!computed) return std::move(computed.error());
  slot = std::move(*computed);
  return std::nullopt;
}

DbResult<NodeMap<uint64_t>> community_reused(const graph::Graph& graph, const std::function<DbResult<Kept>()>& kept) {
  // Read before the view is fetched, and the order matters: if a write lands during the
  // computation, the result is filed under the earlier count and not presented as belonging to the
  // newer state.
  const uint64_t stamp = graph::change_counter(graph);
  auto slots = graph::community_slots(graph);
  // A hit returns before `kept` is called, which is why the view is passed as a function: reusing
  // the communities then needs no view.
  if (auto held = slots->community.load(stamp)) return std::move(*held);
  auto computed = run_on_kept<uint64_t>(kept(), "community detect join error: {}", [](const algorithms::CompactGraph& g) {
    return algorithms::community::detect_communities(g, {});
  });
  // Only a success is stored, so a failed run is tried again by the next query.
  if (computed) slots->community.store(*computed, stamp);
  return computed;
}

// The whole graph's degrees from the adjacency list sizes, kept in the
// graph's degree slot while nothing is written; none when the sizes do not
// show them (listed_degrees).
std::optional<NodeMap<double>> listed_degrees_reused(const graph::Graph& graph) {
  // Taken before the list sizes are read, for the same reason as in community_reused.
  const uint64_t stamp = graph::change_counter(graph);
  auto slots = graph::community_slots(graph);
  if (auto held = slots->degree.load(stamp)) return held;
  auto listed = GraphView::whole_graph(graph).listed_degrees();
  // An absent answer is not stored, so the lists are asked again on the next call.
  if (listed) slots->degree.store(*listed, stamp);
  return listed;
}

}  // namespace

std::vector<const ast::Expr::FunctionCall*> shortest_path_calls(const ast::Query& query) {
  std::vector<const ast::Expr::FunctionCall*> out;
  auto visit = [&](const ast::Expr& root) {
    ast::walk_expr(root, [&](const ast::Expr& e) {
      const auto* call = e.get_if<ast::Expr::FunctionCall>();
      if (!call) return ast::Walk::Descend;
      const functions::FunctionDef* f = functions::function_of(*call);
      // Calls of any other shape are passed over without an error here; this list holds just what
      // can be computed ahead of the rows.
      if (f && f->pair_distance && call->args.size() == 2 &&
          call->args[0].string_literal() && call->args[1].string_literal())
        out.push_back(call);
      // The walk goes on below a matching call too. Repeated calls stay in the list, and
      // precompute_algorithms drops them by key.
      return ast::Walk::Descend;
    });
  };
  if (query.filter) visit(query.filter->condition);
  if (query.having) visit(query.having->condition);
  if (query.order_by)
    for (const auto& item : query.order_by->items) visit(item.expression);
  return out;
}

// Other kinds of projection carry no expression to search and are passed over.
AlgorithmSet named_algorithms(const ast::Query& query) {
  AlgorithmSet names;
  for (const ast::Projection& p : query.find.projections) {
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&p)) collect(e->expr, names);
  }
  if (query.filter) collect(query.filter->condition, names);
  if (query.having) collect(query.having->condition, names);
  if (query.order_by)
    for (const auto& item : query.order_by->items) collect(item.expression, names);
  return names;
}

bool needs_algorithm_cache(const ast::Query& query) {
  return named_algorithms(query).any() || !shortest_path_calls(query).empty();
}

DbResult<AlgorithmCache> precompute_algorithms(const graph::Graph& graph, const ast::Query& query,
                                               std::span<const Node> nodes) {
  // Settled before the ids are copied, so a query with nothing to precompute does not pay for a
  // long node list.
  if (!needs_algorithm_cache(query)) return AlgorithmCache{};
  std::vector<Uuid> ids;
  ids.reserve(nodes.size());
  for (const Node& n : nodes) ids.push_back(n.id);
  return precompute_algorithms(graph, query, std::span<const Uuid>(ids));
}

DbResult<AlgorithmCache> precompute_algorithms(const graph::Graph& graph, const ast::Query& query,
                                               std::span<const Uuid> nodes) {
  AlgorithmCache cache;
  for (const ast::Expr::FunctionCall* call : shortest_path_calls(query)) {
    const auto* source = call->args[0].string_literal();
    const auto* target = call->args[1].string_literal();
    auto key = std::pair(*source, *target);
    // The key is the ordered pair of texts as written: a repeated call is evaluated once, while
    // (a, b) and (b, a) are two entries.
    if (cache.shortest_paths.contains(key)) continue;
    auto value = evaluate_shortest_path_call(graph, call->args);
    if (!value) return std::unexpected(std::move(value.error()));
    cache.shortest_paths.emplace(std::move(key), std::move(*value));
  }
  const AlgorithmSet names = named_algorithms(query);
  // Placed after the paths because a query may hold shortestPath calls and name no algorithm.
  if (names.none()) return cache;

  // The ids of `nodes`, gathered only for the functions over the node set.
  std::optional<std::unordered_set<Uuid>> id_set;
  // The reference stays valid for the whole run, since the set is built once and not changed
  // afterwards.
  auto ids = [&]() -> const std::unordered_set<Uuid>& {
    if (!id_set) {
      id_set.emplace();
      id_set->reserve(nodes.size());
      id_set->insert(nodes.begin(), nodes.end());
    }
    return *id_set;
  };
  auto node_set = [&] { return GraphView::for_nodes(graph, ids()); };
  // The whole-graph view, built (or taken from the graph) once per statement.
  std::optional<DbResult<Kept>> kept;
  auto whole = [&]() -> const DbResult<Kept>& {
    // The optional wraps the whole result, so a failed fetch is remembered as well and not
    // repeated for the next algorithm.
    if (!kept) kept = graph::kept_whole_graph(graph);
    return *kept;
  };
  // The subgraph the query's nodes induce: the kept view when they are all
  // the nodes, else read for them.
  auto on_node_set = [&]<class Kernel>(std::string_view join_message, Kernel kernel) -> DbResult<NodeMap<double>> {
    // The view must be tested before all_nodes dereferences it. If it could not be had, the
    // subgraph is read by itself and the view's error is not reported. Both ways end in a
    // CompactGraph, so one kernel serves either.
    if (whole() && all_nodes(**whole(), nodes)) return run_on_kept<double>(whole(), join_message, kernel);
    return run_on_view<double>(node_set(), join_message, [kernel](std::vector<Uuid> n, std::vector<EdgeEnds> e) {
      return kernel(algorithms::CompactGraph::build(n, e));
    });
  };

  for (size_t i = 0; i < kAlgorithmCount; ++i) {
    if (!names.test(i)) continue;
    std::optional<DbError> failure;
    switch (static_cast<Algorithm>(i)) {
      case Algorithm::PageRank:
        failure = fill(cache.pagerank, run_on_kept<double>(whole(), "pagerank join error: {}",
                                                           [](const algorithms::CompactGraph& g) {
                                                             return algorithms::pagerank(g, {0.85, 100, 1e-6});
                                                           }));
        break;
      case Algorithm::Degree:
        // The list sizes when they show the degrees exactly: no view is built.
        if (!kept) {
          // Tried only while this run has no view yet. If an algorithm earlier in enum order has
          // already fetched it, the degrees are counted from that view.
          if (auto listed = listed_degrees_reused(graph)) {
            cache.degree = std::move(*listed);
            // Leaves the switch with `failure` empty, which counts as success.
            break;
          }
        }
        failure = fill(cache.degree, run_on_kept<double>(whole(), "degree join error: {}",
                                                         [](const algorithms::CompactGraph& g) {
                                                           return algorithms::degree(
                                                               g, {false, algorithms::DegreeDirection::Both});
                                                         }));
        break;
      case Algorithm::Clustering:
        failure = fill(cache.clustering,
                       on_node_set("clustering join error: {}", [](const algorithms::CompactGraph& g) {
                         // The kept view may list edges leading to ids that are no node. Taking
                         // edges between nodes only makes it match the subgraph read through
                         // for_nodes.
                         return algorithms::clustering(g, algorithms::EdgeEndsTaken::NodesOnly);
                       }));
        break;
      case Algorithm::Betweenness:
        failure = fill(cache.betweenness,
                       on_node_set("betweenness join error: {}", [](const algorithms::CompactGraph& g) {
                         return algorithms::betweenness(g, {true});
                       }));
        break;
      case Algorithm::Community:
        // `whole` is handed over uncalled, so the view is fetched only if the slot holds no
        // current result.
        failure = fill(cache.community, community_reused(graph, whole));
        break;
      case Algorithm::CommunityFast:
        // Both branches number the communities along `nodes`. When these are all the nodes, the
        // links come from the shared view, which saves one neighbour read per node.
        failure = fill(cache.community_fast, whole() && all_nodes(**whole(), nodes)
                                                 ? label_propagation_on_kept(**whole(), nodes)
                                                 : compute_community_fast(graph, nodes));
        break;
      case Algorithm::Leiden:
        // Works from the graph directly and uses neither the shared view nor `nodes`.
        failure = fill(cache.leiden, algorithms::community::run_leiden(graph));
        break;
    }
    if (failure) return std::unexpected(std::move(*failure));
  }
  return cache;
}

DbResult<AlgorithmCache> precompute_algorithms_over_graph(graph::Graph& graph, const ast::Query& query) {
  if (!needs_algorithm_cache(query)) return AlgorithmCache{};
  const AlgorithmSet names = named_algorithms(query);
  const bool over_node_set = names.test(static_cast<size_t>(Algorithm::Clustering)) ||
                             names.test(static_cast<size_t>(Algorithm::Betweenness)) ||
                             names.test(static_cast<size_t>(Algorithm::CommunityFast));
  // An empty span is enough here, because the remaining algorithms and the shortestPath calls do
  // not read `nodes`. A new algorithm that does read it has to be added to the test above.
  if (!over_node_set) return precompute_algorithms(graph, query, std::span<const Uuid>());
  if (graph.labels_listed()) {
    const std::vector<Uuid> ids = graph.label_ids(std::nullopt);
    return precompute_algorithms(graph, query, std::span<const Uuid>(ids));
  }
  // Without a label map the records themselves are scanned, and the Node overload keeps just their
  // ids.
  auto nodes = graph.scan_current_nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return precompute_algorithms(graph, query, std::span<const Node>(*nodes));
}

DbResult<NodeMap<uint64_t>> compute_community_fast(const graph::Graph& graph, std::span<const Node> nodes) {
  std::vector<Uuid> ids;
  ids.reserve(nodes.size());
  for (const Node& n : nodes) ids.push_back(n.id);
  return compute_community_fast(graph, std::span<const Uuid>(ids));
}

DbResult<NodeMap<uint64_t>> compute_community_fast(const graph::Graph& graph, std::span<const Uuid> nodes) {
  // Returns before any read.
  if (nodes.empty()) return NodeMap<uint64_t>{};
  std::vector<EdgeEnds> links;
  for (const Uuid& id : nodes) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    auto around = graph::get_neighbors(graph, id, graph::Direction::Both);
    if (!around) return std::unexpected(std::move(around.error()));
    // An edge between two listed nodes is met from both ends, giving (a, b) and (b, a). Label
    // propagation reduces these to one neighbour each, and ignores neighbours outside `nodes`.
    for (const Uuid& v : *around) links.push_back({id, v});
  }
  auto result = label_propagation(nodes, links);
  // As in label_propagation_on_kept, labels from a cancelled run are dropped and the caller gets
  // the error.
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  return result;
}

}  // namespace zudizid::query::zql::executor::aggregations
