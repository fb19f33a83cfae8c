/*
 * Evaluates expressions over single-hop matches, one binding at a time or folded over a group. The
 * end names are resolved first, because the later steps tell source, target and edge apart by
 * comparing a variable with them. An aggregate is created from a call, fed bindings through add,
 * then read by value, which also takes the group's first binding. Group conditions and values run
 * the shared evaluator in a scope that answers key expressions from the group's keys and hands
 * aggregate and algorithm calls to a callback.
 */
#include "query/executor/paths/binding_eval.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/executor/aggregations/aggregation.h"
#include "common/ascii.h"
#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"
#include "query/executor/operators/binding_scope.h"
#include "query/executor/where/scopes.h"
#include "query/executor/where/scored_scope.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using ast::Walk;
using Kind = PropertyValue::Kind;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

// Keeps first-mention order, which resolve_end_names relies on to choose the ends. The search is
// linear.
void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

const Expr* first_arg(const Expr::FunctionCall& call) { return call.args.empty() ? nullptr : &call.args[0]; }


// An aggregate's argument over one binding: eval_binding_expr, its algorithm
// calls scored from `scores` when given.
MaybeValue argument_value(const Binding& binding, const Expr& arg, const EndNames& names,
                          const aggregations::AlgorithmCache* scores) {
  // A property reference holds no call to score, so it takes the plain path even when scores are
  // given.
  const auto* p = arg.get_if<Expr::Property>();
  if (!scores || p != nullptr) return eval_binding_expr(binding, arg, names);
  const BindingScope scope(binding, names.source, names.target, nullptr, &names.rel);
  auto v = eval_value(arg, ScoredScope(scope, *scores));
  // An evaluation error becomes no value here, so the aggregate skips that binding instead of
  // failing the query.
  return v ? std::move(*v) : MaybeValue();
}

// Runs `use` with the scope of a group of bindings: its first binding's
// names (eval_binding_expr's), its key values, the group calls of
// `call_value`.
template <class Use>
auto over_group(const Binding* first, const EndNames& names, const GroupKeys& keys, const GroupCallValue& call_value,
                Use&& use) {
  // Stays empty for a group without bindings. It is declared at this level because the scope
  // receives a pointer to it, which must remain valid while `use` runs.
  std::optional<BindingScope> member;
  if (first) member.emplace(*first, names.source, names.target, nullptr, &names.rel);
  // The outer optional says whether the call is a group call at all, the inner result whether it
  // succeeded. An error is therefore wrapped and returned, not turned into nullopt, which would
  // read as "not a group call".
  const GroupScope::CallValue calls = [&call_value](const Expr::FunctionCall& call) -> std::optional<DbResult<MaybeValue>> {
    if (!is_group_function(call)) return std::nullopt;
    auto v = call_value(call);
    if (!v) return DbResult<MaybeValue>(std::unexpected(std::move(v.error())));
    return DbResult<MaybeValue>(std::move(*v));
  };
  return use(GroupScope(keys.exprs, keys.values, member ? &*member : nullptr, calls));
}

}  // namespace

void collect_expr_variables(const Expr& expr, std::vector<std::string>& names) {
  walk_expr(expr, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Property>()) add_name(names, p->variable);
    return Walk::Descend;
  });
}

EndNames resolve_end_names(const std::optional<std::string>& source, const std::optional<std::string>& target,
                           const std::optional<std::string>& rel, const ast::Query& query) {
  // With both ends given, the query need not be walked.
  if (source && target) return EndNames{*source, *target, rel};
  std::vector<std::string> names;
  for (const auto& projection : query.find.projections) {
    if (const auto* all = std::get_if<ast::AllProjection>(&projection)) add_name(names, all->variable);
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&projection)) collect_expr_variables(e->expr, names);
  }
  if (query.filter) collect_expr_variables(query.filter->condition, names);
  // Without this, an edge variable mentioned early, as in r.w before a.p, would be taken for a
  // node.
  if (rel) std::erase(names, *rel);
  auto first_not = [&](const std::optional<std::string>& other) -> std::optional<std::string> {
    for (const auto& n : names)
      if (!other || n != *other) return n;
    return std::nullopt;
  };
  EndNames out;
  out.source = source ? *source : first_not(target).value_or("n");
  // Compared with the resolved source, not the given one, so a name just chosen for the source is
  // not chosen again. With neither end given and only x mentioned, the source is x and the target
  // falls back to "m".
  out.target = target ? *target : first_not(out.source).value_or("m");
  out.rel = rel;
  return out;
}

