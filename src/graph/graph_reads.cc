// The handle's reads of the committed state.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "graph/graph.h"
#include "graph/indexed_values.h"
#include "graph/record_count_upkeep.h"
#include "index/index_manager.h"
#include "storage/ordered_reads.h"

namespace zudizid::graph {

namespace {

// From this many edges on, a node's list is read in id order.
constexpr size_t kOrderedEdgeReads = 64;

constexpr const char* kTarget = "zudizid::graph";

// Reads the listed edges one point lookup at a time. An id whose record is
// gone (deleted after the list was copied) is skipped; any other failure
// ends the stream.
EdgeCursor listed_edges(std::shared_ptr<storage::Storage> storage, std::vector<Uuid> ids,
                        std::optional<std::string> type) {
  return EdgeCursor([storage = std::move(storage), ids = std::move(ids), type = std::move(type),
                     i = size_t{0}]() mutable -> std::optional<DbResult<Edge>> {
    while (i < ids.size()) {
      auto edge = storage->get_edge(ids[i++]);
      if (!edge) {
        if (edge.error().kind() == DbError::Kind::EdgeNotFound) continue;
        return edge;
      }
      if (type && edge->edge_type != *type) continue;
      return edge;
    }
    return std::nullopt;
  });
}

}  // namespace

DbResult<Node> Graph::node(const Uuid& id) const { return state_->storage->get_node(id); }

DbResult<Edge> Graph::edge(const Uuid& id) const { return state_->storage->get_edge(id); }

NodeCursor Graph::nodes() const { return state_->storage->node_records(); }

NodeCursor Graph::nodes_with_label(std::string_view label) const {
  if (!state_->labels.loaded()) {
    // The map could not be built: filter the full scan, whose failure is
    // then this read's failure.
    return NodeCursor([all = state_->storage->node_records(),
                       label = std::string(label)]() mutable -> std::optional<DbResult<Node>> {
      while (auto next = all.next()) {
        if (!*next || (*next)->label == label) return next;
      }
      return std::nullopt;
    });
  }
  // The ids come out ascending, as the records lie: one ordered pass reads
  // them (an id whose record is gone was deleted since).
  return NodeCursor([records = storage::node_records_of(*state_->storage, state_->labels.ids(label)),
                     label = std::string(label)]() mutable -> std::optional<DbResult<Node>> {
    while (auto node = records.next()) {
      if (!*node || (*node)->label == label) return node;
    }
    return std::nullopt;
  });
}

EdgeCursor Graph::edges() const { return state_->storage->edge_records(); }

std::vector<Uuid> Graph::listed_edge_ids(const Uuid& node, Direction direction) const {
  std::vector<Uuid> ids;
  auto append = [&](const AdjacencyLock& adjacency) {
    std::shared_lock lock(adjacency.mu);
    if (auto it = adjacency.map.find(node); it != adjacency.map.end()) {
      for (const AdjacencyEntry& e : it->second) ids.push_back(e.edge);
    }
  };
  if (direction != Direction::Incoming) append(state_->outgoing_adjacency);
  if (direction != Direction::Outgoing) append(state_->incoming_adjacency);
  return ids;
}

EdgeCursor Graph::edges_of(const Uuid& node, Direction direction, std::optional<std::string> type) const {
  return listed_edges(state_->storage, listed_edge_ids(node, direction), std::move(type));
}

NeighbourCursor Graph::neighbours(const Uuid& node, Direction direction, std::optional<std::string> type) const {
  // Outgoing ids come first in the list; the count says where they end.
  std::vector<Uuid> ids = listed_edge_ids(node, direction == Direction::Incoming ? direction : Direction::Outgoing);
  const size_t outgoing = direction == Direction::Incoming ? 0 : ids.size();
  if (direction == Direction::Both) {
    auto incoming = listed_edge_ids(node, Direction::Incoming);
    ids.insert(ids.end(), incoming.begin(), incoming.end());
  }
  return NeighbourCursor([storage = state_->storage, ids = std::move(ids), type = std::move(type), outgoing,
                          i = size_t{0}]() mutable -> std::optional<DbResult<Neighbour>> {
    while (i < ids.size()) {
      const bool out = i < outgoing;
      auto edge = storage->get_edge(ids[i++]);
      if (!edge) {
        if (edge.error().kind() == DbError::Kind::EdgeNotFound) continue;
        return DbResult<Neighbour>(std::unexpected(std::move(edge.error())));
      }
      if (type && edge->edge_type != *type) continue;
      Uuid other = out ? edge->target : edge->source;
      return DbResult<Neighbour>(Neighbour{std::move(*edge), other});
    }
    return std::nullopt;
  });
}

DbResult<uint64_t> Graph::node_count() const {
  if (auto r = make_record_counts_exact(*state_); !r) return std::unexpected(r.error());
  return state_->record_counts.nodes.load();
}

DbResult<uint64_t> Graph::edge_count() const {
  if (auto r = make_record_counts_exact(*state_); !r) return std::unexpected(r.error());
  return state_->record_counts.edges.load();
}

// ------------------------------------------------ snapshot reader reads

DbResult<Node> Graph::get_node(const Uuid& id) { return state_->storage->get_node(id); }

DbResult<std::vector<Node>> Graph::get_nodes_by_label(std::string_view label) {
  return nodes_with_label(label).collect();
}

DbResult<index::RecordSource::LabelValues> Graph::label_values(const LabelProperty& pair) {
  if (!state_->labels.loaded()) return index::RecordSource::label_values(pair);
  std::vector<Uuid> ids;
  {
    // A write being staged changes the map before the store (and takes the
    // change back when its log append fails): between writes the map lists
    // exactly the stored nodes.
    common::ReadView view(state_->visibility);
    ids = state_->labels.ids(pair.label);
  }
  return graph::label_values(*state_->storage, ids, pair);
}

DbResult<void> Graph::between_writes(const std::function<DbResult<void>()>& step) {
  // A read view excludes every writer already, and its holder must not wait
  // for the write lock (a writer holding it may wait for the view).
  if (state_->visibility.held()) return step();
  std::lock_guard writes(state_->storage_write_lock);
  return step();
}

DbResult<std::vector<Node>> Graph::get_nodes_by_property(std::string_view label, std::string_view property,
                                                          const PropertyValue& value) {
  if (!state_->labels.loaded()) return transaction::SnapshotReader::get_nodes_by_property(label, property, value);
  const std::vector<Uuid> ids = state_->labels.ids(label);
  return graph::nodes_with_value(*state_->storage, ids, {std::string(label), std::string(property)}, value);
}

DbResult<Node> Graph::get_node_version_at(const Uuid& id, uint64_t t) {
  auto v = state_->storage->get_node_version_at(id, t);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::move(v->node_data);
}

std::optional<uint64_t> Graph::last_commit_timestamp(const Uuid& id) {
  std::shared_lock lock(state_->node_commit_timestamps.mu);
  auto it = state_->node_commit_timestamps.map.find(id);
  if (it == state_->node_commit_timestamps.map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<Uuid>> Graph::indexed_node_ids(std::string_view label, std::string_view property,
                                                         const PropertyValue& value) {
  if (!state_->index_manager) return std::nullopt;
  return state_->index_manager->equal_ids(label, property, value);
}

DbResult<std::vector<Node>> Graph::scan_current_nodes() { return state_->storage->scan_current_nodes(); }

DbResult<std::vector<Uuid>> Graph::lookup_property_index(std::string_view property, const PropertyValue& value) {
  return state_->storage->lookup_property_index(property, value);
}

DbResult<std::vector<Edge>> Graph::scan_edges() { return state_->storage->scan_edges(); }

DbResult<Edge> Graph::get_edge(const Uuid& id) { return state_->storage->get_edge(id); }

DbResult<std::vector<Edge>> Graph::edges_listed(const AdjacencyLock& adjacency, const Uuid& id) const {
  const bool outgoing = &adjacency == &state_->outgoing_adjacency;
  std::vector<Uuid> ids;
  {
    std::shared_lock lock(adjacency.mu);
    auto it = adjacency.map.find(id);
    if (it != adjacency.map.end()) ids = storage::edge_ids(it->second);
  }
  // A long list is read in id order, one tree leaf serving every id it
  // holds, and put back in list order.
  std::vector<DbResult<Edge>> read;
  if (ids.size() >= kOrderedEdgeReads) {
    std::vector<size_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&ids](size_t a, size_t b) { return ids[a] < ids[b]; });
    std::vector<Uuid> sorted(ids.size());
    for (size_t i = 0; i < order.size(); ++i) sorted[i] = ids[order[i]];
    auto found = state_->storage->get_edges(sorted);
    read.resize(ids.size(), std::unexpected(DbError::edge_not_found("")));
    for (size_t i = 0; i < order.size(); ++i) read[order[i]] = std::move(found[i]);
  }
  std::vector<Edge> edges;
  edges.reserve(ids.size());  // `at` points into it
  std::vector<const Edge*> at(ids.size(), nullptr);
  for (size_t i = 0; i < ids.size(); ++i) {
    const Uuid& e = ids[i];
    auto edge = read.empty() ? state_->storage->get_edge(e) : std::move(read[i]);
    if (edge) {
      edges.push_back(std::move(*edge));
      at[i] = &edges.back();
    } else if (edge.error().kind() == DbError::Kind::EdgeNotFound) {
      ZLOG(Debug, kTarget, "Edge {} is listed for node {} but has no record; left out", e.to_string(),
           id.to_string());
    } else {
      ZLOG(Warn, kTarget, "Edge {} of node {} left out: {}", e.to_string(), id.to_string(), edge.error().display());
    }
  }
  learn_list_ends(outgoing, id, at);
  return edges;
}

DbResult<std::vector<Edge>> Graph::get_outgoing_edges(const Uuid& id) const {
  return edges_listed(state_->outgoing_adjacency, id);
}

DbResult<std::vector<Edge>> Graph::get_incoming_edges(const Uuid& id) const {
  return edges_listed(state_->incoming_adjacency, id);
}

namespace {

// Appends the entries of `list` as hop_entries gives them; the caller holds
// the side's shared lock. `wanted`: the number of `type` when it has one.
void append_hop_entries(const AdjacencyNames& names, const AdjacencyList& list, const HopType* type,
                        const std::optional<uint32_t>& wanted, std::string_view type_name,
                        std::vector<HopEntry>& out) {
  out.reserve(out.size() + list.size());
  // A list mostly repeats a few types: a type's name is looked up when it
  // differs from the entry before.
  uint32_t last_type = 0;
  std::string_view last_name;
  bool named = false;
  for (size_t at = 0; at < list.size(); ++at) {
    const AdjacencyEntry& e = list[at];
    const uint64_t ends = e.load_ends();
    if (!AdjacencyEntry::known(ends)) {
      out.push_back(HopEntry{e.edge, Uuid(), {}, false, 0, at});
      continue;
    }
    const uint32_t entry_type = AdjacencyEntry::type_of(ends);
    if (wanted && entry_type != *wanted) continue;
    if (!named || entry_type != last_type) {
      last_type = entry_type;
      last_name = names.types.name(entry_type);
      named = true;
    }
    if (type != nullptr && !wanted && last_name != type_name) continue;
    const uint32_t far = AdjacencyEntry::far_of(ends);
    out.push_back(HopEntry{e.edge, names.nodes.id(far), last_name, true, far, at});
  }
}

}  // namespace

std::optional<uint32_t> Graph::hop_type_number(const HopType* type) const {
  // A type without a number may get one while a list is read (a reader
  // learning an entry's ends interns its type): known entries are then
  // matched by name.
  if (type == nullptr) return std::nullopt;
  if (!type->number_) type->number_ = state_->adjacency_names->types.find(type->name_);
  return type->number_;
}

void Graph::hop_entries(bool outgoing, const Uuid& node, std::vector<HopEntry>& out, const HopType* type) const {
  const std::optional<uint32_t> wanted = hop_type_number(type);
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  std::shared_lock lock(side.mu);
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  append_hop_entries(*state_->adjacency_names, it->second, type, wanted, type ? type->name_ : std::string_view(),
                     out);
}

void Graph::hop_entries(bool outgoing, std::span<const Uuid> nodes, std::vector<HopEntry>& out,
                        std::vector<size_t>& ends, const HopType* type) const {
  const std::optional<uint32_t> wanted = hop_type_number(type);
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  ends.clear();
  ends.reserve(nodes.size());
  std::shared_lock lock(side.mu);
  side.map.visit_lists(nodes, [&](size_t, const AdjacencyList* list) {
    if (list != nullptr)
      append_hop_entries(*state_->adjacency_names, *list, type, wanted, type ? type->name_ : std::string_view(),
                         out);
    ends.push_back(out.size());
  });
}

size_t Graph::hop_count(bool outgoing, const Uuid& node) const {
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  std::shared_lock lock(side.mu);
  auto it = side.map.find(node);
  return it == side.map.end() ? 0 : it->second.size();
}

namespace {

// Learns `edge`'s ends in `node`'s list on `side`, trying position `at`
// first; the caller holds the side's shared lock.
void learn_in_list(const AdjacencyLock& side, const Uuid& node, const Uuid& edge, uint64_t ends,
                   std::optional<size_t> at) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  const AdjacencyList& list = it->second;
  if (at && *at < list.size() && list[*at].edge == edge) {
    list[*at].learn_ends(ends);
    return;
  }
  for (const AdjacencyEntry& e : list) {
    if (e.edge == edge) e.learn_ends(ends);
  }
}

}  // namespace

