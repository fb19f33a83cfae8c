/*
 * Turns a node pattern and its WHERE condition into a stream of start nodes. Equalities are
 * gathered from the inline map and the AND conjuncts, and the first usable one becomes a list of
 * ids that is read node by node; with none, the label is scanned. Each road ends in the inline-map
 * filter, while WHERE conjuncts serve only to pick ids, so the caller still has to test them.
 */
#include "query/executor/operators/start_nodes.h"

#include <algorithm>

#include "graph/indexes.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/node_scan.h"
#include "query/executor/where/condition.h"

namespace zudizid::query::zql::executor::operators {

namespace {

using ast::Expr;

// Reads the nodes of sorted ids one at a time; ids without a node (or of
// another label) are passed over.
class SeededNodes final : public NodeOperator {
 public:
  SeededNodes(graph::Graph graph, std::vector<Uuid> ids, std::optional<std::string> label)
      : graph_(std::move(graph)), ids_(std::move(ids)), label_(std::move(label)) {}
  // The position moves on before the read is judged, so after a returned error the next call
  // continues with the following id.
  std::optional<DbResult<Node>> next() override {
    while (i_ < ids_.size()) {
      auto node = graph_.node(ids_[i_++]);
      if (!node) {
        if (node.error().kind() == DbError::Kind::NodeNotFound) continue;
        return node;
      }
      if (label_ && node->label != *label_) continue;
      return node;
    }
    return std::nullopt;
  }

 private:
  graph::Graph graph_;
  std::vector<Uuid> ids_;
  std::optional<std::string> label_;
  size_t i_ = 0;
};

// The value is borrowed from the pattern or the WHERE tree, which must outlive this struct.
struct Equality {
  std::string property;
  const PropertyValue* value;
};

// v.p = literal or literal = v.p.
std::optional<Equality> equality_on(const Expr& e, std::string_view variable) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (!b || b->op != ast::BinaryOperator::Eq) return std::nullopt;
  const Expr* sides[2] = {b->left.get(), b->right.get()};
  // Tries both ways round: for 7 = v.p the first pass finds no property on the left, and the
  // second takes the right side as property and the left as literal.
  for (int i = 0; i < 2; ++i) {
    const auto* p = sides[i]->get_if<Expr::Property>();
    const auto* lit = sides[1 - i]->get_if<Expr::Literal>();
    if (p && lit && p->variable == variable && !p->property.empty()) return Equality{p->property, &lit->value};
  }
  return std::nullopt;
}

}  // namespace

NodeStream seeded_nodes(graph::Graph graph, std::vector<Uuid> ids, std::optional<std::string> label) {
  return std::make_unique<SeededNodes>(std::move(graph), std::move(ids), std::move(label));
}

NodeStream with_inline_map(NodeStream nodes, const ast::NodePattern& pattern) {
  if (pattern.properties.empty()) return nodes;
  return std::make_unique<NodePropertyFilter>(std::move(nodes), pattern.properties);
}

DbResult<StartNodes> select_start_nodes(const graph::Graph& graph, const ast::NodePattern& pattern,
                                        std::string_view variable, const ast::Expr* where,
                                        const std::optional<std::vector<std::string>>& properties) {
  std::vector<Equality> equalities;
  // Bound by reference so that the stored address is the map's own element; a copy here would
  // dangle after each turn.
  for (const auto& [name, value] : pattern.properties) equalities.push_back({name, &value});
  if (where) {
    for (const Expr* conjunct : and_conjuncts(*where)) {
      auto eq = equality_on(*conjunct, variable);
      if (!eq) continue;
      // The first id conjunct decides at once, before any index is asked. A value that is no
      // string or does not parse leaves the list empty, so the stream yields nothing rather than
      // falling back to a scan.
      if (eq->property == "id") {
        std::vector<Uuid> ids;
        if (eq->value->kind() == PropertyValue::Kind::String) {
          if (auto id = Uuid::parse(eq->value->as_string())) ids.push_back(*id);
        }
        NodeStream one = std::make_unique<SeededNodes>(graph, std::move(ids), pattern.label);
        return StartNodes{with_inline_map(std::move(one), pattern), StartSeed::NodeId};
      }
      equalities.push_back(*eq);
    }
  }
  if (pattern.label && graph::has_index_registry(graph)) {
    for (const Equality& eq : equalities) {
      // Found and asked in one step: an index dropped or still being
      // created meanwhile is no answer, and the label is scanned instead.
      auto ids = graph::index_equal_ids(graph, *pattern.label, eq.property, *eq.value);
      if (!ids) continue;
      // A hash index keeps Int 7 and Float 7.0 apart; "=" does not.
      if (auto twin = eq.value->numeric_twin()) {
        auto more = graph::index_equal_ids(graph, *pattern.label, eq.property, *twin);
        // The ids found so far are dropped with this equality, since half an answer would lose
        // matches.
        if (!more) continue;
        ids->insert(ids->end(), more->begin(), more->end());
      }
      // Joining two ascending lists, say 1, 5 and 3, breaks the order, and a repeated id would
      // yield its node twice.
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
      NodeStream seeded = std::make_unique<SeededNodes>(graph, std::move(*ids), pattern.label);
      return StartNodes{with_inline_map(std::move(seeded), pattern), StartSeed::Index};
    }
  }
  NodeStream scan = std::make_unique<NodeScanOperator>(graph, pattern.label, NodeScanOperator::kBatchSize, properties);
  return StartNodes{with_inline_map(std::move(scan), pattern), StartSeed::LabelScan};
}

}  // namespace zudizid::query::zql::executor::operators
