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
#include "query/executor/ordering.h"
#include "query/executor/row_expressions.h"
#include "query/parser/expr_walk.h"
#include "query/executor/paths/path_keys.h"
#include "query/executor/paths/planned_hop.h"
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
          row[a.column] = aggregations::algorithm_value_for_node(*a.function, *uuid, *cache);
      }
    }
    if (algorithm_part) {
      std::vector<Row> kept;
      for (Row& row : result.rows) {
        auto keep = eval_algorithm_condition(row, *algorithm_part, *cache, &context.graph);
        if (!keep) return std::unexpected(std::move(keep.error()));
        if (*keep) kept.push_back(std::move(row));
      }
      result.rows = std::move(kept);
    }
    if (auto filled = fill_row_expressions(computed, result.rows, *cache, scratch, &context.graph); !filled)
      return std::unexpected(std::move(filled.error()));
  }

  finish_planned(context, result, query);
  strip_extra_columns(result, extras);
  ZLOG(Info, kLog, "Pattern query execution complete: {} rows", result.rows.size());
  return result;
}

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
  return aggregations::precompute_algorithms_over_graph(graph, query);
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
  const ast::Pattern named = named_hop_ends(query.from.patterns[0], names);
  const planner::PlanNode* expand = context.plan ? planner::expand_of(*context.plan->root, 0) : nullptr;
  // Only the number of matches asked for: no binding is built.
  if (where == nullptr && counts_bindings_only(query)) {
    auto counted = planned_hop_count(context, named, query);
    if (!counted) return std::unexpected(std::move(counted.error()));
    return counted_hops(context, query, expand, *counted);
  }
  // WHERE's parts and the grouping per far end, as the plan decided them;
  // a run without a plan tests WHERE as written and groups every binding.
  const planner::WhereParts parts = context.plan ? context.plan->where : planner::split_where(where);
  std::optional<Expr> algorithm_part = parts.algorithms ? std::optional<Expr>(*parts.algorithms) : std::nullopt;
  // Grouped by the far end alone: the hop binds it by id and the grouping
  // reads each far node once. Read by the stream as long as it runs.
  const bool by_far_end = context.plan && context.plan->groups_by_far_end;
  const ast::Query far_match = by_far_end ? far_grouping_match(query) : ast::Query();
  auto hop = planned_hop(context, named, by_far_end ? far_match : query);
  if (!hop) return std::unexpected(std::move(hop.error()));
  operators::BindingStream stream = std::move(*hop);

  if (parts.plain) {
    stream = std::make_unique<operators::WhereFilterStream>(std::move(stream), parts.plain, names.source, names.target,
                                                            context.graph.clone());
    stream = operators::profiled(std::move(stream), context.profiler,
                                 context.plan ? context.plan->find<planner::Filter>() : nullptr);
  }
  ZLOG(Debug, kLog, "Streaming pattern matches ready");

  if (aggregations::groups_rows(query)) {
    operators::Profiler::Scope in(context.profiler, context.plan ? context.plan->find<planner::Aggregate>() : nullptr);
    return aggregate_hop_bindings(context, *stream, query, names, algorithm_part,
                                  by_far_end ? &std::get<ast::NodePattern>(named.elements[2]) : nullptr);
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
