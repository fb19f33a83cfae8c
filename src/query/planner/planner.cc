#include "query/planner/planner.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/ascii.h"
#include "query/functions/function_registry.h"
#include "query/planner/explain.h"
#include "query/planner/join_plan.h"
#include "query/planner/pattern_seed.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::planner {

namespace {

using ast::Expr;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

// v.p op literal or literal op v.p, turned so that the property is on the left.
struct Comparison {
  std::string_view property;
  ast::BinaryOperator op;
  const PropertyValue* value;
};

ast::BinaryOperator mirrored(ast::BinaryOperator op) {
  using B = ast::BinaryOperator;
  switch (op) {
    case B::Lt: return B::Gt;
    case B::Gt: return B::Lt;
    case B::LtEq: return B::GtEq;
    case B::GtEq: return B::LtEq;
    default: return op;
  }
}

std::optional<Comparison> comparison_on(const Expr& e, std::string_view variable) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (!b) return std::nullopt;
  using B = ast::BinaryOperator;
  if (b->op != B::Eq && b->op != B::Lt && b->op != B::Gt && b->op != B::LtEq && b->op != B::GtEq) return std::nullopt;
  const Expr* sides[2] = {b->left.get(), b->right.get()};
  for (int i = 0; i < 2; ++i) {
    const auto* p = sides[i]->get_if<Expr::Property>();
    const auto* lit = sides[1 - i]->get_if<Expr::Literal>();
    if (p && lit && p->variable == variable && !p->property.empty())
      return Comparison{p->property, i == 0 ? b->op : mirrored(b->op), &lit->value};
  }
  return std::nullopt;
}

bool uses_algorithm(const Expr& e) {
  return ast::walk_expr(e, [&](const Expr& x) {
    return functions::is_algorithm_call(x) ? ast::Walk::Stop : ast::Walk::Descend;
  });
}

// GROUP BY or a special call among the projections (a node is then its
// own group: FIND n, pagerank(n)), or groups_rows.
bool is_aggregated(const ast::Query& query) {
  if (groups_rows(query)) return true;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (ep && functions::aggregates_rows(ep->expr)) return true;
  }
  return false;
}

}  // namespace

bool projects_algorithms(const ast::Query& query) {
  if (groups_rows(query)) return false;
  bool any = false;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    const functions::FunctionDef* f = ep ? functions::call_function(ep->expr) : nullptr;
    if (!f || !f->aggregates_rows()) continue;
    if (f->kind != functions::FunctionKind::Algorithm) return false;
    any = true;
  }
  return any;
}

namespace {

// The properties of `variable` that the query reads, so that a scan decodes
// only those; none (every property) when it may read others: a * or v.*
// projection, or a call other than the aggregates, whose reads are not
// known here.
std::optional<std::vector<std::string>> properties_read(const ast::Query& query, const ast::NodePattern& node,
                                                        std::string_view variable) {
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  bool any = false;
  auto visit = [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Property>()) {
      if (p->variable == variable && !p->property.empty()) add(p->property);
      return ast::Walk::Descend;
    }
    if (const auto* c = e.get_if<Expr::FunctionCall>()) {
      const functions::FunctionDef* f = functions::function_of(*c);
      if (f && f->kind == functions::FunctionKind::Aggregate && f->fold == functions::Fold::Count)
        return ast::Walk::Skip;  // its argument is not read
      // An algorithm's score is looked up by the node's id; its arguments
      // are never evaluated.
      if (functions::is_algorithm_call(e)) return ast::Walk::Skip;
      if (functions::is_aggregate_call_any_case(e)) return ast::Walk::Descend;
    }
    if (e.kind() == Expr::Kind::FunctionCall || e.kind() == Expr::Kind::Wildcard) {
      any = true;
      return ast::Walk::Stop;
    }
    return ast::Walk::Descend;
  };
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (!ep) return std::nullopt;
    ast::walk_expr(ep->expr, visit);
  }
  if (query.filter) ast::walk_expr(query.filter->condition, visit);
  if (query.group_by)
    for (const Expr& e : query.group_by->expressions) ast::walk_expr(e, visit);
  if (query.having) ast::walk_expr(query.having->condition, visit);
  if (query.order_by)
    for (const auto& item : query.order_by->items) ast::walk_expr(item.expression, visit);
  if (any) return std::nullopt;
  for (const auto& [name, value] : node.properties) add(name);
  return names;
}

