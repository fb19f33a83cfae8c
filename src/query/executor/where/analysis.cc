/*
 * Finds particular function calls inside WHERE and projection expressions and evaluates
 * expressions over a finished result row. The finders walk the tree with an explicit stack and ask
 * the function registry what a call is, so no name is compared here. Evaluation wraps the row, the
 * algorithm cache and an optional graph in a RowScope and hands it to eval_value or
 * eval_condition, which call back for each property and function. The scope only borrows these
 * three, so it must not outlive the call that builds it.
 */
#include "query/executor/where/analysis.h"

#include <array>
#include <string_view>
#include <vector>

#include "query/functions/function_registry.h"
#include "query/executor/where/condition.h"
#include "query/executor/where/scopes.h"
#include "query/executor/where/scored_scope.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;

const std::string* string_literal(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  return lit && lit->value.kind() == PropertyValue::Kind::String ? &lit->value.as_string() : nullptr;
}

// Any property reference counts here, with or without a property name: both m and m.title give
// "m", while a literal or a nested call as first argument gives "n".
std::string call_variable(const Expr& first) {
  const auto* p = first.get_if<Expr::Property>();
  return p ? p->variable : std::string("n");
}

// The first result of `match` over the calls reached through AND and OR,
// left before right.
template <class T, class Match>
std::optional<T> find_call(const Expr& condition, Match&& match) {
  // The right side is pushed before the left, so the left is popped first: for (a OR b) AND c the
  // calls are tried as a, b, c. A NOT or a comparison is not entered, so a call under one of them
  // is not found.
  std::vector<const Expr*> stack{&condition};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* b = e->get_if<Expr::BinaryOp>()) {
      if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) {
        stack.push_back(b->right.get());
        stack.push_back(b->left.get());
      }
    } else if (const auto* call = e->get_if<Expr::FunctionCall>()) {
      // A call that `match` turns down does not end the search; the calls after it are still
      // tried.
      if (auto found = match(*call)) return found;
    }
  }
  return std::nullopt;
}

class RowScope final : public ConditionScope {
 public:
  // Without `graph` the node functions are unknown to this scope, and a condition using one fails
  // instead of being false.
  RowScope(const Row& row, const aggregations::AlgorithmCache& cache, graph::Graph* graph = nullptr)
      : row_(row), cache_(cache), graph_(graph) {}

