/*
 * Answers what an expression asks of one matched path: names, path functions, algorithm calls and
 * reducers over edge properties. eval_path_aware_expr and eval_path_aware_condition each build a
 * PathScope for one evaluation and pass it to the shared evaluator, which calls back into it;
 * eval_property and eval_call do the lookups. A name lookup has no way to return an error, so the
 * scope keeps the first one and settle reports it at the end. The tests on expressions and the
 * argument readers need only the parsed call, no path.
 */
#include "query/executor/paths/path_functions.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "common/utf8.h"
#include "query/executor/where/algorithm_cache.h"
#include "query/executor/arithmetic.h"
#include "query/parser/expr_walk.h"
#include "query/executor/paths/path_embeddings.h"
#include "query/executor/paths/path_values.h"
#include "query/executor/paths/semantic_filters.h"
#include "query/executor/paths/vm.h"
#include "query/executor/where/condition.h"
#include "query/executor/where/scored_scope.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::Walk;
using Kind = PropertyValue::Kind;
using Outcome = std::optional<PropertyValue>;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

using functions::FunctionKind;

// A call that function_of does not resolve has no kind, so it fails each of the tests built on
// this.
bool calls_kind(const Expr::FunctionCall& call, FunctionKind kind) {
  const functions::FunctionDef* f = functions::function_of(call);
  return f && f->kind == kind;
}

const std::string* string_literal(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  return lit != nullptr && lit->value.kind() == Kind::String ? &lit->value.as_string() : nullptr;
}

bool call_passes(const Expr& e, bool (*test)(const Expr::FunctionCall&)) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  return call != nullptr && test(*call);
}

// A path function's value; none for a name that is no path function.
std::optional<DbResult<Outcome>> eval_call(PathEnv& env, const PathBinding& path, const Expr::FunctionCall& call,
                                           const PathEvalRecord* record) {
  // Lifts a plain result into the three-way answer used here: an error, a value, or an empty
  // Outcome for no value. An empty outer optional is different again and means the call is not
  // handled here.
  auto done = [](auto v) -> DbResult<Outcome> {
    if (!v) return std::unexpected(std::move(v.error()));
    return Outcome(std::move(*v));
  };
  const functions::FunctionDef* f = functions::function_of(call);
  if (f == nullptr) return std::nullopt;
  switch (f->kind) {
    case FunctionKind::PathReducer: {
      auto property = reducer_property_arg(call);
      if (!property) return DbResult<Outcome>(std::unexpected(std::move(property.error())));
      return done(eval_path_reducer(path.edges, f->fold, *property));
    }
    case FunctionKind::PathEval: {
      auto text = path_eval_text_arg(call);
      if (!text) return DbResult<Outcome>(std::unexpected(std::move(text.error())));
      return done(run_path_eval(env, path, *text, record));
    }
    case FunctionKind::PathFilter: {
      auto passed = eval_semantic_path_filter(env, path, *f, call.name, call.args);
      if (!passed) return DbResult<Outcome>(std::unexpected(std::move(passed.error())));
      return DbResult<Outcome>(PropertyValue::boolean(*passed));
    }
    case FunctionKind::PathEmbedding: return done(eval_path_embedding_function(env, path, *f, call.args));
    default: break;
  }
  // Kinds without a case above get a last chance as node functions of the path before the call is
  // declined.
  if (auto v = path_node_function(path, call, env.graph())) return v;
  return std::nullopt;
}