void Graph::learn_list_ends(bool outgoing, const Uuid& node, std::span<const Edge* const> read) const {
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  std::shared_lock lock(side.mu);
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  const AdjacencyList& list = it->second;
  for (size_t i = 0; i < read.size() && i < list.size(); ++i) {
    const Edge* e = read[i];
    // A record whose end is elsewhere now belongs to another list.
    if (e == nullptr || list[i].edge != e->id || (outgoing ? e->source : e->target) != node) continue;
    if (list[i].load_ends() != AdjacencyEntry::kUnknown) continue;
    list[i].learn_ends(state_->adjacency_names->ends_of(*e, outgoing));
  }
}

void Graph::learn_edge_ends(const Edge& edge) const {
  for (const bool outgoing : {true, false}) {
    const uint64_t ends = state_->adjacency_names->ends_of(edge, outgoing);
    if (!AdjacencyEntry::known(ends)) continue;
    const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
    std::shared_lock lock(side.mu);
    learn_in_list(side, outgoing ? edge.source : edge.target, edge.id, ends, std::nullopt);
  }
}

void Graph::learn_edge_ends(const Edge& edge, bool outgoing, size_t at) const {
  const uint64_t ends = state_->adjacency_names->ends_of(edge, outgoing);
  if (!AdjacencyEntry::known(ends)) return;
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  std::shared_lock lock(side.mu);
  learn_in_list(side, outgoing ? edge.source : edge.target, edge.id, ends, at);
}

}  // namespace zudizid::graph