// FIND count(*) [AS c] over the pattern, nothing else that reads nodes.
bool counts_label_only(const ast::Query& query, const ast::NodePattern& node) {
  if (query.filter || query.group_by || query.having || !node.properties.empty()) return false;
  if (query.find.projections.size() != 1) return false;
  const auto* ep = std::get_if<ast::ExpressionProjection>(&query.find.projections[0]);
  if (!ep) return false;
  const auto* c = ep->expr.get_if<Expr::FunctionCall>();
  const functions::FunctionDef* f = c ? functions::function_of(*c) : nullptr;
  return f && f->kind == functions::FunctionKind::Aggregate && f->fold == functions::Fold::Count && c->args.size() == 1 &&
         c->args[0].kind() == Expr::Kind::Wildcard;
}

uint64_t scan_rows(const PlannerStats& stats, const std::optional<std::string>& label) {
  if (!label) return stats.total_nodes();
  auto n = stats.label_count(*label);
  return n ? *n : stats.total_nodes();
}

double seek_cost(uint64_t rows) { return static_cast<double>(rows) * 0.1 + 10.0; }

// The best index seek for the node's equalities and ranges, when one is
// cheaper than the scan.
std::unique_ptr<PlanNode> best_seek(const ast::NodePattern& node, const std::vector<const Expr*>& conjuncts,
                                    std::string_view variable, const PlannerStats& stats, double scan_cost) {
  if (!node.label) return nullptr;
  const std::string& label = *node.label;
  std::unique_ptr<PlanNode> best;
  auto consider = [&](IndexSeek seek, uint64_t rows) {
    const double cost = seek_cost(rows);
    if (cost >= scan_cost || (best && cost >= best->cost)) return;
    best = make_plan_node(std::move(seek), nullptr, rows, cost);
  };
  auto equality = [&](std::string_view property, const PropertyValue& value) {
    auto size = stats.index_size(label, property);
    if (!size) return;
    auto listed = stats.equal_count(label, property, value);
    uint64_t rows = listed ? *listed : size->distinct_keys == 0 ? 1 : size->entries / size->distinct_keys;
    if (auto twin = value.numeric_twin(); twin && !size->ordered) {
      // A hash index keeps Int 7 and Float 7.0 apart; "=" does not.
      if (auto more = stats.equal_count(label, property, *twin)) rows += *more;
    }
    consider(IndexSeek{fmt::format("{}_{}", label, property), label, std::string(property), value.clone(), {}, {}},
             std::max<uint64_t>(rows, 1));
  };
  for (const auto& [name, value] : node.properties) equality(name, value);
  // Ranges gather per property: the tightest bound of each side.
  struct Range {
    std::string_view property;
    std::optional<SeekBound> lower, upper;
  };
  std::vector<Range> ranges;
  for (const Expr* c : conjuncts) {
    auto cmp = comparison_on(*c, variable);
    if (!cmp || cmp->property == "id") continue;
    using B = ast::BinaryOperator;
    if (cmp->op == B::Eq) {
      equality(cmp->property, *cmp->value);
      continue;
    }
    auto it = std::find_if(ranges.begin(), ranges.end(), [&](const Range& r) { return r.property == cmp->property; });
    if (it == ranges.end()) it = ranges.insert(ranges.end(), Range{cmp->property, {}, {}});
    SeekBound bound{cmp->value->clone(), cmp->op == B::LtEq || cmp->op == B::GtEq};
    auto& side = cmp->op == B::Gt || cmp->op == B::GtEq ? it->lower : it->upper;
    // Any one bound gives a superset; the filter keeps the rest exact.
    if (!side) side = std::move(bound);
  }
  for (Range& r : ranges) {
    auto size = stats.index_size(label, r.property);
    if (!size || !size->ordered) continue;
    const uint64_t label_rows = scan_rows(stats, label);
    const uint64_t rows = std::max<uint64_t>(1, (r.lower && r.upper ? label_rows / 9 : label_rows / 3));
    consider(IndexSeek{fmt::format("{}_{}", label, r.property), label, std::string(r.property), std::nullopt,
                       std::move(r.lower), std::move(r.upper)},
             rows);
  }
  return best;
}

// Every node, and nothing of it but its id: the label map's ids serve
// without a record read. With a label the records are still read, since
// each must be checked to carry it.
bool reads_ids_only(const LabelScan& scan) {
  return !scan.label && scan.properties && scan.properties->empty() && scan.tests.empty();
}