MaybeValue eval_binding_expr(const Binding& binding, const Expr& expr, const EndNames& names) {
  auto v = eval_value(expr, BindingScope(binding, names.source, names.target, nullptr, &names.rel));
  return v ? std::move(*v) : MaybeValue();
}

bool is_group_function(const Expr::FunctionCall& call) {
  const functions::FunctionDef* f = functions::function_of(call);
  return f && (f->kind == functions::FunctionKind::Aggregate || f->kind == functions::FunctionKind::Algorithm);
}

bool is_group_call(const Expr& expr) {
  const auto* call = expr.get_if<Expr::FunctionCall>();
  return call != nullptr && is_group_function(*call);
}

// Goes through create, so a call that create refuses gives false and its error is dropped.
bool BindingAggregate::counts_all(const Expr& expr) {
  auto aggregate = create(expr);
  return aggregate && aggregate->op_ == Op::CountAll;
}

bool BindingAggregate::counts_bound(const Expr& expr) {
  auto aggregate = create(expr);
  if (!aggregate || (aggregate->op_ != Op::CountAll && aggregate->op_ != Op::Count)) return false;
  // args[0] exists here: create gives Op::Count only when there is a first argument that is not a
  // wildcard.
  const auto* p = aggregate->op_ == Op::Count ? expr.get_if<Expr::FunctionCall>()->args[0].get_if<Expr::Property>() : nullptr;
  return aggregate->op_ == Op::CountAll || (p != nullptr && p->property.empty());
}

void BindingAggregate::add(const Binding& binding, const EndNames& names, uint64_t times) {
  if (op_ == Op::CountAll) {
    counted_ += static_cast<int64_t>(times);
    return;
  }
  // Repeated instead of multiplied, so a float sum rounds exactly as it would over separate
  // bindings: 0.1 added ten times gives 0.9999999999999999, while 0.1 * 10 gives 1.0.
  for (uint64_t i = 0; i < times; ++i) add(binding, names);
}

DbResult<BindingAggregate> BindingAggregate::create(const Expr& expr, const aggregations::AlgorithmCache* scores) {
  auto aggregate = create(expr);
  if (aggregate) aggregate->scores_ = scores;
  return aggregate;
}

DbResult<BindingAggregate> BindingAggregate::create(const Expr& expr) {
  const auto* call = expr.get_if<Expr::FunctionCall>();
  if (call == nullptr) return std::unexpected(exec_error("Not an aggregation expression"));
  // Algorithm calls return before the fold is looked at, which frees Op::Algorithm to mean "no
  // supported fold" in the chain below.
  if (aggregations::is_algorithm_function(expr)) return BindingAggregate(*call, Op::Algorithm);
  const functions::FunctionDef* f = functions::function_of(*call);
  const functions::Fold fold = f && f->kind == functions::FunctionKind::Aggregate ? f->fold : functions::Fold::None;
  const Expr* arg = first_arg(*call);
  // Decided before the missing-argument check, since count() is valid without an argument while
  // the other folds are not.
  if (fold == functions::Fold::Count)
    return BindingAggregate(*call, arg == nullptr || arg->kind() == Expr::Kind::Wildcard ? Op::CountAll : Op::Count);
  const Op op = fold == functions::Fold::Sum   ? Op::Sum
                : fold == functions::Fold::Avg ? Op::Avg
                : fold == functions::Fold::Min ? Op::Min
                : fold == functions::Fold::Max ? Op::Max
                                               : Op::Algorithm;
  if (op == Op::Algorithm)
    return std::unexpected(exec_error(fmt::format("Unsupported aggregation for relationship patterns: {}", call->name)));
  if (arg == nullptr) return std::unexpected(exec_error(fmt::format("{}() requires an argument", call->name)));
  return BindingAggregate(*call, op);
}

