/*
 * Carries out the closing clauses of a FIND on rows that are already built, changing result.rows
 * in place: duplicates go first, then the rows are sorted, then cut by offset and limit. With no
 * plan running, these steps are read from the query; otherwise they come from the operators at the
 * top of the plan, applied one at a time. Columns needed only for sorting are worked out
 * separately and may be stripped only once sorting is over. The path.* check touches no rows and
 * only accepts or rejects the query.
 */
#include "query/executor/find/find_helpers.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "common/ascii.h"
#include "query/binder/bind_query.h"
#include "query/executor/ordering.h"
#include "query/executor/row_expressions.h"
#include "query/executor/where/condition.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

void push_unique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Only the spelling of the variable counts, so a pattern variable named path is matched as well.
const Expr::Property* as_path_ref(const Expr& e) {
  const auto* p = e.get_if<Expr::Property>();
  return p && p->variable == "path" ? p : nullptr;
}

// An empty names list accepts every known metadata name. A property of path that is not a known
// name never matches, even if it is listed.
bool has_path_metadata_ref(const Expr& e, std::initializer_list<std::string_view> names = {}) {
  return ast::find_expr(e, [&](const Expr& x) {
           const auto* p = as_path_ref(x);
           if (!p || !binder::is_path_metadata_name(p->property)) return false;
           return names.size() == 0 || std::find(names.begin(), names.end(), p->property) != names.end();
         }) != nullptr;
}

}  // namespace

// Pairs follow projection order and repeats stay: n.name AS a, n.name AS b gives two pairs with
// the same key. Aliased expressions that are not plain properties are left out.
std::vector<std::pair<std::string, std::string>> aliased_property_refs(const std::vector<ast::Projection>& projections) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& projection : projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (!ep || !ep->alias) continue;
    if (const auto* p = ep->expr.get_if<Expr::Property>()) out.emplace_back(property_key(*p), *ep->alias);
  }
  return out;
}

std::vector<std::string> order_by_extra_columns(const ast::Query& query) {
  std::vector<std::string> out;
  if (!query.order_by) return out;
  // An ORDER BY expression that no projection gives is computed under its
  // own key (row_expressions.h), sorted on and removed, whatever is projected.
  for (const auto& item : query.order_by->items)
    if (item.expression.kind() != Expr::Kind::Property) push_unique(out, order_expression_key(item.expression));
  std::vector<std::string> projected;
  for (const auto& projection : query.find.projections) {
    // A wildcard ends only the search for property keys; the expression keys gathered above are
    // still returned.
    if (std::holds_alternative<ast::WildcardProjection>(projection)) return out;
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (!ep) continue;
    // An aliased projection supplies its alias and not its source key, so n.age AS a with ORDER BY
    // n.age still makes n.age an extra column.
    if (ep->alias) {
      projected.push_back(*ep->alias);
    } else if (const auto* p = ep->expr.get_if<Expr::Property>()) {
      projected.push_back(property_key(*p));
    }
  }
  for (const auto& item : query.order_by->items) {
    const auto* p = item.expression.get_if<Expr::Property>();
    if (!p) continue;
    std::string key = property_key(*p);
    if (std::find(projected.begin(), projected.end(), key) == projected.end()) push_unique(out, key);
  }
  return out;
}

