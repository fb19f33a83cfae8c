/*
 * Runs a path query from its matched paths to the finished result. All program texts are parsed
 * and a row plan is built once, before the first path is pulled, so a malformed query fails even
 * when nothing matches. Then each path in turn gets its programs run into a fresh record, is
 * tested by WHERE and, if kept, becomes a row. One PathEnv serves all paths and must hold the
 * algorithm scores before the loop starts. An error at any step ends the query without a partial
 * result.
 */
#include "query/executor/paths/path_pipeline.h"
#include "query/executor/ordering.h"

#include <algorithm>

#include "query/executor/find/find_helpers.h"
#include "query/parser/expr_walk.h"
#include "query/executor/paths/hop_query.h"
#include "query/executor/paths/path_embeddings.h"
#include "query/executor/paths/path_env.h"
#include "query/executor/paths/path_functions.h"
#include "query/executor/paths/path_keys.h"
#include "query/executor/paths/path_values.h"
#include "query/executor/paths/vm.h"
#include "query/parser/vm_parser.h"
#include "query/executor/row_expressions.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using ast::Walk;
using Kind = PropertyValue::Kind;

// Every expression of the query that may hold a path function.
template <class F>
void for_each_query_expr(const ast::Query& q, F&& f) {
  for (const auto& p : q.find.projections) {
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&p)) f(e->expr);
  }
  if (q.filter) f(q.filter->condition);
  if (q.order_by) {
    for (const auto& item : q.order_by->items) f(item.expression);
  }
  if (q.group_by) {
    for (const auto& e : q.group_by->expressions) f(e);
  }
  if (q.having) f(q.having->condition);
}

// Each pair is a target variable and the expression assigned to it. The vectors keep the query's
// order, which matters because the assignments run one after another against the same state.
struct Programs {
  std::vector<std::pair<std::string, Expr>> init;
  std::vector<std::pair<std::string, Expr>> gather;
  std::optional<Expr> ret;
};

