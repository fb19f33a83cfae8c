// The handle's reads for the modules above the graph: forwards to the
// storage reads and to the label map, adjacency and counts of the state.
#include <mutex>
#include <shared_mutex>

#include "graph/graph.h"
#include "state/graph_state.h"
#include "storage/node_fields.h"
#include "storage/ordered_reads.h"
#include "storage/record_scans.h"
#include "storage/record_view.h"
#include "storage/storage.h"

namespace zudizid::graph {

// Returns nothing itself, so a failed read can reach the caller only as the error inside the
// `node` handed to `visit`.
void Graph::visit_nodes_of(std::span<const Uuid> ids,
                           const std::function<void(const Uuid& id, DbResult<Node>&& node)>& visit,
                           const std::vector<std::string>* only) const {
  storage::visit_nodes_of(*state_->storage, ids, visit, only);
}

DbResult<void> Graph::visit_node_records_of(
    std::span<const Uuid> ids, const std::function<DbResult<void>(storage::NodeRecord)>& visit) const {
  return storage::visit_node_records_of(*state_->storage, ids, visit);
}

void Graph::visit_node_fields_of(
    std::span<const Uuid> ids, const std::vector<std::string>& properties,
    const std::function<void(const Uuid& id, DbResult<const NodeFields*> fields)>& visit) const {
  storage::visit_node_fields_of(*state_->storage, ids, properties, visit);
}

std::vector<DbResult<Edge>> Graph::get_edges(std::span<const Uuid> ids) const {
  return state_->storage->get_edges(ids);
}

DbResult<bool> Graph::node_exists(const Uuid& id) const { return state_->storage->node_exists(id); }

DbResult<bool> Graph::edge_exists(const Uuid& id) const { return state_->storage->edge_exists(id); }

DbResult<bool> Graph::node_decodes(const Uuid& id) const { return state_->storage->node_decodes(id); }

// Reads one batch of node records, cut down to the named properties when `properties` is given.
// The pointer is tested, not the list: an empty list that is not null still takes the first path,
// while null reads through the storage's own batch call.
DbResult<NodeBatch> Graph::node_record_batch(const std::optional<std::string>& after, size_t limit,
                                             const std::optional<std::string>& label,
                                             const std::vector<std::string>* properties) const {
  auto batch = properties ? storage::node_record_batch_with(*state_->storage, after, limit, label, *properties)
                          : state_->storage->node_record_batch(after, limit, label);
  if (!batch) return std::unexpected(std::move(batch.error()));
  return NodeBatch{std::move(batch->nodes), std::move(batch->resume_key)};
}

DbResult<void> Graph::visit_node_fields(const std::optional<std::string>& label,
                                        const std::vector<std::string>& properties,
                                        const std::function<DbResult<void>(const NodeFields&)>& visit) const {
  return storage::visit_node_fields(*state_->storage, label, properties, visit);
}

DbResult<void> Graph::visit_node_records_after(
    std::string_view after,
    const std::function<DbResult<bool>(std::string_view key, storage::NodeRecord record)>& visit) const {
  return storage::visit_node_records_after(*state_->storage, after, visit);
}

DbResult<void> Graph::parallel_visit_node_records(
    const std::function<DbResult<void>(size_t range, std::string_view key, storage::NodeRecord record)>& visit)
    const {
  return storage::parallel_visit_node_records(*state_->storage, visit);
}

DbResult<void> Graph::parallel_visit_node_record_runs(
    const std::function<DbResult<void>(size_t range, std::span<const storage::NodeRecord> records)>& visit)
    const {
  return storage::parallel_visit_node_record_runs(*state_->storage, visit);
}

DbResult<void> Graph::scan_node_records(
    const std::function<DbResult<void>(size_t range, storage::NodeRecord record)>& visit) const {
  return storage::scan_node_records(*state_->storage, visit);
}

DbResult<void> Graph::scan_edge_records(
    const std::function<DbResult<void>(size_t range, storage::EdgeRecord record)>& visit) const {
  return storage::scan_edge_records(*state_->storage, visit);
}

DbResult<std::vector<Edge>> Graph::collect_edges() const {
  return storage::collect_edge_records<Edge>(*state_->storage,
                                            [](const storage::EdgeRecord& record) { return record.edge(); });
}

// Tells whether the label map can answer at all. label_ids and label_ids_after do not test this
// themselves, so a caller that must tell an unloaded map from a label without nodes asks here
// first.
bool Graph::labels_listed() const { return state_->labels.loaded(); }

// Counts from the label map without reading a record. No value means the map is not loaded, which
// differs from a count of zero; without a label the total over the map is given.
std::optional<uint64_t> Graph::label_count(std::optional<std::string_view> label) const {
  if (!state_->labels.loaded()) return std::nullopt;
  if (!label) return state_->labels.total();
  return state_->labels.count(*label);
}

std::vector<Uuid> Graph::label_ids(std::optional<std::string_view> label) const {
  return label ? state_->labels.ids(*label) : state_->labels.all_ids();
}

std::vector<Uuid> Graph::label_ids_after(std::string_view label, const std::optional<Uuid>& after, size_t max) const {
  return state_->labels.ids_after(label, after, max);
}

std::optional<bool> Graph::label_lists(const Uuid& id, std::optional<std::string_view> label) const {
  return state_->labels.lists(id, label);
}

// Gives the edge count only while it is marked exact, and no value otherwise. Unlike edge_count it
// does not call make_record_counts_exact, so it never starts that work. The acquire load keeps the
// read of the count from moving ahead of the read of the flag.
std::optional<uint64_t> Graph::kept_edge_count() const {
  if (!state_->record_counts.exact.load(std::memory_order_acquire)) return std::nullopt;
  return state_->record_counts.edges.load();
}

uint64_t Graph::edge_records_read() const { return state_->storage->edge_records_read(); }

// Appends the edge ids listed for `nodes` on one side, in the order of `nodes`; neither `ids` nor
// `begins` is cleared first. With `begins`, the ids of node i run from its offset up to the next
// one. Starting with both empty, nodes with 2, 0 and 3 listed edges give offsets 0, 2, 2, 5.
void Graph::edge_ids_listed(bool outgoing, std::span<const Uuid> nodes, std::vector<Uuid>& ids,
                            const std::unordered_set<Uuid>* only, std::vector<size_t>* begins) const {
  const AdjacencyLock& side = outgoing ? state_->outgoing_adjacency : state_->incoming_adjacency;
  // Held over the whole batch, so no exclusive holder can change this side's lists between two
  // nodes.
  std::shared_lock lock(side.mu);
  if (begins) begins->reserve(begins->size() + nodes.size() + 1);
  for (const Uuid& node : nodes) {
    // Pushed before the lookup, so that a node without a list still gets its offset and shows as
    // an empty range; after the `continue` the later offsets would no longer line up with `nodes`.
    if (begins) begins->push_back(ids.size());
    auto it = side.map.find(node);
    if (it == side.map.end()) continue;
    // The filter drops ids but not offsets, so a node whose edges are all filtered out also ends
    // up as an empty range. A node given twice has its ids appended twice.
    for (const AdjacencyEntry& e : it->second)
      if (only == nullptr || only->contains(e.edge)) ids.push_back(e.edge);
  }
  // The closing offset: it ends the last node's range, and is the one extra place reserved above.
  if (begins) begins->push_back(ids.size());
}

DbResult<void> Graph::flush_records() { return state_->storage->flush_default_tree(); }

}  // namespace zudizid::graph
