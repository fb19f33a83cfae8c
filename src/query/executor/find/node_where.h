// WHERE over one node, as FIND's node road reads it and the write
// statements' node match reads it too: the vector search calls (similar_to,
// hybrid) answered from id sets searched once per statement, and the
// algorithm conjuncts tested with every current node's scores.
//
//   auto sets = run_vector_searches(graph, {rest.get(), algorithms.get()}, k);
//   stream = std::make_unique<FindWhereFilter>(std::move(stream), rest, v, graph.clone(), *sets);
//   auto kept = filter_by_algorithms(graph, query, *stream, *algorithms, v, **sets);
//
// The id sets are keyed by the calls' addresses inside the conditions they
// were searched for: those conditions stay in place while the sets are used.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.h"
#include "query/executor/operators/operator.h"
#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::query::zql::executor {

using IdSets = std::unordered_map<const ast::Expr::FunctionCall*, std::unordered_set<Uuid>>;

// Searches each vector search call with literal texts in `conditions` (null
// ones skipped) for its k nearest nodes; a reference node that is missing or
// has no vector under the model fails with the call's message.
DbResult<std::shared_ptr<IdSets>> run_vector_searches(graph::Graph& graph,
                                                      std::initializer_list<const ast::Expr*> conditions, uint64_t k);

// FIND's node-road condition over one node, each searched call true exactly
// for the nodes its search found.
DbResult<bool> eval_find_node_condition(const Node& node, const ast::Expr& condition, std::string_view variable,
                                        const graph::Graph& graph, const IdSets& sets);

// The nodes of `input` for which `condition` holds (eval_find_node_condition).
class FindWhereFilter final : public operators::NodeOperator {
 public:
  FindWhereFilter(operators::NodeStream input, std::shared_ptr<const ast::Expr> condition, std::string variable,
                  graph::Graph graph, std::shared_ptr<const IdSets> sets)
      : input_(std::move(input)),
        condition_(std::move(condition)),
        variable_(std::move(variable)),
        graph_(std::move(graph)),
        sets_(std::move(sets)) {}
  std::optional<DbResult<Node>> next() override;

 private:
  operators::NodeStream input_;
  std::shared_ptr<const ast::Expr> condition_;
  std::string variable_;
  graph::Graph graph_;
  std::shared_ptr<const IdSets> sets_;
};

// The nodes of `stream` for which the algorithm conjuncts `condition` hold,
// the scores of the algorithms `query` names computed over every current
// node (an algorithm call on another variable than the node's has no value).
DbResult<std::vector<Node>> filter_by_algorithms(graph::Graph& graph, const ast::Query& query,
                                                 operators::NodeOperator& stream, const ast::Expr& condition,
                                                 std::string_view variable, const IdSets& sets);

}  // namespace zudizid::query::zql::executor