DbResult<Outcome> eval_property(const PathBinding& path, const Expr& expr, const Expr::Property& prop,
                                const PathEvalRecord* record) {
  // Only a reference with an empty property can name a state variable. This lookup comes first, so
  // a state variable hides a path variable of the same name.
  if (prop.property.empty() && record != nullptr) {
    if (const PropertyValue* v = record->state.find(prop.variable)) return *v;
  }
  if (prop.variable == "path") {
    // The endpoints are returned as reference objects, not whole nodes. A path without nodes gives
    // no value, which also keeps front() and back() from being called on an empty vector.
    if (prop.property == "start" || prop.property == "end") {
      if (path.nodes.empty()) return Outcome{};
      return node_ref_value(prop.property == "start" ? path.nodes.front() : path.nodes.back());
    }
    if (prop.property == "result") {
      // Without a record this is an error, while path.state below just has no value. With a record
      // whose RETURN never ran, `result` is empty and the outcome is no value.
      if (record == nullptr) return std::unexpected(exec_error("path.result requires a RETURN clause in Path Queries F4-C"));
      return record->result;
    }
    if (prop.property == "state") {
      if (record == nullptr) return Outcome{};
      return record->state.to_object();
    }
  }
  return path_binding_value(path, expr);
}

// A path's names for the one evaluator (where/condition.h): state
// variables, path.start/end/result/state, the path's variables, the path
// functions, the node functions and the algorithm calls (the env's scores,
// where/scored_scope.h; none computed: no value). A reference that fails
// (path.result without a record) has no value, and its error, the first
// failure, is the evaluation's (settle). A strict scope tests a path-aware
// WHERE: a value standing alone that is no Bool fails there instead of
// being false, the path road's own rule for conditions that use the path.
class PathScope final : public ConditionScope {
 public:
  // The scope stores references and a raw record pointer, so env, path and record must outlive it.
  // Build a new one for each evaluation, because a recorded failure is never cleared.
  PathScope(PathEnv& env, const PathBinding& path, const PathEvalRecord* record, bool strict = false)
      : env_(env), path_(path), record_(record), strict_(strict) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override {
    // eval_property and path_binding_value work on expressions, so the two names are wrapped in a
    // temporary one that lives until this method returns.
    const Expr ref = Expr::property(std::string(variable), std::string(property));
    auto v = eval_property(path_, ref, *ref.get_if<Expr::Property>(), record_);
    if (v) return std::move(*v);
    // Keeps the first failure only; the evaluator sees no value and carries on, and settle later
    // replaces whatever it computed.
    if (!failed_) failed_ = std::move(v.error());
    return std::nullopt;
  }
  std::optional<DbResult<MaybeValue>> call(const Expr::FunctionCall& call) const override {
    if (const functions::FunctionDef* f = functions::function_of(call); f && f->kind == FunctionKind::Algorithm) {
      const aggregations::AlgorithmCache* scores = env_.algorithm_scores();
      return DbResult<MaybeValue>(scores ? algorithm_call_value(*f, call, *this, *scores) : MaybeValue());
    }
    return eval_call(env_, path_, call, record_);
  }
  std::optional<common::Uuid> node_id(std::string_view variable) const override {
    const Node* node = path_.node_var(variable);
    return node ? std::optional(node->id) : std::nullopt;
  }
  DbResult<bool> truth(const MaybeValue& v) const override {
    // A missing value follows the general rule even in strict mode; only a present value that is
    // no Bool is refused.
    if (!strict_ || !v) return ConditionScope::truth(v);
    if (v->kind() != PropertyValue::Kind::Bool) {
      return std::unexpected(
          exec_error(fmt::format("Path-aware WHERE expression must evaluate to Bool, got {}", v->debug_string())));
    }
    return v->as_bool();
  }
  template <class T>
  DbResult<T> settle(DbResult<T> r) const {
    // A recorded failure wins even over a successful result, which was computed with a value
    // missing. The error is moved out, so call this once, after the evaluation has finished.
    if (failed_) return std::unexpected(std::move(*failed_));
    return r;
  }

 private:
  PathEnv& env_;
  const PathBinding& path_;
  const PathEvalRecord* record_;
  bool strict_;
  mutable std::optional<DbError> failed_;
};

