/*
 * Evaluates conditions on single nodes in two stages. Vector search calls are first run against
 * the graph, each leaving the set of node ids it found; afterwards each node is tested through a
 * scope that answers those calls by set membership and passes everything else to the ordinary node
 * scope. Testing happens either lazily, as a stream is pulled, or on a fully drained stream when
 * algorithm scores are needed. The searches must come first, on the very expression objects that
 * are evaluated later.
 */
#include "query/executor/find/node_where.h"

#include <fmt/format.h>

#include "graph/embeddings.h"
#include "graph/hybrid/hybrid.h"
#include "graph/reads.h"
#include "graph/vector/index_cache.h"
#include "graph/vector/live_search.h"
#include "query/executor/aggregations/precompute.h"
#include "query/executor/aggregations/shortest_path_call.h"
#include "query/executor/where/scopes.h"
#include "query/executor/where/scored_scope.h"
#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

// The pointer refers into the expression and lives no longer than it. Literals of other kinds and
// non-literal expressions give null.
const std::string* string_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l && l->value.kind() == PropertyValue::Kind::String ? &l->value.as_string() : nullptr;
}

// similar_to(v, 'reference'[, 'model']) and hybrid(v, 'text', 'reference',
// 'model') with literal texts; other shapes are no search.
struct SearchCall {
  // Borrowed from the condition; its address becomes the key of the id set.
  const Expr::FunctionCall* call;
  bool hybrid;
  std::string text;  // hybrid only
  std::string reference;
  std::string model;
};

// Collects the calls that can be searched ahead. A call whose texts are not all string literals is
// left out, gets no id set, and is later handed to the inner scope.
std::vector<SearchCall> search_calls(const Expr& where) {
  std::vector<SearchCall> out;
  ast::walk_expr(where, [&](const Expr& e) {
    const auto* c = e.get_if<Expr::FunctionCall>();
    if (!c) return ast::Walk::Descend;
    const size_t n = c->args.size();
    const functions::FunctionDef* f = functions::function_of(*c);
    const functions::Search search = f ? f->search : functions::Search::None;
    if (search == functions::Search::Similar && (n == 2 || n == 3)) {
      const std::string* ref = string_literal(c->args[1]);
      const std::string* model = n == 3 ? string_literal(c->args[2]) : nullptr;
      // The model falls back to "default" only when the argument is absent. A third argument that
      // is not a string literal rules the call out instead.
      if (ref && (n == 2 || model)) out.push_back({c, false, {}, *ref, model ? *model : "default"});
    } else if (search == functions::Search::Hybrid && n == 4) {
      const std::string* text = string_literal(c->args[1]);
      const std::string* ref = string_literal(c->args[2]);
      const std::string* model = string_literal(c->args[3]);
      if (text && ref && model) out.push_back({c, true, *text, *ref, *model});
    }
    // Arguments of a function call are not visited, so a search call nested inside another call is
    // not collected.
    return ast::Walk::Skip;
  });
  return out;
}

// Resolves the reference text to a node by its name property, takes that node's embedding under
// the model, and searches with it. Scores and ranking are dropped, as only membership matters to a
// condition.
DbResult<std::unordered_set<Uuid>> run_search(graph::Graph& graph, const SearchCall& s, uint64_t k) {
  const std::string_view fn = s.hybrid ? "hybrid" : "similar_to";
  auto reference = graph::find_node_by_property(graph, "name", s.reference);
  if (!reference) return std::unexpected(DbError::query_execution(fmt::format("{}: reference node '{}' not found", fn, s.reference)));
  auto embedding = graph::get_node_embedding(graph, reference->id, s.model);
  if (!embedding)
    return std::unexpected(DbError::query_execution(
        fmt::format("{}: reference node '{}' has no embedding for model '{}'", fn, s.reference, s.model)));
  std::unordered_set<Uuid> ids;
  if (s.hybrid) {
    graph::hybrid::HybridRequest request;
    request.text = s.text;
    // The vector can be moved away because this branch returns before the plain search below would
    // read it.
    request.vector.emplace(std::move(embedding->vector), s.model);
    request.k = k;
    request.rrf_k = 60.0f;
    auto hits = graph::hybrid::search_hybrid(graph, request);
    if (!hits) return std::unexpected(std::move(hits.error()));
    for (const auto& hit : *hits) ids.insert(hit.node_id);
    return ids;
  }
  auto index = graph::embedding_index_for_model(graph, s.model);
  if (!index) return std::unexpected(std::move(index.error()));
  auto hits = graph::search_live_nodes(graph, **index, embedding->vector, k, graph::kDefaultSearchEf);
  if (!hits) return std::unexpected(std::move(hits.error()));
  for (const auto& hit : *hits) ids.insert(hit.first);
  return ids;
}