// Builds one key per row from result.columns and keeps a row when its key is new, so the first of
// equal rows survives and the order of the rest is unchanged. Cells under keys that no column
// covers do not take part.
void apply_distinct(QueryResult& result) {
  // Rows are the same when their cells are, as "=" compares them.
  struct KeyHash {
    size_t operator()(const std::vector<PropertyValue>& k) const {
      size_t h = k.size();
      // Values that same_value treats as equal must give the same value_hash, or duplicates would
      // land in different buckets and both be kept.
      for (const auto& v : k) h = h * 1000003u ^ static_cast<size_t>(v.value_hash());
      return h;
    }
  };
  struct KeyEq {
    bool operator()(const std::vector<PropertyValue>& a, const std::vector<PropertyValue>& b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), PropertyValue::same_value);
    }
  };
  std::unordered_set<std::vector<PropertyValue>, KeyHash, KeyEq> seen;
  std::vector<Row> kept;
  for (Row& row : result.rows) {
    std::vector<PropertyValue> key;
    for (const std::string& column : result.columns) {
      const bool all = column == "*";
      // Cutting only the star keeps the dot: "n.*" becomes the prefix "n.", which matches n.age
      // but not node.age.
      if (all || column.ends_with(".*")) {
        // Every key of the row (or under "v."), as a sorted Object.
        const std::string_view prefix = all ? std::string_view() : std::string_view(column).substr(0, column.size() - 1);
        PropertyObject entries;
        for (const auto& [k, v] : row)
          if (k.starts_with(prefix)) entries.emplace_back(k, v);
        // Sorting by key makes rows with the same entries compare equal whatever order their cells
        // are visited in.
        std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        key.push_back(PropertyValue::object(std::move(entries)));
        continue;
      }
      auto it = row.find(column);
      key.push_back(it == row.end() ? PropertyValue::null() : it->second);
    }
    // The key holds its own copies of the cells, so moving the row out afterwards leaves the set
    // intact.
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(row));
  }
  result.rows = std::move(kept);
}

// Drops the extras from both the column list and the cells. It must follow sorting, which reads
// those cells.
void strip_extra_columns(QueryResult& result, const std::vector<std::string>& extras) {
  if (extras.empty()) return;
  std::erase_if(result.columns,
                [&](const std::string& c) { return std::find(extras.begin(), extras.end(), c) != extras.end(); });
  for (Row& row : result.rows)
    for (const std::string& e : extras) row.erase(e);
}

void finish_rows(QueryResult& result, const ast::Query& query) {
  if (query.find.distinct) apply_distinct(result);
  if (query.order_by) sort_rows_for_order(query.order_by->items, result.rows);
  if (query.limit) {
    // Clamping keeps the erase inside the vector: OFFSET 10 over 4 rows removes 4 and leaves none.
    const uint64_t offset = std::min<uint64_t>(query.limit->offset.value_or(0), result.rows.size());
    result.rows.erase(result.rows.begin(), result.rows.begin() + static_cast<std::ptrdiff_t>(offset));
    // The size test means resize can only shrink, never pad with empty rows. Ten rows with OFFSET
    // 3 LIMIT 5 become 7, then 5.
    if (result.rows.size() > query.limit->limit) result.rows.resize(query.limit->limit);
  }
}

void apply_finishing(const ast::Query& query, const planner::PlanNode& op, QueryResult& result) {
  if (op.as<planner::Distinct>()) {
    apply_distinct(result);
  } else if (op.as<planner::Sort>()) {
    // Sort and TopK read query.order_by without a test, so a plan holding either must belong to a
    // query with ORDER BY.
    sort_rows_for_order(query.order_by->items, result.rows);
  } else if (const auto* top = op.as<planner::TopK>()) {
    // The offset rows have to survive this cut because they are dropped next: limit 3 and offset 2
    // keep 5 rows, then leave 3, so no second cut is needed.
    top_rows_for_order(query.order_by->items, result.rows, top->limit + top->offset);
    const uint64_t offset = std::min<uint64_t>(top->offset, result.rows.size());
    result.rows.erase(result.rows.begin(), result.rows.begin() + static_cast<std::ptrdiff_t>(offset));
  } else if (const auto* limit = op.as<planner::Limit>()) {
    const uint64_t offset = std::min<uint64_t>(limit->offset, result.rows.size());
    result.rows.erase(result.rows.begin(), result.rows.begin() + static_cast<std::ptrdiff_t>(offset));
    if (result.rows.size() > limit->limit) result.rows.resize(limit->limit);
  }
}

