// TraverseStream: one hop from each source node along its edges in
// `direction`, yielding (source, node at the edge's other end, edge).
//
// - Outgoing follows edges whose source is the node, Incoming edges whose
//   target is the node (the binding's target is then the edge's source),
//   Both the outgoing edges first, then the incoming ones; a self-loop is
//   yielded once under Both (twice, once from each list, after
//   list_self_loops_twice(), as FIND's pattern roads match it).
// - Edges are taken in adjacency order; only those of `edge_type` (when
//   given) whose properties hold `edge_props`, to a node of `target_label`
//   (when given) whose properties hold `target_props`.
// - An end node that cannot be read drops its edge silently. A failed edge
//   read is yielded once as an error; the source node is dropped and the
//   next call goes on with the next source.
// - Holds the edges of one source node at a time, and the far nodes they
//   lead to, read together in one ordered pass when the source is taken.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.h"
#include "query/executor/operators/operator.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor::operators {

class TraverseStream final : public BindingOperator {
 public:
  TraverseStream(graph::Graph graph, NodeStream source, graph::Direction direction,
                 std::optional<std::string> edge_type, std::optional<std::string> target_label,
                 ast::PropertyMap target_props = {}, ast::PropertyMap edge_props = {})
      : graph_(std::move(graph)),
        source_(std::move(source)),
        direction_(direction),
        edge_type_(std::move(edge_type)),
        target_label_(std::move(target_label)),
        target_props_(std::move(target_props)),
        edge_props_(std::move(edge_props)) {}

  std::optional<DbResult<Binding>> next() override;
  // Drains a stream that binds far nodes by id and takes its edges from the
  // entries, before next() was called; false otherwise.
  DbResult<bool> visit_far_ends(const FarEndVisit& visit) override;

  void list_self_loops_twice() { self_loops_twice_ = true; }
  // The far node is bound by id only (node_presence.h): present with the
  // target label is the match. Only for a stream without a target map
  // whose far nodes nothing looks at.
  void bind_far_by_id() { far_by_id_ = true; }
  // The edges come from the adjacency entries (entry_edges): only for a
  // stream without an edge map whose edges nothing looks at. Under Both,
  // only once self-loops are listed twice.
  void take_edges_from_entries() { edges_from_entries_ = true; }
  // The far nodes keep only `properties` (storage/node_fields.h): for a
  // stream whose far nodes are looked at for those alone (the target map's
  // keys among them). None, the default: whole nodes.
  void read_far_properties(std::optional<std::vector<std::string>> properties) {
    far_properties_ = std::move(properties);
  }
  // Only far nodes of `ids` can match (a superset of the matches): the
  // others are passed over unread.
  void admit_far(std::shared_ptr<const std::unordered_set<Uuid>> ids) { admitted_far_ = std::move(ids); }

  // Drains the stream, counting the bindings next() would give without
  // building them. Without a far map the far node is not built: its
  // presence with the target label (node_present) is the match, as for
  // next().
  DbResult<uint64_t> count_rest();

 private:
  // The edges of `node` in this stream's direction.
  DbResult<std::deque<Edge>> edges_of(const Node& node) const;
  // Type and map of the edge; label and map of its far node.
  bool edge_matches(const Edge& edge) const;
  bool far_admitted(const Uuid& far) const { return !admitted_far_ || admitted_far_->contains(far); }
  bool far_matches(const Node& end) const;
  // The end of `edge` away from the current source.
  const Uuid& far_id(const Edge& edge) const;
  // Takes the next source and its edges; false at the end.
  DbResult<bool> advance_source();
  // node_present(far, target label), asked once per far node: a node many
  // edges reach is looked up in the label map once. With the far node's
  // number (graph::HopEntry::far_number) the answer is kept by number, in
  // a flat table rather than a hash map.
  bool far_present(const Uuid& far);
  bool far_present(const Uuid& far, uint32_t number);
  // Reads the far nodes of the pending edges that match into far_nodes_,
  // those that can be read and match the far label and map.
  void read_far_nodes();

  graph::Graph graph_;
  NodeStream source_;
  graph::Direction direction_;
  std::optional<std::string> edge_type_;
  std::optional<std::string> target_label_;
  ast::PropertyMap target_props_;
  ast::PropertyMap edge_props_;
  std::optional<Node> current_source_;
  std::deque<Edge> pending_edges_;
  std::unordered_map<Uuid, Node> far_nodes_;  // of the pending edges
  std::unordered_map<Uuid, bool> far_present_;  // far_present's answers
  std::vector<uint8_t> far_present_by_number_;  // 0: not asked, 1: absent, 2: present
  size_t far_asked_ = 0;                        // far nodes asked by number
  std::optional<std::vector<std::string>> far_properties_;
  std::shared_ptr<const std::unordered_set<Uuid>> admitted_far_;  // none: every far node
  bool counting_ = false;  // in count_rest
  bool self_loops_twice_ = false;
  bool far_by_id_ = false;
  bool edges_from_entries_ = false;
};

// Every binding of one hop from the nodes of `source_label` (every node when
// absent), in scan order; the first error is the result.
DbResult<std::vector<Binding>> collect_relationship_bindings(const graph::Graph& graph,
                                                             std::optional<std::string> source_label,
                                                             std::optional<std::string> edge_type,
                                                             std::optional<std::string> target_label,
                                                             graph::Direction direction = graph::Direction::Outgoing);

// The direction a relationship pattern's arrow asks for.
graph::Direction direction_of(ast::Direction d);

// The edges at `node` in `direction`, as the whole-list reads give them
// (outgoing then incoming for Both, a self-loop in both lists), for a hop
// that needs no edge record (no map to test, nothing that names the edge):
// an entry whose ends the adjacency knows gives its id, ends and type and
// no properties; another is read (teaching the adjacency its ends) and
// left out when it cannot be. Known entries of a type other than `type`
// are left out; with `admitted`, so is every edge it does not list.
std::vector<Edge> entry_edges(const graph::Graph& graph, graph::Direction direction, const Uuid& node,
                              const std::optional<std::string>& type,
                              const std::unordered_set<Uuid>* admitted = nullptr);

}  // namespace zudizid::query::zql::executor::operators
