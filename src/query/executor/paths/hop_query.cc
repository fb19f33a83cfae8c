#include "query/executor/paths/hop_query.h"

#include <algorithm>

#include "common/log.h"
#include "query/executor/aggregations/aggregation.h"
#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/aggregations/precompute.h"
#include "query/executor/find/find_helpers.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/profiler.h"
#include "query/executor/operators/projections.h"
#include "query/executor/operators/traverse.h"
#include "query/executor/ordering.h"
#include "query/executor/row_expressions.h"
#include "query/parser/expr_walk.h"
#include "query/executor/paths/path_keys.h"
#include "query/executor/paths/far_end_hop.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/executor/where/analysis.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using ast::Walk;

constexpr std::string_view kLog = "zudizid::query::zql::executor";

DbError exec_error(const char* text) { return DbError::query_execution(text); }

void append_missing(std::vector<std::string>& list, std::vector<std::string>* added, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) != list.end()) return;
  list.push_back(name);
  if (added != nullptr) added->push_back(name);
}

// Counts what the traversal hands to the rest of the road.
class CountedBindings final : public operators::BindingOperator {
 public:
  CountedBindings(operators::BindingStream input, uint64_t& pulled) : input_(std::move(input)), pulled_(pulled) {}
  std::optional<DbResult<Binding>> next() override {
    auto item = input_->next();
    if (item) ++pulled_;
    return item;
  }

 private:
  operators::BindingStream input_;
  uint64_t& pulled_;
};

DbResult<QueryResult> hop_rows(QueryContext& context, operators::BindingStream stream, const ast::Query& query,
                               const EndNames& names, const std::optional<Expr>& algorithm_part) {
  const auto& projections = query.find.projections;
  std::vector<std::string> keys = path_plain_keys(projections);
  const std::vector<std::string> extras = order_by_extra_columns(query);
  for (const auto& e : extras) append_missing(keys, nullptr, e);
  // Keys only the algorithm step reads: the ids of the scored variables and
  // what the algorithm conjuncts refer to.
  std::vector<std::string> scratch;
  const auto algorithms = collect_names(projections, algorithm_projections_next);
  for (const auto& a : algorithms) append_missing(keys, &scratch, a.variable + ".id");
  if (algorithm_part) {
    walk_expr(*algorithm_part, [&](const Expr& e) {
      if (const auto* p = e.get_if<Expr::Property>())
        append_missing(keys, &scratch, p->property.empty() ? p->variable + ".id" : property_key(*p));
      return Walk::Descend;
    });
  }
  const RowExpressions computed = row_expressions(query);
  add_row_expression_inputs(computed, keys, scratch);

  QueryResult result;
  operators::RelationshipProjectOperator rows(names.source, names.target, std::move(keys), names.rel,
                                              std::move(stream));
  std::optional<uint64_t> enough;
  if (query.limit && !query.order_by && !query.find.distinct && !algorithm_part)
    enough = query.limit->limit + query.limit->offset.value_or(0);
  const planner::PlanNode* project = context.plan ? context.plan->find<planner::Project>() : nullptr;
  while (!enough || result.rows.size() < *enough) {
    operators::Profiler::Scope in(context.profiler, project);
    auto row = rows.next();
    if (!row) break;
    if (!*row) return std::unexpected(std::move(row->error()));
    result.rows.push_back(std::move(**row));
    if (context.profiler) context.profiler->add_rows(project);
  }
  result.columns = collect_names(projections, projection_column_names_next);
  for (const auto& e : extras) append_missing(result.columns, nullptr, e);
  const auto aliases = aliased_property_refs(projections);
  for (Row& row : result.rows)
    for (const auto& [source, alias] : aliases)
      row.copy_key(source, alias);

  if (!algorithms.empty() || algorithm_part || !computed.empty()) {
    auto cache = !algorithms.empty() || algorithm_part || computed.uses_algorithms
                     ? query_algorithm_cache(context.graph, query)
                     : DbResult<aggregations::AlgorithmCache>();
    if (!cache) return std::unexpected(std::move(cache.error()));
    for (Row& row : result.rows) {
      for (const auto& a : algorithms) {
        auto id = row.find(a.variable + ".id");
        if (id == row.end() || id->second.kind() != PropertyValue::Kind::String) continue;
        if (auto uuid = Uuid::parse(id->second.as_string()))
          row[a.column] = aggregations::algorithm_value_for_node(a.function, *uuid, *cache);
      }
    }
    if (algorithm_part) {
      std::vector<Row> kept;
      for (Row& row : result.rows) {
        auto keep = eval_algorithm_condition(row, *algorithm_part, *cache);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (*keep) kept.push_back(std::move(row));
      }
      result.rows = std::move(kept);
    }
    if (auto filled = fill_row_expressions(computed, result.rows, *cache, scratch); !filled)
      return std::unexpected(std::move(filled.error()));
  }

  finish_planned(context, result, query);
  strip_extra_columns(result, extras);
  ZLOG(Info, kLog, "Pattern query execution complete: {} rows", result.rows.size());
  return result;
}