std::unique_ptr<PlanNode> source_for(const ast::NodePattern& node, const std::vector<const Expr*>& conjuncts,
                                     std::string_view variable, const PlannerStats& stats,
                                     std::optional<std::vector<std::string>> properties) {
  for (const Expr* c : conjuncts) {
    auto cmp = comparison_on(*c, variable);
    if (!cmp || cmp->property != "id" || cmp->op != ast::BinaryOperator::Eq) continue;
    std::optional<common::Uuid> id;
    if (cmp->value->kind() == PropertyValue::Kind::String) {
      if (auto parsed = common::Uuid::parse(cmp->value->as_string())) id = *parsed;
    }
    return make_plan_node(IdSeek{id, node.label, {}}, nullptr, id ? 1 : 0, 1.0);
  }
  const uint64_t rows = scan_rows(stats, node.label);
  const double scan_cost = static_cast<double>(rows);
  if (auto seek = best_seek(node, conjuncts, variable, stats, scan_cost)) return seek;
  std::vector<RecordTest> tests;
  for (const Expr* c : conjuncts) {
    auto cmp = comparison_on(*c, variable);
    if (cmp && cmp->property != "id" && cmp->property != "label")
      tests.push_back({std::string(cmp->property), cmp->op, cmp->value});
  }
  LabelScan scan{node.label, std::move(properties), std::move(tests)};
  scan.ids_only = reads_ids_only(scan);
  // A walk of every record beats a lookup per id once the label holds a
  // quarter of the nodes.
  if (!scan.ids_only) {
    const std::optional<uint64_t> label_rows = node.label ? stats.label_count(*node.label) : stats.total_nodes();
    scan.in_key_order = label_rows && *label_rows * 4 >= stats.total_nodes();
  }
  return make_plan_node(std::move(scan), nullptr, rows, scan_cost);
}

double selectivity_of(const Expr& e, std::string_view variable) {
  auto cmp = comparison_on(e, variable);
  if (!cmp) return 0.5;
  return cmp->op == ast::BinaryOperator::Eq ? 0.1 : 0.33;
}

// Nodes or rows stream through every operator up to `node` (nothing holds
// them all back).
bool streams(const PlanNode* node) {
  for (; node; node = node->input.get())
    if (node->as<Aggregate>() || node->as<Sort>() || node->as<TopK>() || node->as<AlgorithmCall>()) return false;
  return true;
}

// The variants of a label scan that do the work of the nodes above it in
// their own pass over the records, chosen here so that EXPLAIN draws, and
// PROFILE measures, the one operator a run runs:
//   - an aggregate of plain folds (or one row per node with its projected
//     algorithm results) right over a scan that decodes a known list of
//     properties, with no WHERE and no inline map: folded as the records
//     are read, no node built;
//   - a top-k on the nodes over a scan that walks every record in key
//     order, whose record tests hold the whole WHERE, under the projection:
//     each key range keeps its best rows as it reads.
void fuse_into_scan(PlanNode& root, const ast::NodePattern& node) {
  std::vector<PlanNode*> chain;
  for (PlanNode* n = &root; n; n = n->input.get()) chain.push_back(n);
  std::reverse(chain.begin(), chain.end());
  const auto* scan = chain[0]->as<LabelScan>();
  if (!scan || !scan->properties || !node.properties.empty()) return;
  const size_t n = chain.size();
  if (n > 1 && chain[1]->as<Aggregate>()) {
    chain[1]->fused = true;
    return;
  }
  const auto* call = n > 2 ? chain[1]->as<AlgorithmCall>() : nullptr;
  if (call && !call->filters && chain[2]->as<Project>()) {
    chain[1]->fused = chain[2]->fused = true;
    return;
  }
  size_t at = 1;
  if (at < n)
    if (const auto* filter = chain[at]->as<Filter>()) {
      // Each record test is one conjunct: as many tests as conjuncts is all.
      if (filter->on_rows || filter->conjuncts.size() != scan->tests.size()) return;
      ++at;
    }
  const auto* top = at + 1 < n ? chain[at]->as<TopK>() : nullptr;
  if (top && top->on_nodes && !scan->ids_only && scan->in_key_order && scan->whole && chain[at + 1]->as<Project>())
    chain[at]->fused = true;
}