void BindingAggregate::add(const Binding& binding, const EndNames& names) {
  // An algorithm call gathers nothing; value() works it out from the group's first binding.
  if (op_ == Op::Algorithm) return;
  if (op_ == Op::CountAll) {
    ++counted_;
    return;
  }
  const Expr& arg = call_->args[0];
  // count(v) of a bare name: whether v is bound, without making its id text.
  if (const auto* p = arg.get_if<Expr::Property>(); op_ == Op::Count && p != nullptr && p->property.empty()) {
    // An end name counts for every binding, the relationship variable only when the binding has an
    // edge, and any other name never.
    if (p->variable == names.source || p->variable == names.target ||
        (names.rel && p->variable == *names.rel && binding.edge))
      ++counted_;
    return;
  }
  MaybeValue v = argument_value(binding, arg, names, scores_);
  if (!v) return;
  switch (op_) {
    case Op::Sum:
    case Op::Avg:
      // Other kinds return before the counter moves, so avg divides by the numbers alone: 2, "x"
      // and 3.0 give sum 5.0, count 2 and avg 2.5.
      if (v->kind() == Kind::Int) {
        sum_ += static_cast<double>(v->as_int());
      } else if (v->kind() == Kind::Float) {
        sum_ += v->as_float();
      } else {
        return;
      }
      ++counted_;
      return;
    case Op::Count:
      if (!v->is_null()) ++counted_;
      return;
    case Op::Min:
    case Op::Max:
      if (v->is_null()) return;
      // The comparison is strict, so a later equal value does not replace the one held.
      if (!best_ || (op_ == Op::Max ? v->cmp(*best_) > 0 : v->cmp(*best_) < 0)) best_ = std::move(*v);
      return;
    default: return;
  }
}

PropertyValue BindingAggregate::value(const Binding* first, const EndNames& names,
                                      const aggregations::AlgorithmCache& cache) const {
  switch (op_) {
    case Op::Sum: return PropertyValue::float64(sum_);
    // The zero check avoids 0.0 / 0, which would give NaN instead of Null.
    case Op::Avg: return counted_ == 0 ? PropertyValue::null() : PropertyValue::float64(sum_ / static_cast<double>(counted_));
    case Op::Min:
    case Op::Max: return best_.value_or(PropertyValue::null());
    case Op::Count:
    case Op::CountAll: return PropertyValue::integer(counted_);
    case Op::Algorithm: break;
  }
  const Expr* arg = first_arg(*call_);
  const auto* v = arg ? arg->get_if<Expr::Property>() : nullptr;
  // Only a bare variable names a node to look up; f(v.p), f() and an empty group all give Null.
  if (first == nullptr || v == nullptr || !v->property.empty()) return PropertyValue::null();
  const functions::FunctionDef* f = functions::function_of(*call_);
  if (f == nullptr) return PropertyValue::null();
  // Tested before the target, so the source node wins when both ends share a name.
  if (v->variable == names.source) return aggregations::algorithm_value_for_node(*f, first->source.id, cache);
  if (v->variable == names.target) return aggregations::algorithm_value_for_node(*f, first->target.id, cache);
  return PropertyValue::null();
}

DbResult<PropertyValue> eval_binding_aggregate(const Expr& call, std::span<const Binding> group,
                                               const EndNames& names, const aggregations::AlgorithmCache& cache) {
  // The cache serves twice: here for algorithm calls nested in the argument, and in value() when
  // the call is itself an algorithm.
  auto aggregate = BindingAggregate::create(call, &cache);
  if (!aggregate) return std::unexpected(std::move(aggregate.error()));
  for (const Binding& b : group) aggregate->add(b, names);
  return aggregate->value(group.empty() ? nullptr : &group.front(), names, cache);
}

DbResult<bool> eval_group_condition(const Expr& cond, const Binding* first, const EndNames& names,
                                    const GroupKeys& keys, const GroupCallValue& call_value) {
  return over_group(first, names, keys, call_value, [&](const ConditionScope& s) { return eval_condition(cond, s); });
}

DbResult<MaybeValue> eval_group_value(const Expr& expr, const Binding* first, const EndNames& names,
                                      const GroupKeys& keys, const GroupCallValue& call_value) {
  return over_group(first, names, keys, call_value, [&](const ConditionScope& s) { return eval_value(expr, s); });
}

DbResult<bool> eval_group_condition(const Expr& cond, std::span<const Binding> group, const EndNames& names,
                                    const GroupKeys& keys, const aggregations::AlgorithmCache& cache) {
  const GroupCallValue value = [&](const Expr::FunctionCall& call) {
    // The aggregate keeps a pointer into this temporary Expr, which lives until the full
    // expression ends, after the result has been computed. Each group call in the condition folds
    // the whole group anew when evaluated.
    return eval_binding_aggregate(Expr(call), group, names, cache);
  };
  return eval_group_condition(cond, group.empty() ? nullptr : &group.front(), names, keys, value);
}

}  // namespace zudizid::query::zql::executor