// A node cursor as a start stream.
class CursorNodes final : public operators::NodeOperator {
 public:
  explicit CursorNodes(graph::NodeCursor nodes) : nodes_(std::move(nodes)) {}
  std::optional<DbResult<Node>> next() override { return nodes_.next(); }

 private:
  graph::NodeCursor nodes_;
};

// Drops the bindings whose far node its element's filter refuses.
class FarNodeFilter final : public operators::BindingOperator {
 public:
  FarNodeFilter(operators::BindingStream input, PatternFilters filters)
      : input_(std::move(input)), filters_(std::move(filters)) {}
  std::optional<DbResult<Binding>> next() override {
    while (auto item = input_->next()) {
      if (!*item || (*filters_)[2].passes((*item)->target)) return item;
    }
    return std::nullopt;
  }

 private:
  operators::BindingStream input_;
  PatternFilters filters_;
};

// The row of a count of every binding; under PROFILE the expand produced
// `count` bindings and the aggregate one row.
QueryResult counted_hops(const QueryContext& context, const ast::Query& query, const planner::PlanNode* expand,
                         uint64_t count) {
  if (context.profiler) {
    context.profiler->set_rows(expand, count);
    context.profiler->set_rows(context.plan->find<planner::Aggregate>(), 1);
  }
  return hop_count_result(query, static_cast<int64_t>(count));
}

}  // namespace

// The pattern with the end names as its node variables, so WHERE's
// conditions on a name the query gives an unnamed end reach that end too.
ast::Pattern named_hop_ends(const ast::Pattern& pattern, const EndNames& names) {
  ast::Pattern out = pattern;
  auto& from = std::get<ast::NodePattern>(out.elements[0]);
  auto& to = std::get<ast::NodePattern>(out.elements[2]);
  if (!from.variable) from.variable = names.source;
  if (!to.variable) to.variable = names.target;
  return out;
}

DbResult<aggregations::AlgorithmCache> query_algorithm_cache(graph::Graph& graph, const ast::Query& query) {
  if (aggregations::named_algorithms(query).none()) return aggregations::AlgorithmCache{};
  auto nodes = graph.scan_current_nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return aggregations::precompute_algorithms(graph, query, *nodes);
}