// Parses every program text once; path_eval texts go into the env's table.
DbResult<Programs> parse_programs(const ast::Query& q, PathEnv& env) {
  Programs out;
  for (const auto& text : q.init) {
    auto a = parser::parse_vm_assignment(text);
    if (!a) return std::unexpected(std::move(a.error()));
    out.init.push_back(std::move(*a));
  }
  for (const auto& text : q.gather) {
    auto a = parser::parse_vm_assignment(text);
    if (!a) return std::unexpected(std::move(a.error()));
    out.gather.push_back(std::move(*a));
  }
  if (q.return_expr) {
    auto e = parser::parse_vm_expression(*q.return_expr);
    if (!e) return std::unexpected(std::move(e.error()));
    out.ret = std::move(*e);
  }
  // The walk callback can only return a Walk, so the error is carried out through this variable.
  // Once it is set, later expressions are still visited but parse nothing, which keeps the first
  // error.
  std::optional<DbError> failed;
  for_each_query_expr(q, [&](const Expr& root) {
    walk_expr(root, [&](const Expr& e) {
      const auto* call = e.get_if<Expr::FunctionCall>();
      if (failed || call == nullptr || !is_path_eval(*call) || call->args.size() != 1) return Walk::Descend;
      const auto* lit = call->args[0].get_if<Expr::Literal>();
      // A path_eval call without a single string literal is passed over here; for a whole
      // projection, path_eval_projections refuses it later.
      if (lit == nullptr || lit->value.kind() != Kind::String) return Walk::Descend;
      if (auto parsed = env.path_eval_program(lit->value.as_string()); !parsed) {
        failed = parsed.error();
        return Walk::Stop;
      }
      return Walk::Descend;
    });
  });
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Runs init once, gather once per edge in path order, then the return expression once. For a path
// a, b, c with edges e0 and e1, gather sees (a, e0, b) and then (b, e1, c), and depth is 2
// throughout: it is the length of the whole path, not the current hop. A path without edges runs
// only init and return. The record must start empty, or values of another path would show through.
DbResult<void> run_programs(const Programs& programs, const PathBinding& path, PathEvalRecord& record) {
  const auto depth = static_cast<int64_t>(path.edges.size());
  for (const auto& [target, expr] : programs.init) {
    auto v = eval_vm_expr(expr, record, VmContext{.depth = depth});
    if (!v) return std::unexpected(std::move(v.error()));
    record.state.assign(target, std::move(*v));
  }
  for (size_t i = 0; i < path.edges.size() && !programs.gather.empty(); ++i) {
    // The bounds checks give a null endpoint instead of reading past the end if the path holds
    // fewer nodes than its edges call for.
    const VmContext context{.source = i < path.nodes.size() ? &path.nodes[i] : nullptr,
                            .target = i + 1 < path.nodes.size() ? &path.nodes[i + 1] : nullptr,
                            .edge = &path.edges[i],
                            .depth = depth};
    for (const auto& [target, expr] : programs.gather) {
      auto v = eval_vm_expr(expr, record, context);
      if (!v) return std::unexpected(std::move(v.error()));
      // Stored at once, so the next assignment on the same edge already works on the updated
      // state.
      record.state.assign(target, std::move(*v));
    }
  }
  if (programs.ret) {
    auto v = eval_vm_expr(*programs.ret, record, VmContext{.depth = depth, .nodes = &path.nodes});
    if (!v) return std::unexpected(std::move(v.error()));
    const Kind k = v->kind();
    if (k == Kind::Object || k == Kind::List || k == Kind::Bytes) {
      return std::unexpected(DbError::query_execution(
          "RETURN must produce a scalar value (Int, Float, Bool, String, or Null) in Path Queries F4-C"));
    }
    // A Null result is stored too, which differs from the unset result of a query without a return
    // expression.
    record.result = std::move(*v);
  }
  return {};
}

// What each row needs, worked out once from the projections and reused for every path. The fields
// are applied in the order given here, so a later one overwrites an earlier one that has the same
// key.
struct RowPlan {
  std::vector<std::string> plain;
  std::vector<ReducerProjection> reducers;
  std::vector<PathEvalProjection> evals;
  std::vector<EmbeddingProjection> embeddings;
  std::vector<MetadataProjection> metadata;
  std::vector<std::pair<std::string, std::string>> aliases;  // (source key, alias)
};

// Takes the key forms of path_plain_keys: *, x, x.* and x.p. Where the path has no value for a
// key, the row simply lacks it.
void bind_plain(Row& row, const std::string& column, const PathBinding& path) {
  if (column == "*") {
    for (const auto& [name, pos] : path.node_vars) bind_node_columns(row, name, path.nodes[pos]);
    for (const auto& [name, pos] : path.edge_vars) bind_edge_columns(row, name, path.edges[pos]);
    return;
  }
  const size_t dot = column.find('.');
  if (dot == std::string::npos) {
    if (auto v = path_property_value(path, column, "")) row[column] = std::move(*v);
    return;
  }
  const std::string_view variable = std::string_view(column).substr(0, dot);
  const std::string_view property = std::string_view(column).substr(dot + 1);
  // The split is at the first dot, so a.b.c leaves the property b.c and binds nothing.
  if (property.find('.') != std::string_view::npos) return;
  if (property == "*") {
    if (const Node* n = path.node_var(variable)) {
      bind_node_columns(row, std::string(variable), *n);
    } else if (const Edge* e = path.edge_var(variable)) {
      bind_edge_columns(row, std::string(variable), *e);
    }
    return;
  }
  if (auto v = path_property_value(path, variable, property)) row[column] = std::move(*v);
}

// The record is null when the query runs no programs; path.state and path.result then stay unset
// in the row.
DbResult<Row> build_row(const RowPlan& plan, PathEnv& env, const PathBinding& path, const PathEvalRecord* record) {
  Row row;
  for (const auto& column : plan.plain) bind_plain(row, column, path);
  for (const auto& r : plan.reducers) {
    auto v = eval_path_reducer(path.edges, r.fold, r.property);
    if (!v) return std::unexpected(std::move(v.error()));
    row[r.column] = std::move(*v);
  }
  for (const auto& e : plan.evals) {
    auto v = run_path_eval(env, path, e.text, record);
    if (!v) return std::unexpected(std::move(v.error()));
    row[e.column] = std::move(*v);
  }
  for (const auto& e : plan.embeddings) {
    auto v = eval_path_embedding_function(env, path, *e.function, e.args);
    if (!v) return std::unexpected(std::move(v.error()));
    row[e.column] = std::move(*v);
  }
  for (const auto& m : plan.metadata) {
    if (m.property == "start" || m.property == "end") {
      // On a path of one node, start and end both give that node.
      if (!path.nodes.empty()) row[m.column] = node_ref_value(m.property == "start" ? path.nodes.front() : path.nodes.back());
    } else if (record != nullptr) {
      if (m.property == "state") {
        row[m.column] = record->state.to_object();
      } else if (record->result) {
        row[m.column] = *record->result;
      }
    }
  }
  for (const auto& [source, alias] : plan.aliases) {
    // Aliases come last because they copy values that the steps above have put into the row.
    row.copy_key(source, alias);
  }
  return row;
}

void append_missing(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

}  // namespace

void bind_node_columns(Row& row, const std::string& variable, const Node& node) {
  // Properties go in first, so the node's own label and id win over stored properties with those
  // names.
  for (const auto& [name, value] : node.properties) row[variable + "." + name] = value;
  row[variable + ".label"] = PropertyValue::string(node.label);
  row[variable + ".id"] = PropertyValue::string(node.id.to_string());
}

void bind_edge_columns(Row& row, const std::string& variable, const Edge& edge) {
  // Same order as for nodes: the edge's own type and id are written last and win.
  for (const auto& [name, value] : edge.properties) row[variable + "." + name] = value;
  row[variable + ".type"] = PropertyValue::string(edge.edge_type);
  row[variable + ".id"] = PropertyValue::string(edge.id.to_string());
}

bool query_uses_path_eval(const ast::Query& q) {
  // Any program text is enough, even without a path_eval call, since path.state and path.result
  // also read the record.
  if (!q.init.empty() || !q.gather.empty() || q.return_expr) return true;
  bool found = false;
  for_each_query_expr(q, [&](const Expr& e) { found = found || expr_uses_path_eval(e); });
  return found;
}

DbResult<QueryResult> run_path_pipeline(QueryContext& context, PathCursor paths, const ast::Query& query) {
  PathEnv env(context.graph);
  const Expr* where = query.filter ? &query.filter->condition : nullptr;
  // Chooses the strict rule for WHERE. If path_sum("w") stands alone and gives 7, the query fails;
  // a plain a.w giving 7 only drops the path.
  const bool path_aware = where != nullptr &&
                          (expr_uses_path_reducer(*where) || expr_uses_path_eval(*where) ||
                           expr_references_path_result(*where) || expr_uses_semantic_path_filter(*where) ||
                           expr_uses_path_embedding_function(*where));
  const bool evaluates = query_uses_path_eval(query);
  auto programs = parse_programs(query, env);
  if (!programs) return std::unexpected(std::move(programs.error()));

  const auto& projections = query.find.projections;
  RowPlan plan;
  auto reducers = path_reducer_projections(projections);
  if (!reducers) return std::unexpected(std::move(reducers.error()));
  plan.reducers = std::move(*reducers);
  auto evals = path_eval_projections(projections);
  if (!evals) return std::unexpected(std::move(evals.error()));
  plan.evals = std::move(*evals);
  auto embeddings = path_embedding_projections(projections);
  if (!embeddings) return std::unexpected(std::move(embeddings.error()));
  plan.embeddings = std::move(*embeddings);
  plan.metadata = path_metadata_projections(projections);
  plan.plain = path_plain_keys(projections);
  // Columns that only ORDER BY needs are bound in the rows and listed in the result until
  // strip_extra_columns takes them out at the end.
  const std::vector<std::string> extras = order_by_extra_columns(query);
  for (const auto& extra : extras) append_missing(plan.plain, extra);
  plan.aliases = aliased_property_refs(projections);
  // Computed columns are path-aware values of each path (path functions
  // included), not values over the row.
  const RowExpressions computed = row_expressions(query);
  // Algorithm scores, over every current node, when the query names any.
  auto scores = query_algorithm_cache(context.graph, query);
  if (!scores) return std::unexpected(std::move(scores.error()));
  // The env is given a pointer, so scores must stay alive and in place until the last path is
  // evaluated.
  env.set_algorithm_scores(&*scores);

  QueryResult result;
  result.columns = path_projection_columns(projections);
  for (const auto& r : plan.reducers) append_missing(result.columns, r.column);
  for (const auto& e : plan.evals) append_missing(result.columns, e.column);
  for (const auto& m : plan.metadata) append_missing(result.columns, m.column);
  for (const auto& extra : extras) append_missing(result.columns, extra);

  // With DISTINCT or ORDER BY a late path can still change the outcome, so LIMIT may not stop the
  // loop early.
  const bool holds_all = query.find.distinct || query.order_by.has_value() || !query.limit;
  // LIMIT 10 OFFSET 5 stops after 15 kept rows, and LIMIT 0 pulls no path. Without a limit the 0
  // is not used, as holds_all is then true.
  const uint64_t wanted = query.limit ? query.limit->limit + query.limit->offset.value_or(0) : 0;
  uint64_t emitted = 0;
  while (holds_all || result.rows.size() < wanted) {
    auto next = paths.next();
    // An empty next means the paths have run out; an error inside it means that matching failed.
    if (!next) break;
    if (!*next) return std::unexpected(std::move(next->error()));
    const PathBinding& path = **next;
    std::optional<PathEvalRecord> record;
    if (evaluates) {
      record.emplace();
      // Must come before WHERE, whose condition may read path.state or path.result.
      if (auto ran = run_programs(*programs, path, *record); !ran) return std::unexpected(std::move(ran.error()));
    }
    const PathEvalRecord* rec = record ? &*record : nullptr;
    if (where != nullptr) {
      auto keep = eval_path_aware_condition(env, path, *where, rec, path_aware);
      if (!keep) return std::unexpected(std::move(keep.error()));
      // A dropped path adds no row, so it does not count towards the limit.
      if (!*keep) continue;
    }
    ++emitted;
    // Tested before the row is built: the result may reach the cap, and the next kept path fails
    // the query. A large LIMIT does not lift this.
    if (result.rows.size() >= kMaxHeldPathRows) {
      return std::unexpected(DbError::query_execution(
          "Path query keeps more than 1000000 rows; add a LIMIT without ORDER BY or DISTINCT, or narrow the pattern"));
    }
    auto row = build_row(plan, env, path, rec);
    if (!row) return std::unexpected(std::move(row.error()));
    for (const auto& [key, expr] : computed.columns) {
      auto v = eval_path_aware_expr(env, path, *expr, rec);
      if (!v) return std::unexpected(std::move(v.error()));
      // No value leaves the key unset, while Null is stored as a value.
      if (*v) (*row)[key] = std::move(**v);
    }
    result.rows.push_back(std::move(*row));
  }
  {
    // The profile is reached only under its mutex, and the block releases it before the finishing
    // steps. A query that fails earlier leaves the count unwritten.
    std::lock_guard lock(context.path_profile_mu);
    if (context.path_profile) context.path_profile->bindings_emitted = emitted;
  }

  finish_planned(context, result, query);
  // Must follow finish_planned, since sorting needs the extra columns still in place.
  strip_extra_columns(result, extras);
  return result;
}

}  // namespace zudizid::query::zql::executor