// Double folds over the values of a reducer with at least one Float.
PropertyValue fold_floats(functions::Fold fold, const std::vector<PropertyValue>& values) {
  auto as_double = [](const PropertyValue& v) {
    return v.kind() == Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
  };
  if (fold == functions::Fold::Min || fold == functions::Fold::Max) {
    const bool min = fold == functions::Fold::Min;
    double best = min ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    for (const PropertyValue& v : values) {
      const double d = as_double(v);
      // NaN is skipped for Min and Max, so 3.0, NaN, 1.5 has the minimum 1.5. If every value is
      // NaN, the starting infinity is returned. Sum and Avg do not skip it and become NaN.
      if (std::isnan(d)) continue;
      if (min ? d < best : d > best) best = d;
    }
    return PropertyValue::float64(best);
  }
  // Starting from -0.0 leaves the first addend's sign intact: a sum of only -0.0 values stays
  // -0.0, which a start of +0.0 would turn positive.
  double sum = -0.0;
  for (const PropertyValue& v : values) sum += as_double(v);
  if (fold == functions::Fold::Avg) sum /= static_cast<double>(values.size());
  return PropertyValue::float64(sum);
}

}  // namespace

bool is_path_reducer(const Expr::FunctionCall& call) { return calls_kind(call, FunctionKind::PathReducer); }

bool is_path_eval(const Expr::FunctionCall& call) { return calls_kind(call, FunctionKind::PathEval); }

bool is_path_embedding_function(const Expr::FunctionCall& call) { return calls_kind(call, FunctionKind::PathEmbedding); }

bool is_semantic_path_filter(const Expr::FunctionCall& call) { return calls_kind(call, FunctionKind::PathFilter); }

bool expr_uses_path_reducer(const Expr& expr) {
  // Only operators are searched: no call's arguments.
  bool found = false;
  // Stop ends the walk at the first reducer, so a later call cannot set `found` back to false.
  // Skip passes over the arguments of any other call: a reducer beside an operator is found, one
  // nested inside another function's call is not.
  walk_expr(expr, [&](const Expr& e) {
    const auto* call = e.get_if<Expr::FunctionCall>();
    if (call == nullptr) return Walk::Descend;
    found = is_path_reducer(*call);
    return found ? Walk::Stop : Walk::Skip;
  });
  return found;
}

bool expr_uses_path_embedding_function(const Expr& expr) {
  return ast::find_expr(expr, [](const Expr& e) { return call_passes(e, is_path_embedding_function); }) != nullptr;
}

bool expr_uses_semantic_path_filter(const Expr& expr) {
  return ast::find_expr(expr, [](const Expr& e) { return call_passes(e, is_semantic_path_filter); }) != nullptr;
}

bool expr_uses_path_eval(const Expr& expr) {
  return ast::find_expr(expr, [](const Expr& e) { return call_passes(e, is_path_eval); }) != nullptr;
}

// Looks for the same name that eval_property refuses when there is no record, so the need for a
// RETURN value can be seen before a path is evaluated.
bool expr_references_path_result(const Expr& expr) {
  return ast::find_expr(expr, [](const Expr& e) {
           const auto* p = e.get_if<Expr::Property>();
           return p != nullptr && p->variable == "path" && p->property == "result";
         }) != nullptr;
}