DbResult<QueryResult> run_single_hop(QueryContext& context, const ast::Query& query) {
  const auto& elements = query.from.patterns[0].elements;
  const auto* from = std::get_if<ast::NodePattern>(&elements[0]);
  if (from == nullptr) return std::unexpected(exec_error("Pattern must start with node"));
  const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[1]);
  if (rel == nullptr) return std::unexpected(exec_error("Expected relationship after node"));
  const auto* to = std::get_if<ast::NodePattern>(&elements[2]);
  if (to == nullptr) return std::unexpected(exec_error("Expected node after relationship"));

  const EndNames names = resolve_end_names(from->variable, to->variable, rel->variable, query);
  const Expr* where = query.filter ? &query.filter->condition : nullptr;
  // The end names are what WHERE calls the two nodes, so its conditions on
  // them may seed the hop at either end and test each end as it is read.
  auto plan = plan_pattern(context, named_hop_ends(query.from.patterns[0], names), query, nullptr);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Only the number of matches asked for: no binding is built.
  const bool count_only = where == nullptr && counts_bindings_only(query);
  operators::TraverseStream* counting = nullptr;
  operators::BindingStream stream;
  const planner::PlanNode* expand = context.plan ? planner::expand_of(*context.plan->root, 0) : nullptr;
  if (plan->seed_element == 2) {
    operators::Profiler::Scope in(context.profiler, expand);
    auto found = far_end_hop(context.graph, *from, *rel, plan->seed_nodes, (*plan->filters)[0], (*plan->filters)[1],
                             count_only ? FarEndRead::Count : FarEndRead::Bindings);
    if (!found) return std::unexpected(std::move(found.error()));
    if (count_only) {
      context.hop_bindings_pulled += found->count;
      return counted_hops(context, query, expand, found->count);
    }
    if (context.profiler) context.profiler->set_rows(expand, found->bindings.size());
    stream = std::make_unique<operators::ListOperator<Binding>>(std::move(found->bindings));
  } else {
    auto traverse = std::make_unique<operators::TraverseStream>(
        context.graph, std::make_unique<CursorNodes>(std::move(plan->starts)), operators::direction_of(rel->direction),
        rel->rel_type, to->label, to->properties, rel->properties);
    traverse->list_self_loops_twice();
    if (plan->filters && (*plan->filters)[2].id_only) traverse->bind_far_by_id();
    else if (plan->filters) traverse->read_far_properties((*plan->filters)[2].properties);
    if (plan->filters && (*plan->filters)[1].id_only) traverse->take_edges_from_entries();
    if (count_only) counting = traverse.get();
    stream = std::move(traverse);
  }
  stream = std::make_unique<CountedBindings>(std::move(stream), context.hop_bindings_pulled);
  if (plan->seed_element != 2 && plan->filters && !(*plan->filters)[2].empty())
    stream = std::make_unique<FarNodeFilter>(std::move(stream), std::move(plan->filters));
  if (plan->seed_element != 2) stream = operators::profiled(std::move(stream), context.profiler, expand);

  std::optional<Expr> algorithm_part = where ? where_algorithm_part(*where) : std::nullopt;
  std::optional<Expr> plain = where == nullptr ? std::nullopt
                              : algorithm_part ? where_without_algorithms(*where)
                                               : std::optional<Expr>(*where);
  if (plain) {
    stream = std::make_unique<operators::WhereFilterStream>(
        std::move(stream), std::make_shared<const Expr>(std::move(*plain)), names.source, names.target);
    stream = operators::profiled(std::move(stream), context.profiler,
                                 context.plan ? context.plan->find<planner::Filter>() : nullptr);
  }
  ZLOG(Debug, kLog, "Streaming pattern matches ready");
  if (counting != nullptr) {
    DbResult<uint64_t> counted;
    {
      operators::Profiler::Scope in(context.profiler, expand);
      counted = counting->count_rest();
    }
    if (!counted) return std::unexpected(std::move(counted.error()));
    context.hop_bindings_pulled += *counted;
    return counted_hops(context, query, expand, *counted);
  }

  if (aggregations::groups_rows(query)) {
    operators::Profiler::Scope in(context.profiler, context.plan ? context.plan->find<planner::Aggregate>() : nullptr);
    return aggregate_hop_bindings(context, *stream, query, names, algorithm_part);
  }
  // Without groups, HAVING (algorithm calls only, as validation lets it
  // through) tests the rows as the algorithm conjuncts do.
  if (query.having)
    algorithm_part = algorithm_part ? Expr::binary(std::move(*algorithm_part), ast::BinaryOperator::And,
                                                   query.having->condition)
                                    : query.having->condition;
  return hop_rows(context, std::move(stream), query, names, algorithm_part);
}

}  // namespace zudizid::query::zql::executor
