/*
 * Applies SET assignments to matched nodes and edges in two phases. The first collects distinct
 * targets, with the variables each is bound to; the second takes them one by one, locks, reads the
 * current version, evaluates the values and buffers the changed record. What the match read serves
 * only to pick targets, as another transaction may have changed them since. Nodes are handled
 * before edges, and both share one running target number. An error ends the statement at once and
 * leaves the buffered writes to the caller's transaction.
 */
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.h"
#include "query/binder/bind_query.h"
#include "query/parser/expr_walk.h"
#include "query/executor/operators/filters.h"
#include "query/executor/where/scopes.h"
#include "query/executor/write/write.h"

namespace zudizid::query::zql::executor::write {

namespace {


// A node to update and the variables it is bound to.
struct NodeTarget {
  Node node;
  // A node can play both parts. With a->b and b->c matched by (x)-[]->(y), b is bound to y and
  // then to x, and takes the assignments of both.
  std::vector<std::string> variables;
};

bool names(const std::vector<std::string>& variables, const std::string& v) {
  return std::find(variables.begin(), variables.end(), v) != variables.end();
}

// An edge under its variable, for the SET values of edge assignments.
class EdgeScope final : public ConditionScope {
 public:
  // Keeps a reference and a view, so the edge and the variable's text must outlive the scope.
  EdgeScope(const Edge& edge, std::string_view variable) : edge_(edge), variable_(variable) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override {
    // Any other variable yields no value, which assign() turns into a refusal when the SET value
    // comes out empty.
    return variable == variable_ ? edge_field(edge_, property) : MaybeValue();
  }

 private:
  const Edge& edge_;
  std::string_view variable_;
};

// Sets each assignment of `variables` on `properties`, every value
// evaluated over the target as it was before this statement changed it
// (scope(variable) gives that view); how many were set. A value that comes
// out as no value (a property it reads is absent, arithmetic over a
// non-number or by zero) refuses the statement.
template <class Scope>
DbResult<uint64_t> assign(PropertyMap& properties, const ast::UpdateStmt& stmt,
                          const std::vector<std::string>& variables, const Uuid& id, Scope&& scope) {
  // Values are gathered first and stored afterwards, so a value that fails leaves `properties`
  // untouched. The pointers lead into `stmt.assignments`, which does not change meanwhile.
  std::vector<std::pair<const ast::Assignment*, PropertyValue>> values;
  for (const ast::Assignment& a : stmt.assignments) {
    if (!names(variables, a.variable)) continue;
    auto v = eval_value(a.value, scope(a.variable));
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v)
      return std::unexpected(DbError::query_execution(
          fmt::format("UPDATE SET {}.{} has no value for {}: a property it reads is absent or its arithmetic fails",
                      a.variable, a.property, id.to_string())));
    values.emplace_back(&a, std::move(**v));
  }
  // Runs in statement order, so the last assignment to a property wins: SET n.x = 1, n.x = 2
  // stores 2. The returned count is of assignments, here 2, not of distinct properties.
  for (auto& [a, v] : values) properties.insert_or_assign(a->property, std::move(v));
  return values.size();
}

// Locks `id` for this transaction (released at commit or drop), then calls
// the statement's test seam for the n-th target.
DbResult<void> lock_target(QueryContext& context, transaction::Transaction& tx, const Uuid& id, uint64_t n) {
  // The hook runs before the lock is requested, so work it does on the same target is not held up
  // by this statement, and its error means no lock is taken.
  if (context.before_target_write) {
    if (auto r = context.before_target_write(n); !r) return r;
  }
  return tx.lock_for_write(id);
}

// Whether a node statement's target, read again under its lock, still matches.
DbResult<bool> still_matches(QueryContext& context, const ast::UpdateStmt& stmt, const NodeTargets& match,
                             const Node& node, const std::string& variable) {
  // Precondition: the pattern is not empty and starts with a node; execute_update has returned
  // early for an empty one.
  const auto& pattern = std::get<ast::NodePattern>(stmt.pattern.elements.front());
  if (pattern.label && node.label != *pattern.label) return false;
  if (!operators::has_properties(node.properties, pattern.properties)) return false;
  if (!match.plain) return true;
  return eval_find_node_condition(node, *match.plain, variable, context.graph, *match.sets);
}

}  // namespace