// Folds one numeric property over the edges. The kind of the result follows the values: 2 and 3
// give the Int 5 for Sum, one Float among them makes the result a Float, and Avg is a Float in any
// case, here 2.5. An edge with a missing or non-numeric property fails the whole fold instead of
// being left out.
DbResult<PropertyValue> eval_path_reducer(std::span<const Edge> edges, functions::Fold fold,
                                          std::string_view property) {
  if (edges.empty()) return std::unexpected(exec_error("path reducers require at least one traversed edge in the path"));
  std::vector<PropertyValue> values;
  values.reserve(edges.size());
  bool any_float = false;
  const std::string key(property);
  for (const Edge& edge : edges) {
    auto it = edge.properties.find(key);
    if (it == edge.properties.end()) {
      return std::unexpected(
          exec_error(fmt::format("path reducer: property '{}' missing on edge {}", property, edge.id.to_string())));
    }
    const Kind kind = it->second.kind();
    if (kind != Kind::Int && kind != Kind::Float) {
      return std::unexpected(
          exec_error(fmt::format("path reducer: property '{}' on edge {} is not numeric", property, edge.id.to_string())));
    }
    any_float = any_float || kind == Kind::Float;
    values.push_back(it->second);
  }
  using functions::Fold;
  // Sum stands in for a fold no reducer declares.
  if (fold != Fold::Min && fold != Fold::Max && fold != Fold::Avg) fold = Fold::Sum;
  // This has to come before the integer branches, which call as_int on every value and so need all
  // of them to be Int.
  if (any_float || fold == Fold::Avg) return fold_floats(fold, values);
  if (fold == Fold::Sum) {
    PropertyValue sum = PropertyValue::integer(0);  // Int + Int wraps around
    for (const PropertyValue& v : values) sum = *arithmetic(BinaryOperator::Add, sum, v);
    return sum;
  }
  // Comparing as 64-bit integers keeps values above 2^53 exact, where a double could merge
  // neighbours.
  int64_t best = values.front().as_int();
  for (const PropertyValue& v : values) best = fold == Fold::Min ? std::min(best, v.as_int()) : std::max(best, v.as_int());
  return PropertyValue::integer(best);
}

// Uses the strict scope in every call, while eval_path_aware_condition leaves that choice to its
// caller. The evaluation is an argument of settle, so it is complete before the recorded failure
// is examined.
DbResult<std::optional<PropertyValue>> eval_path_aware_expr(PathEnv& env, const PathBinding& path, const Expr& expr,
                                                            const PathEvalRecord* record) {
  const PathScope scope(env, path, record, /*strict=*/true);
  return scope.settle(eval_value(expr, scope));
}

DbResult<bool> eval_path_aware_condition(PathEnv& env, const PathBinding& path, const Expr& cond,
                                         const PathEvalRecord* record, bool strict) {
  const PathScope scope(env, path, record, strict);
  return scope.settle(eval_condition(cond, scope));
}

// Reads only the call, so a wrong argument can be reported without a path. The count is tested
// first, since args[0] must exist for the literal test.
DbResult<std::string> reducer_property_arg(const Expr::FunctionCall& call) {
  if (call.args.size() != 1) {
    return std::unexpected(
        exec_error(fmt::format("path reducers require exactly 1 argument (property name), got {}", call.args.size())));
  }
  const std::string* property = string_literal(call.args[0]);
  if (property == nullptr) {
    return std::unexpected(exec_error("path reducer argument must be a string literal, e.g. path_sum(\"amount\")"));
  }
  return *property;
}

DbResult<std::string> path_eval_text_arg(const Expr::FunctionCall& call) {
  if (call.args.size() != 1) {
    return std::unexpected(exec_error(fmt::format("path_eval requires exactly 1 quoted expression, got {}", call.args.size())));
  }
  const std::string* text = string_literal(call.args[0]);
  if (text == nullptr) {
    return std::unexpected(exec_error("path_eval argument must be a quoted expression, e.g. path_eval(\"sum\")"));
  }
  return *text;
}

// Takes the parsed program from the env, which parses the text on first use and returns the same
// parse error on each later request.
DbResult<PropertyValue> run_path_eval(PathEnv& env, const PathBinding& path, const std::string& text,
                                      const PathEvalRecord* record) {
  auto program = env.path_eval_program(text);
  if (!program) return std::unexpected(std::move(program.error()));
  // Stands in when there is no record, so the evaluator always gets one; its state holds no
  // variables. It must outlive the call below, which may take it by reference.
  const PathEvalRecord empty;
  VmContext context;
  // Depth counts edges, not nodes: a path of four nodes and three edges has depth 3.
  context.depth = static_cast<int64_t>(path.edges.size());
  return eval_vm_expr(**program, record != nullptr ? *record : empty, context);
}

}  // namespace zudizid::query::zql::executor