void finish_planned(const QueryContext& context, QueryResult& result, const ast::Query& query) {
  if (context.plan == nullptr) return finish_rows(result, query);
  std::vector<const planner::PlanNode*> ops;
  // The walk starts at the root, the last operator to run, and stops at the first one that is not
  // a finishing operator. Limit over Sort over Distinct is collected in that order and therefore
  // applied in reverse below.
  for (const planner::PlanNode* n = context.plan->root.get(); n; n = n->input.get()) {
    if (!n->as<planner::Distinct>() && !n->as<planner::Sort>() && !n->as<planner::TopK>() && !n->as<planner::Limit>())
      break;
    ops.push_back(n);
  }
  // The rows reaching the finishing operators are the ones a path pipeline
  // or an aggregate below them produced.
  const planner::PlanNode* producer = ops.empty() ? context.plan->root.get() : ops.back()->input.get();
  // This count has to be taken before the loop, since the finishing operators then shrink the
  // rows.
  if (context.profiler && producer && (producer->as<planner::PathPipeline>() || producer->as<planner::Aggregate>()))
    context.profiler->set_rows(producer, result.rows.size());
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    operators::Profiler::Scope in(context.profiler, *it);
    apply_finishing(query, **it, result);
    if (context.profiler) context.profiler->set_rows(*it, result.rows.size());
  }
}

// The first broken rule is the one reported. The later rules assume that at least one known path.*
// name occurs and that no unknown one does.
DbResult<void> check_path_metadata(const ast::Query& query) {
  std::vector<const Expr*> scanned;
  for (const auto& projection : query.find.projections)
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&projection)) scanned.push_back(&ep->expr);
  if (query.filter) scanned.push_back(&query.filter->condition);
  if (query.order_by)
    for (const auto& item : query.order_by->items) scanned.push_back(&item.expression);
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions) scanned.push_back(&g);
  if (query.having) scanned.push_back(&query.having->condition);

  bool any = false;
  for (const Expr* e : scanned) any = any || has_path_metadata_ref(*e);
  // A query without any known metadata name passes at once, so an unknown path property is
  // reported only when a known one appears somewhere in the query too.
  if (!any) return {};
  for (const Expr* e : scanned) {
    const Expr* unknown = ast::find_expr(*e, [](const Expr& x) {
      const auto* p = as_path_ref(x);
      return p && !binder::is_path_metadata_name(p->property);
    });
    if (unknown)
      return std::unexpected(DbError::query_execution(fmt::format(
          "Unknown path metadata property 'path.{}' in Path Queries F2", unknown->get_if<Expr::Property>()->property)));
  }
  // The size test comes first, so patterns[0] is read only when it exists. Two patterns, or one
  // made of a lone node, both fail.
  const bool single_path = query.from.patterns.size() == 1 &&
                           std::any_of(query.from.patterns[0].elements.begin(), query.from.patterns[0].elements.end(),
                                       [](const auto& el) { return std::holds_alternative<ast::RelationshipPattern>(el); });
  if (!single_path)
    return std::unexpected(DbError::query_execution(
        "path.* is only supported for a single linear pattern with at least one relationship in Path Queries F2"));
  // Only nodes and edges are refused in WHERE and ORDER BY; other metadata names may be used
  // there. GROUP BY and HAVING refuse them all.
  if (query.filter && has_path_metadata_ref(query.filter->condition, {"nodes", "edges"}))
    return std::unexpected(DbError::query_execution(
        "path.nodes and path.edges are only supported in FIND projections in Path Queries F2"));
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (has_path_metadata_ref(item.expression, {"nodes", "edges"}))
        return std::unexpected(DbError::query_execution(
            "path.nodes and path.edges are not supported in ORDER BY in Path Queries F2"));
  bool grouped = query.having && has_path_metadata_ref(query.having->condition);
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions) grouped = grouped || has_path_metadata_ref(g);
  if (grouped)
    return std::unexpected(DbError::query_execution("path.* is not supported in GROUP BY or HAVING in Path Queries F2"));
  return {};
}

}  // namespace zudizid::query::zql::executor