// Marks a label scan that every node of is read: no LIMIT above it stops a
// stream (a LIMIT right over the projection of a streaming chain does).
Plan finished(std::unique_ptr<PlanNode> root, const ast::NodePattern& node, const ast::Query& query) {
  PlanNode* source = root.get();
  bool stops_early = false;
  for (PlanNode* n = root.get(); n; n = n->input.get()) {
    if (n->as<Limit>() && n->input && n->input->as<Project>() && streams(n->input.get())) stops_early = true;
    source = n;
  }
  if (auto* scan = std::get_if<LabelScan>(&source->op)) scan->whole = !stops_early;
  fuse_into_scan(*root, node);
  Plan plan;
  plan.root = std::move(root);
  plan.where = split_where(query.filter ? &query.filter->condition : nullptr);
  plan.algorithm_rows = projects_algorithms(query);
  return plan;
}

}  // namespace

bool groups_rows(const ast::Query& query) {
  if (query.group_by) return true;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (ep && ast::walk_expr(ep->expr, [&](const Expr& e) {
          return functions::is_aggregate_call_any_case(e) ? ast::Walk::Stop : ast::Walk::Descend;
        }))
      return true;
  }
  return false;
}

bool has_group_keys(const ast::Query& query) {
  if (query.group_by) return true;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (!ep || !ast::walk_expr(ep->expr, [&](const Expr& e) {
          return functions::is_aggregate_call_any_case(e) ? ast::Walk::Stop : ast::Walk::Descend;
        }))
      return true;
  }
  return false;
}

