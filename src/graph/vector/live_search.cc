#include "graph/vector/live_search.h"

#include <algorithm>

#include "common/visibility.h"
#include "graph/graph.h"
#include "storage/storage.h"

namespace zudizid::graph {

DbResult<std::vector<HnswIndex::Hit>> search_live_nodes(const Graph& graph, const HnswIndex& index,
                                                        std::span<const float> query, uint64_t k, uint64_t ef) {
  const GraphState& state = graph.state();
  // The search and every existence read see one state of the graph.
  common::ReadView view(state.visibility);
  // Writes that create or delete nodes raise the version while they publish,
  // so under the view it names the state every read below sees.
  const uint64_t version = state.graph_version.load(std::memory_order_acquire);
  const uint64_t points = index.size();
  // Asking for more than the index holds finds nothing more.
  uint64_t want = std::min<uint64_t>(k, points);
  for (;;) {
    auto hits = index.search_points(query, want, ef);
    if (!hits) return std::unexpected(std::move(hits.error()));
    std::vector<HnswIndex::Hit> live;
    live.reserve(hits->size());
    for (const auto& [id, distance] : *hits) {
      const common::Uuid& node = index.id_to_node()[id];
      std::optional<bool> alive = index.known_alive(id, version);
      if (!alive) {
        auto exists = state.storage->node_exists(node);
        if (!exists) return std::unexpected(std::move(exists.error()));
        alive = *exists;
        if (state.graph_version.load(std::memory_order_acquire) == version) index.note_alive(id, version, *exists);
      }
      if (!*alive) continue;
      live.emplace_back(node, distance);
      if (live.size() == k) break;
    }
    if (live.size() >= std::min<uint64_t>(k, points) || want >= points) return live;
    want = std::min(points, want * 2);
  }
}

}  // namespace zudizid::graph