  // A bare name is the row's column of that name (a projected variable's
  // id, or an alias), else the variable's id.
  MaybeValue property(std::string_view variable, std::string_view property) const override {
    // The lookup under the bare name must come first, because an alias such as `total` has a
    // column "total" and need not have a "total.id".
    if (property.empty())
      if (const PropertyValue* v = row_.get(variable)) return *v;
    // For n.age the key is "n.age"; for a bare n with no column "n" it is "n.id".
    const std::string key = property.empty() ? std::string(variable) + ".id"
                                             : std::string(variable) + "." + std::string(property);
    auto it = row_.find(key);
    if (it == row_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<DbResult<MaybeValue>> call(const Expr::FunctionCall& call) const override {
    // An outer nullopt means the function is not known here, which the evaluator turns into an
    // error; an empty inner value means a known function without a result.
    const functions::FunctionDef* f = functions::function_of(call);
    if (f && f->kind == functions::FunctionKind::NodeScalar && graph_) return node_function(call);
    if (!f || f->kind != functions::FunctionKind::Algorithm) return std::nullopt;
    // The scope passes itself along because node_id is what ties the call's variable to a node of
    // this row.
    return DbResult<MaybeValue>(algorithm_call_value(*f, call, *this, cache_));
  }

  // The node whose id text the row holds for `variable`.
  std::optional<Uuid> node_id(std::string_view variable) const override {
    // This goes through the bare-name rule above, so a column "n" hides "n.id": if "n" holds an
    // Int, there is no node even when "n.id" holds a valid id.
    auto id_text = property(variable, "");
    if (!id_text || id_text->kind() != PropertyValue::Kind::String) return std::nullopt;
    auto id = Uuid::parse(id_text->as_string());
    return id ? std::optional(*id) : std::nullopt;
  }

 private:
  // A node function over the node whose id the row holds for the call's
  // variable, read from the graph; no value without one.
  std::optional<DbResult<MaybeValue>> node_function(const Expr::FunctionCall& call) const {
    const std::string* v = first_argument_variable(call);
    auto id = v ? node_id(*v) : std::nullopt;
    // A first argument that is no bare variable, or a row without a readable id, gives no value,
    // so a comparison with it is false and the query goes on.
    if (!id) return DbResult<MaybeValue>(MaybeValue());
    auto node = graph_->get_node(*id);
    // An id in the row need not lead to a node in the graph; that too is no value and no error.
    if (!node) return DbResult<MaybeValue>(MaybeValue());
    return node_function_call(call, *node, graph_);
  }

  const Row& row_;
  const aggregations::AlgorithmCache& cache_;
  graph::Graph* graph_;
};

}  // namespace

bool is_special_function_call(const Expr& expr) {
  const functions::FunctionDef* f = functions::call_function(expr);
  return f && f->aggregates_rows();
}

std::optional<HybridCall> extract_hybrid_call(const Expr& condition) {
  return find_call<HybridCall>(condition, [](const Expr::FunctionCall& call) -> std::optional<HybridCall> {
    const functions::FunctionDef* f = functions::function_of(call);
    // A wrong argument count or a text, reference or model that is no String literal makes this
    // call no match, and find_call moves on to the next one.
    if (!f || f->search != functions::Search::Hybrid || call.args.size() != 4) return std::nullopt;
    const std::string* text = string_literal(call.args[1]);
    const std::string* reference = string_literal(call.args[2]);
    const std::string* model = string_literal(call.args[3]);
    if (!text || !reference || !model) return std::nullopt;
    return HybridCall{call_variable(call.args[0]), *text, *reference, *model};
  });
}

std::optional<SimilarToCall> extract_similar_to_call(const Expr& condition) {
  return find_call<SimilarToCall>(condition, [](const Expr::FunctionCall& call) -> std::optional<SimilarToCall> {
    const functions::FunctionDef* f = functions::function_of(call);
    if (!f || f->search != functions::Search::Similar || call.args.size() < 2 || call.args.size() > 3)
      return std::nullopt;
    const std::string* reference = string_literal(call.args[1]);
    if (!reference) return std::nullopt;
    std::string model = "default";
    if (call.args.size() == 3) {
      const std::string* m = string_literal(call.args[2]);
      // A third argument that is present but no String literal rejects the call; falling back to
      // "default" would silently search under another model than the one written.
      if (!m) return std::nullopt;
      model = *m;
    }
    return SimilarToCall{call_variable(call.args[0]), *reference, std::move(model)};
  });
}

bool expr_uses_algorithm_function(const Expr& expr) {
  // Unlike find_call, this walk enters call arguments, NOT, unary minus, comparisons and
  // arithmetic, so NOT (pagerank(n) * 2 > 1) is found as well. The order of visits does not matter
  // for a yes or no answer.
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* call = e->get_if<Expr::FunctionCall>()) {
      const functions::FunctionDef* f = functions::function_of(*call);
      if (f && f->kind == functions::FunctionKind::Algorithm) return true;
      for (const Expr& a : call->args) stack.push_back(&a);
    } else if (const auto* b = e->get_if<Expr::BinaryOp>()) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else if (const auto* u = e->get_if<Expr::UnaryOp>()) {
      stack.push_back(u->expr.get());
    }
  }
  return false;
}

DbResult<MaybeValue> eval_row_value(const Row& row, const Expr& expr, const aggregations::AlgorithmCache& cache,
                                    graph::Graph* graph) {
  return eval_value(expr, RowScope(row, cache, graph));
}

DbResult<bool> eval_algorithm_condition(const Row& row, const Expr& condition, const aggregations::AlgorithmCache& cache,
                                        graph::Graph* graph) {
  return eval_condition(condition, RowScope(row, cache, graph));
}

}  // namespace zudizid::query::zql::executor
