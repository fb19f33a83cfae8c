#include "query/executor/operators/traverse.h"

#include <algorithm>
#include <span>

#include "query/executor/operators/filters.h"
#include "query/executor/operators/node_presence.h"
#include "query/executor/operators/node_scan.h"

namespace zudizid::query::zql::executor::operators {

graph::Direction direction_of(ast::Direction d) {
  switch (d) {
    case ast::Direction::Outgoing: return graph::Direction::Outgoing;
    case ast::Direction::Incoming: return graph::Direction::Incoming;
    case ast::Direction::Bidirectional: return graph::Direction::Both;
  }
  return graph::Direction::Outgoing;
}

DbResult<std::vector<Binding>> collect_relationship_bindings(const graph::Graph& graph,
                                                             std::optional<std::string> source_label,
                                                             std::optional<std::string> edge_type,
                                                             std::optional<std::string> target_label,
                                                             graph::Direction direction) {
  TraverseStream stream(graph, std::make_unique<NodeScanOperator>(graph, std::move(source_label)), direction,
                        std::move(edge_type), std::move(target_label));
  return drain(stream);
}

namespace {

// The entries of one side of a node's list as read: `known(e, outgoing)`
// gets an entry whose ends the adjacency knows, `read` the record of
// another (teaching the adjacency its ends; an entry whose record cannot
// be read is left out). With `admitted`, only the edges it lists.
template <class Known, class Read>
void take_entries(const graph::Graph& graph, bool outgoing, std::span<const graph::HopEntry> entries,
                  const std::unordered_set<Uuid>* admitted, Known&& known, Read&& read) {
  for (const graph::HopEntry& e : entries) {
    if (admitted != nullptr && !admitted->contains(e.edge)) continue;
    if (e.known) {
      known(e, outgoing);
      continue;
    }
    auto edge = graph.edge(e.edge);
    if (!edge) continue;
    graph.learn_edge_ends(*edge, outgoing, e.at);
    read(std::move(*edge));
  }
}

// The walk of entry_edges: take_entries over each side `direction` asks
// for, outgoing first; known entries of a type other than `type` are passed
// over by the read itself.
template <class Known, class Read>
void walk_entries(const graph::Graph& graph, graph::Direction direction, const Uuid& node, const graph::HopType* type,
                  const std::unordered_set<Uuid>* admitted, std::vector<graph::HopEntry>& entries, Known&& known,
                  Read&& read) {
  for (const bool outgoing : {true, false}) {
    if (direction == (outgoing ? graph::Direction::Incoming : graph::Direction::Outgoing)) continue;
    entries.clear();
    graph.hop_entries(outgoing, node, entries, type);
    take_entries(graph, outgoing, entries, admitted, known, read);
  }
}

}  // namespace

std::vector<Edge> entry_edges(const graph::Graph& graph, graph::Direction direction, const Uuid& node,
                              const std::optional<std::string>& type, const std::unordered_set<Uuid>* admitted) {
  std::vector<Edge> out;
  std::vector<graph::HopEntry> entries;
  std::optional<graph::HopType> hop_type;
  if (type) hop_type.emplace(*type);
  walk_entries(
      graph, direction, node, hop_type ? &*hop_type : nullptr, admitted, entries,
      [&](const graph::HopEntry& e, bool outgoing) {
        out.push_back(outgoing ? Edge{e.edge, node, e.far, std::string(e.type), {}}
                               : Edge{e.edge, e.far, node, std::string(e.type), {}});
      },
      [&](Edge&& edge) { out.push_back(std::move(edge)); });
  return out;
}

DbResult<bool> TraverseStream::visit_far_ends(const FarEndVisit& visit) {
  // Far nodes bound by id, edges from the entries with no map to test, and
  // nothing taken yet: the bindings are the entries themselves.
  if (!far_by_id_ || !edges_from_entries_ || !(self_loops_twice_ || direction_ != graph::Direction::Both) ||
      !edge_props_.empty() || current_source_ || !pending_edges_.empty())
    return false;
  // One type lookup for the whole drain.
  std::optional<graph::HopType> hop_type;
  if (edge_type_) hop_type.emplace(*edge_type_);
  const graph::HopType* type = hop_type ? &*hop_type : nullptr;
  // Sources are taken a batch at a time, and each side's lists of a batch
  // read in one pass (Graph::hop_entries over many nodes); each source's
  // entries are then visited as one source at a time would give them.
  constexpr size_t kBatch = 64;
  std::vector<Node> batch;
  std::vector<Uuid> ids;
  std::vector<graph::HopEntry> entries[2];
  std::vector<size_t> ends[2];
  for (;;) {
    batch.clear();
    ids.clear();
    std::optional<DbError> failed;
    while (batch.size() < kBatch) {
      auto source = source_->next();
      if (!source) break;
      if (!*source) {
        failed = std::move(source->error());
        break;
      }
      ids.push_back((*source)->id);
      batch.push_back(std::move(**source));
    }
    for (const bool outgoing : {true, false}) {
      entries[outgoing].clear();
      ends[outgoing].assign(batch.size(), 0);
      if (direction_ == (outgoing ? graph::Direction::Incoming : graph::Direction::Outgoing)) continue;
      graph_.hop_entries(outgoing, ids, entries[outgoing], ends[outgoing], type);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Node& node = batch[i];
      for (const bool outgoing : {true, false}) {
        const size_t from = i == 0 ? 0 : ends[outgoing][i - 1];
        take_entries(
            graph_, outgoing, std::span(entries[outgoing]).subspan(from, ends[outgoing][i] - from), nullptr,
            [&](const graph::HopEntry& e, bool leaves) {
              if (far_present(e.far, e.far_number)) visit(FarEnd{node, e.edge, e.far, e.type, leaves, e.far_number});
            },
            [&](Edge&& edge) {
              // A record read: its type tested here, as edge_matches does.
              if (edge_type_ && edge.edge_type != *edge_type_) return;
              const bool leaves = edge.source == node.id;
              const Uuid& far = leaves ? edge.target : edge.source;
              if (far_present(far)) visit(FarEnd{node, edge.id, far, edge.edge_type, leaves, std::nullopt});
            });
      }
    }
    if (failed) return std::unexpected(std::move(*failed));
    if (batch.size() < kBatch) return true;
  }
}

DbResult<std::deque<Edge>> TraverseStream::edges_of(const Node& node) const {
  std::deque<Edge> out;
  // Both lists whole, a self-loop from each (as the pattern roads list it).
  if (edges_from_entries_ && (self_loops_twice_ || direction_ != graph::Direction::Both)) {
    for (Edge& e : entry_edges(graph_, direction_, node.id, edge_type_)) out.push_back(std::move(e));
    return out;
  }
  if (direction_ != graph::Direction::Incoming) {
    auto outgoing = graph_.get_outgoing_edges(node.id);
    if (!outgoing) return std::unexpected(std::move(outgoing.error()));
    for (Edge& e : *outgoing) out.push_back(std::move(e));
  }
  if (direction_ != graph::Direction::Outgoing) {
    auto incoming = graph_.get_incoming_edges(node.id);
    if (!incoming) return std::unexpected(std::move(incoming.error()));
    for (Edge& e : *incoming) {
      // Both: a self-loop was met among the outgoing edges already.
      if (direction_ == graph::Direction::Both && e.source == e.target && !self_loops_twice_) continue;
      out.push_back(std::move(e));
    }
  }
  return out;
}

bool TraverseStream::edge_matches(const Edge& edge) const {
  return (!edge_type_ || edge.edge_type == *edge_type_) && has_properties(edge.properties, edge_props_);
}

bool TraverseStream::far_matches(const Node& end) const {
  return (!target_label_ || end.label == *target_label_) && has_properties(end.properties, target_props_);
}

const Uuid& TraverseStream::far_id(const Edge& edge) const {
  return edge.source == current_source_->id ? edge.target : edge.source;
}

DbResult<bool> TraverseStream::advance_source() {
  auto source = source_->next();
  if (!source) return false;
  if (!*source) return std::unexpected(std::move(source->error()));
  auto edges = edges_of(**source);
  if (!edges) return std::unexpected(std::move(edges.error()));
  current_source_ = std::move(**source);
  pending_edges_ = std::move(*edges);
  // Counting without a far map asks only whether each far node is there.
  if (!far_by_id_ && !(counting_ && target_props_.empty())) read_far_nodes();
  return true;
}

void TraverseStream::read_far_nodes() {
  far_nodes_.clear();
  std::vector<Uuid> ids;
  for (const Edge& e : pending_edges_)
    if (edge_matches(e) && far_admitted(far_id(e))) ids.push_back(far_id(e));
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  graph_.visit_nodes_of(
      ids,
      [this](const Uuid& id, DbResult<Node>&& node) {
        if (node && far_matches(*node)) far_nodes_.emplace(id, std::move(*node));
      },
      far_properties_ ? &*far_properties_ : nullptr);
}

bool TraverseStream::far_present(const Uuid& far) {
  if (!far_admitted(far)) return false;
  auto [it, added] = far_present_.try_emplace(far, false);
  if (added) it->second = node_present(graph_, far, target_label_);
  return it->second;
}

bool TraverseStream::far_present(const Uuid& far, uint32_t number) {
  // The table by number grows only as far as the far nodes asked so far pay
  // for (64 bytes each): a hop from one node over a large graph keeps to
  // the map by id instead of clearing a table as large as the graph.
  ++far_asked_;
  if (number >= far_present_by_number_.size()) {
    if (size_t{number} + 1 > far_asked_ * 64) return far_present(far);
    far_present_by_number_.resize(std::max<size_t>(size_t{number} + 1, far_present_by_number_.size() * 2), 0);
  }
  uint8_t& known = far_present_by_number_[number];
  if (known == 0) known = node_present(graph_, far, target_label_) ? 2 : 1;
  return known == 2;
}

DbResult<uint64_t> TraverseStream::count_rest() {
  const bool far_not_built = target_props_.empty();
  counting_ = true;
  uint64_t n = 0;
  // Bound by id with edges from the entries: counted as the entries come,
  // no edge built.
  auto drained = visit_far_ends([&n](const FarEnd&) { ++n; });
  if (!drained) return std::unexpected(std::move(drained.error()));
  if (*drained) return n;
  for (;;) {
    for (; !pending_edges_.empty(); pending_edges_.pop_front()) {
      const Edge& edge = pending_edges_.front();
      if (!edge_matches(edge)) continue;
      if (far_not_built) {
        n += far_present(far_id(edge));
        continue;
      }
      n += far_nodes_.contains(far_id(edge));
    }
    auto more = advance_source();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return n;
  }
}

std::optional<DbResult<Binding>> TraverseStream::next() {
  for (;;) {
    while (!pending_edges_.empty()) {
      Edge edge = std::move(pending_edges_.front());
      pending_edges_.pop_front();
      if (!edge_matches(edge)) continue;
      if (far_by_id_) {
        const Uuid& far = far_id(edge);
        if (!far_present(far)) continue;
        return DbResult<Binding>(Binding{*current_source_, id_only_node(far, target_label_), std::move(edge)});
      }
      auto end = far_nodes_.find(far_id(edge));
      if (end == far_nodes_.end()) continue;
      return DbResult<Binding>(Binding{*current_source_, end->second, std::move(edge)});
    }
    auto more = advance_source();
    if (!more) return DbResult<Binding>(std::unexpected(std::move(more.error())));
    if (!*more) return std::nullopt;
  }
}

}  // namespace zudizid::query::zql::executor::operators
