/*
 * Deletes the edges bound by a relationship pattern or the nodes matched by a node pattern, as the
 * shared target selection found them. Targets are chosen before any lock is taken, so each one is
 * locked first and only then checked for existence. The set of edge ids serves both branches: it
 * weeds out repeated edges in the first and counts the distinct edges lost with their nodes in the
 * second.
 */
#include <unordered_set>

#include "common/log.h"
#include "query/binder/bind_query.h"
#include "query/executor/write/write.h"
#include "storage/storage.h"

namespace zudizid::query::zql::executor::write {

DbResult<WriteSummary> execute_delete(QueryContext& context, const ast::DeleteStmt& stmt, const PlannedMatch& match,
                                      transaction::Transaction& tx) {
  ZLOG(Info, kTarget, "Executing DELETE statement (transactional)");
  WriteSummary summary;
  std::unordered_set<Uuid> edges_gone;
  uint64_t n = 0;
  auto lock = [&](const Uuid& id) {
    return tx.lock_for_write(id);
  };
  // Numbers targets from 0 as they are reached; one that turns out to be gone has still used its
  // number. Without a hook the counter stays put and the call succeeds.
  auto seam = [&]() -> DbResult<void> {
    if (!context.before_target_write) return {};
    return context.before_target_write(n++);
  };

  if (is_relationship_pattern(stmt.pattern)) {
    auto shape = relationship_pattern_shape(stmt.pattern);
    if (!shape) return std::unexpected(std::move(shape.error()));
    auto bindings = fetch_target_bindings(context, *shape, match, stmt.filter, stmt.limit);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    for (const auto& b : *bindings) {
      // insert() reports false for an edge an earlier binding already brought, so the edge is
      // locked, deleted and counted once however many bindings hold it.
      if (!b.edge || !edges_gone.insert(b.edge->id).second) continue;
      if (auto r = seam(); !r) return std::unexpected(std::move(r.error()));
      // Locked so that an UPDATE of the edge running beside this statement
      // cannot bring it back after it is gone.
      if (auto r = lock(b.edge->id); !r) return std::unexpected(std::move(r.error()));
      auto exists = context.graph.edge_exists(b.edge->id);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (!*exists) continue;
      if (auto r = tx.delete_edge(b.edge->id); !r) return std::unexpected(std::move(r.error()));
      ++summary.edges_deleted;
    }
    return summary;
  }

  if (stmt.pattern.elements.empty()) return summary;
  const std::string variable = node_statement_variable(stmt.pattern);
  auto nodes = fetch_target_nodes(context, std::get<ast::NodePattern>(stmt.pattern.elements.front()), variable,
                                  stmt.filter, match, stmt.limit);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  for (const Node& node : nodes->nodes) {
    if (auto r = seam(); !r) return std::unexpected(std::move(r.error()));
    // Locked so that an UPDATE running beside this statement cannot bring
    // the node back after it is gone; one deleted meanwhile is passed over.
    if (auto r = lock(node.id); !r) return std::unexpected(std::move(r.error()));
    auto exists = context.graph.node_exists(node.id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    // The set spans the whole statement. Deleting both ends of a->b meets that edge twice,
    // outgoing from a and incoming to b, yet counts it once; a self-loop listed in both directions
    // also counts once.
    for (auto edges : {context.graph.get_outgoing_edges(node.id), context.graph.get_incoming_edges(node.id)}) {
      if (!edges) continue;  // the counts never fail the statement
      for (const Edge& e : *edges) edges_gone.insert(e.id);
    }
    if (auto r = tx.delete_node(node.id); !r) return std::unexpected(std::move(r.error()));
    ++summary.nodes_deleted;
  }
  // Taken after the loop because a sum kept per node would count an edge between two deleted nodes
  // twice.
  summary.edges_deleted = edges_gone.size();
  return summary;
}

}  // namespace zudizid::query::zql::executor::write