DbResult<Plan> plan_node_query(const ast::Query& query, const PlannerStats& stats,
                               const PlanOptions& options) {
  if (query.from.patterns.empty()) return std::unexpected(exec_error("No patterns in FROM clause"));
  const auto& elements = query.from.patterns[0].elements;
  if (elements.empty()) return std::unexpected(exec_error("Empty pattern"));
  if (elements.size() > 1) return std::unexpected(exec_error("Relationship patterns need execute_pattern_query()"));
  const auto* node = std::get_if<ast::NodePattern>(&elements[0]);
  if (!node) return std::unexpected(exec_error("Pattern cannot start with relationship"));
  const std::string variable = node->variable.value_or("n");

  std::vector<const Expr*> scan_conjuncts, algorithm_conjuncts;
  if (query.filter)
    for (const Expr* c : and_conjuncts(query.filter->condition))
      (uses_algorithm(*c) ? algorithm_conjuncts : scan_conjuncts).push_back(c);
  const bool aggregated = is_aggregated(query);

  std::unique_ptr<PlanNode> plan;
  if (options.naive) {
    plan = make_plan_node(LabelScan{node->label, std::nullopt, {}}, nullptr, scan_rows(stats, node->label),
                          static_cast<double>(scan_rows(stats, node->label)));
  } else if (counts_label_only(query, *node)) {
    plan = make_plan_node(LabelCount{node->label}, nullptr, 1, 1.0);
  } else {
    plan = source_for(*node, scan_conjuncts, variable, stats, properties_read(query, *node, variable));
  }

  if (!scan_conjuncts.empty()) {
    double selectivity = 1.0;
    for (const Expr* c : scan_conjuncts) selectivity *= selectivity_of(*c, variable);
    // A seek already applied its own conjunct: its rows are the estimate.
    if (plan->as<IndexSeek>() || plan->as<IdSeek>()) selectivity = 1.0;
    const uint64_t rows = static_cast<uint64_t>(std::llround(static_cast<double>(plan->rows) * selectivity));
    const double cost = plan->cost;
    plan = make_plan_node(Filter{scan_conjuncts, "WHERE", selectivity, options.naive, true}, std::move(plan), rows, cost);
  }
  std::vector<std::string> algorithms;
  auto note_algorithms = [&](const Expr& e) {
    ast::walk_expr(e, [&](const Expr& x) {
      const auto* c = x.get_if<Expr::FunctionCall>();
      if (c && functions::is_algorithm_call(x)) {
        std::string name = common::ascii_lowercase(c->name);
        if (std::find(algorithms.begin(), algorithms.end(), name) == algorithms.end()) algorithms.push_back(name);
      }
      return ast::Walk::Descend;
    });
  };
  for (const Expr* c : algorithm_conjuncts) note_algorithms(*c);
  const bool algorithm_having = query.having && !aggregated;
  if (algorithm_having) note_algorithms(query.having->condition);
  const bool algorithm_rows = projects_algorithms(query);
  if (algorithm_rows)
    for (const auto& projection : query.find.projections)
      if (const auto* ep = std::get_if<ast::ExpressionProjection>(&projection)) note_algorithms(ep->expr);
  const bool algorithm_conditions = !algorithm_conjuncts.empty() || algorithm_having;
  if (algorithm_conditions || algorithm_rows) {
    uint64_t rows = plan->rows;
    const double cost = plan->cost + static_cast<double>(stats.total_nodes());
    plan = make_plan_node(AlgorithmCall{algorithms, algorithm_conditions}, std::move(plan), rows, cost);
    if (algorithm_conditions) {
      std::vector<const Expr*> conditions = algorithm_conjuncts;
      if (algorithm_having) conditions.push_back(&query.having->condition);
      rows /= 2;
      plan = make_plan_node(Filter{std::move(conditions), "algorithms", 0.5, false, true}, std::move(plan), rows, cost);
    }
  }

  const uint64_t offset = query.limit ? query.limit->offset.value_or(0) : 0;
  auto top_rows = [&](uint64_t in) {
    return std::min<uint64_t>(query.limit->limit, in > offset ? in - offset : 0);
  };
  // ORDER BY ... LIMIT over plain properties of the node keeps nodes, not rows.
  bool top_on_nodes = query.order_by && query.limit && !options.naive && !aggregated && !query.find.distinct;
  if (top_on_nodes)
    for (const auto& item : query.order_by->items) {
      const auto* p = item.expression.get_if<Expr::Property>();
      if (!p || p->variable != variable || p->property.empty()) top_on_nodes = false;
    }
  if (top_on_nodes) {
    const double cost = plan->cost + static_cast<double>(plan->rows) * 0.01;
    plan = make_plan_node(TopK{query.limit->limit, offset, true}, std::move(plan), top_rows(plan->rows), cost);
    plan = make_plan_node(Project{{}, true}, std::move(plan), plan->rows, plan->cost);
    return finished(std::move(plan), *node, query);
  }

  if (algorithm_rows) {
    // The rows are made from the nodes and the algorithms' results: a step
    // of its own, drawn.
    plan = make_plan_node(Project{{}, false}, std::move(plan), plan->rows, plan->cost);
  } else if (aggregated) {
    const uint64_t rows = has_group_keys(query) ? std::max<uint64_t>(1, plan->rows / 2) : 1;
    const double cost = plan->cost + static_cast<double>(plan->rows) * 0.1;
    plan = make_plan_node(Aggregate{}, std::move(plan), rows, cost);
  } else {
    plan = make_plan_node(Project{{}, true}, std::move(plan), plan->rows, plan->cost);
  }
  if (query.find.distinct) plan = make_plan_node(Distinct{}, std::move(plan), plan->rows, plan->cost);
  if (query.order_by && query.limit && !options.naive) {
    const double cost = plan->cost + static_cast<double>(plan->rows) * 0.01;
    plan = make_plan_node(TopK{query.limit->limit, offset, false}, std::move(plan), top_rows(plan->rows), cost);
  } else {
    if (query.order_by) {
      const double n = static_cast<double>(plan->rows);
      plan = make_plan_node(Sort{}, std::move(plan), plan->rows, plan->cost + n * std::log2(std::max(2.0, n)) * 0.01);
    }
    if (query.limit) {
      const uint64_t wanted = query.limit->limit + offset;
      const uint64_t rows = std::min<uint64_t>(query.limit->limit, plan->rows > offset ? plan->rows - offset : 0);
      double cost = plan->cost;
      // Stopping early reads only the share of the input it needs.
      if (!options.naive && !query.find.distinct && streams(plan.get()) && plan->rows > wanted)
        cost = cost * static_cast<double>(wanted) / static_cast<double>(plan->rows);
      plan = make_plan_node(Limit{query.limit->limit, offset}, std::move(plan), rows, cost);
    }
  }
  return finished(std::move(plan), *node, query);
}

DbResult<std::string> explain_statement(const ast::Statement& statement, const PlannerStats& stats,
                                        const PlanQuery& plan_query) {
  const auto* query = std::get_if<ast::Query>(&statement.node);
  if (!query) return fmt::format("EXPLAIN for {} (not yet implemented)", ast::debug_string(statement));
  if (query->from.patterns.empty()) return std::unexpected(DbError::message("No patterns in FROM"));
  const auto& elements = query->from.patterns[0].elements;
  if (elements.empty()) return std::unexpected(DbError::message("Empty pattern"));
  const auto* node = std::get_if<ast::NodePattern>(&elements[0]);
  if (!node) return std::unexpected(DbError::message("Pattern must start with node"));
  auto plan = plan_query ? plan_query(*query) : plan_node_query(*query, stats, {});
  if (!plan) return std::unexpected(std::move(plan.error()));
  return explain_text(*plan->root, *query);
}

}  // namespace zudizid::query::planner