DbResult<WriteSummary> execute_update(QueryContext& context, const ast::UpdateStmt& stmt, const PlannedMatch& match,
                                      transaction::Transaction& tx) {
  ZLOG(Info, kTarget, "Executing UPDATE statement");
  const bool relationship = is_relationship_pattern(stmt.pattern);
  std::vector<NodeTarget> nodes;
  std::vector<Edge> edges;
  std::optional<std::string> edge_var;
  std::string node_var;
  // Filled only by a node statement. A relationship statement leaves it empty and does not test
  // its targets again.
  NodeTargets node_match;

  if (relationship) {
    auto shape = relationship_pattern_shape(stmt.pattern);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto bindings = fetch_target_bindings(context, *shape, match, stmt.filter, stmt.limit);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    edge_var = shape->edge_var;
    // Holds positions in `nodes` rather than pointers, because the vector may reallocate as it
    // grows.
    std::unordered_map<Uuid, size_t> node_at;
    std::unordered_map<Uuid, bool> edge_seen;
    auto add_node = [&](const Node& n, const std::string& var) {
      // nodes.size() is the position a new node is about to take. For an id already present,
      // emplace() changes nothing and `it` gives the earlier position, so only the variable is
      // added.
      auto [it, fresh] = node_at.emplace(n.id, nodes.size());
      if (fresh) nodes.push_back(NodeTarget{n, {}});
      auto& vars = nodes[it->second].variables;
      if (!names(vars, var)) vars.push_back(var);
    };
    for (const auto& b : *bindings) {
      // Only ends and edges that an assignment names are collected: SET a.x = 1 over (a)-[r]->(b)
      // locks and rewrites neither b nor r.
      for (const auto& a : stmt.assignments) {
        if (a.variable == shape->source_var) add_node(b.source, shape->source_var);
        if (a.variable == shape->target_var) add_node(b.target, shape->target_var);
        if (edge_var && a.variable == *edge_var && b.edge && edge_seen.emplace(b.edge->id, true).second)
          edges.push_back(*b.edge);
      }
    }
  } else {
    if (stmt.pattern.elements.empty()) return WriteSummary{};
    node_var = node_statement_variable(stmt.pattern);
    auto found = fetch_target_nodes(context, std::get<ast::NodePattern>(stmt.pattern.elements.front()), node_var,
                                    stmt.filter, match, stmt.limit);
    if (!found) return std::unexpected(std::move(found.error()));
    for (Node& n : found->nodes) nodes.push_back(NodeTarget{std::move(n), {node_var}});
    // The nodes were moved out just above; what is still needed from `found` is the plain
    // condition and the id sets for still_matches().
    node_match = std::move(*found);
  }

  WriteSummary summary;
  // Runs on across both loops: two nodes and one edge are numbered 0, 1 and 2, and a target that
  // is passed over keeps its number.
  uint64_t n = 0;
  for (NodeTarget& target : nodes) {
    if (auto locked = lock_target(context, tx, target.node.id, n++); !locked) return std::unexpected(locked.error());
    // Read again under the lock: the change applies to the latest version.
    auto fresh = context.graph.node(target.node.id);
    if (!fresh) {
      if (fresh.error().kind() == DbError::Kind::NodeNotFound) continue;  // deleted meanwhile
      return std::unexpected(std::move(fresh.error()));
    }
    if (!relationship) {
      // The node may have changed between the match and the lock, for instance lost the label or
      // the value WHERE asked for, and is then left alone.
      auto matches = still_matches(context, stmt, node_match, *fresh, node_var);
      if (!matches) return std::unexpected(std::move(matches.error()));
      if (!*matches) continue;
    }
    // `fresh` is edited in place, so the values are read from this copy. With a = 1 and b = 2, SET
    // n.a = n.b, n.b = n.a gives a = 2 and b = 1.
    const Node before = *fresh;
    auto changed = assign(fresh->properties, stmt, target.variables, before.id, [&](std::string_view variable) {
      return NodeScope(before, variable, &context.graph, Road::Write);
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) continue;
    // The whole node is written back under its own id, which carries its unassigned properties
    // along.
    if (auto r = tx.add_node(std::move(*fresh)); !r) return std::unexpected(std::move(r.error()));
    summary.properties_changed += *changed;
    ++summary.nodes_updated;
  }
  for (const Edge& edge : edges) {
    if (auto locked = lock_target(context, tx, edge.id, n++); !locked) return std::unexpected(locked.error());
    auto fresh = context.graph.edge(edge.id);
    if (!fresh) {
      if (fresh.error().kind() == DbError::Kind::EdgeNotFound) continue;
      return std::unexpected(std::move(fresh.error()));
    }
    const Edge before = *fresh;
    // `edge_var` has a value whenever this loop runs, because an edge is collected only when an
    // assignment names that variable.
    auto changed = assign(fresh->properties, stmt, {*edge_var}, before.id,
                          [&](std::string_view variable) { return EdgeScope(before, variable); });
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) continue;
    if (auto r = tx.add_edge(std::move(*fresh)); !r) return std::unexpected(std::move(r.error()));
    summary.properties_changed += *changed;
    ++summary.edges_updated;
  }
  return summary;
}

}  // namespace zudizid::query::zql::executor::write