// WHERE of FIND over one node: the node road, with each vector search call
// true exactly for the nodes its search found.
class FindNodeScope final : public ConditionScope {
 public:
  // The scope keeps references to the node and the sets, so both must outlive it.
  FindNodeScope(const Node& node, std::string_view variable, const graph::Graph& graph, const IdSets& sets)
      : inner_(node, variable, &graph, Road::Find), node_(node), sets_(sets) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override {
    return inner_.property(variable, property);
  }
  std::optional<DbResult<MaybeValue>> call(const Expr::FunctionCall& call) const override {
    // Lookup is by address, not by text: a copy of the condition would miss its sets. A searched
    // call yields true or false, never a missing value.
    auto set = sets_.find(&call);
    if (set != sets_.end()) return DbResult<MaybeValue>(PropertyValue::boolean(set->second.contains(node_.id)));
    return inner_.call(call);
  }
  std::optional<common::Uuid> node_id(std::string_view variable) const override { return inner_.node_id(variable); }

 private:
  NodeScope inner_;
  const Node& node_;
  const IdSets& sets_;
};



}  // namespace

DbResult<std::shared_ptr<IdSets>> run_vector_searches(graph::Graph& graph,
                                                      std::initializer_list<const Expr*> conditions, uint64_t k) {
  auto sets = std::make_shared<IdSets>();
  for (const Expr* condition : conditions) {
    if (!condition) continue;
    for (const SearchCall& s : search_calls(*condition)) {
      // Each call gets its own k. With k = 10, two searches joined by OR can match up to 20 nodes,
      // and joined by AND at most 10. One failed search fails the whole set.
      auto ids = run_search(graph, s, k);
      if (!ids) return std::unexpected(std::move(ids.error()));
      sets->emplace(s.call, std::move(*ids));
    }
  }
  return sets;
}

DbResult<bool> eval_find_node_condition(const Node& node, const Expr& condition, std::string_view variable,
                                        const graph::Graph& graph, const IdSets& sets) {
  return eval_condition(condition, FindNodeScope(node, variable, graph, sets));
}

// Pulls from the input until a node passes. An input error is handed on unchanged, a failed
// evaluation is returned in place of its node, and nullopt means the input has run out.
std::optional<DbResult<Node>> FindWhereFilter::next() {
  while (auto item = input_->next()) {
    if (!*item) return item;
    auto keep = eval_condition(*condition_, FindNodeScope(**item, variable_, graph_, *sets_));
    if (!keep) return DbResult<Node>(std::unexpected(std::move(keep.error())));
    if (*keep) return item;
  }
  return std::nullopt;
}

// The nodes of `stream` for which the algorithm conjuncts hold, their scores
// computed over every current node.
DbResult<std::vector<Node>> filter_by_algorithms(graph::Graph& graph, const ast::Query& query, operators::NodeOperator& stream,
                                                 const Expr& condition, std::string_view variable,
                                                 const IdSets& sets) {
  // Draining first means an error in the stream is returned before any algorithm is run.
  auto nodes = operators::drain(stream);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  // Computed once for all nodes, from the graph rather than the drained nodes, so earlier
  // filtering does not change the scores.
  auto scores = aggregations::precompute_algorithms_over_graph(graph, query);
  if (!scores) return std::unexpected(std::move(scores.error()));
  std::vector<Node> kept;
  for (Node& node : *nodes) {
    // A named scope is needed here because ScoredScope wraps it and must find it alive during
    // evaluation.
    const FindNodeScope scope(node, variable, graph, sets);
    auto keep = eval_condition(condition, ScoredScope(scope, *scores));
    if (!keep) return std::unexpected(std::move(keep.error()));
    // Moving is fine at this point, as the scope that refers to the node is not used again. Kept
    // nodes stay in stream order.
    if (*keep) kept.push_back(std::move(node));
  }
  return kept;
}

}  // namespace zudizid::query::zql::executor
