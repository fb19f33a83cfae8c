#include "graph/record_count_upkeep.h"

#include <mutex>

#include "state/graph_state.h"
#include "storage/storage.h"

namespace zudizid::graph {

DbResult<void> recount_records_locked(GraphState& state) {
  auto nodes = state.storage->count_node_records();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto edges = state.storage->count_edge_records();
  if (!edges) return std::unexpected(std::move(edges.error()));
  state.record_counts.nodes = *nodes;
  state.record_counts.edges = *edges;
  state.record_counts.exact.store(true, std::memory_order_release);
  return {};
}

DbResult<void> store_record_counts(GraphState& state) {
  if (!state.record_counts.exact) {
    if (auto r = recount_records_locked(state); !r) return r;
  }
  if (auto r = state.storage->store_record_counts(state.record_counts.nodes, state.record_counts.edges); !r) {
    return r;
  }
  state.record_counts.stored = true;
  return {};
}

DbResult<void> drop_stored_record_counts(GraphState& state) {
  if (!state.record_counts.stored) return {};
  if (auto r = state.storage->drop_close_state(); !r) return r;
  state.record_counts.stored = false;
  return {};
}

void forget_record_counts(GraphState& state) { state.record_counts.exact = false; }

DbResult<void> make_record_counts_exact(GraphState& state) {
  if (state.record_counts.exact.load(std::memory_order_acquire)) return {};
  // Under a read view no writer changes the records or the counts: a
  // recount needs no write lock (which a view holder must not wait for),
  // and two readers that recount at once store the same figures.
  if (state.visibility.held()) return recount_records_locked(state);
  std::lock_guard lock(state.storage_write_lock);
  if (state.record_counts.exact.load()) return {};
  return recount_records_locked(state);
}

}  // namespace zudizid::graph
