#include "algorithms/community/run_leiden.h"

#include "algorithms/blocking_task.h"
#include "algorithms/community/leiden.h"
#include "graph/view/graph_view.h"
#include "graph/view/kept_view.h"
#include "graph/view/result_slots.h"

namespace zudizid::algorithms::community {

DbResult<NodeMap<uint64_t>> run_leiden(const graph::Graph& graph) {
  const uint64_t stamp = graph::change_counter(graph);
  auto slots = graph::community_slots(graph);
  if (auto held = slots->leiden.load(stamp)) return std::move(*held);

  // The kept whole-graph view: the numbered lists, shared with the other
  // algorithms of this and later statements while nothing is written.
  auto kept = graph::kept_whole_graph(graph);
  if (!kept) return std::unexpected(std::move(kept.error()));
  NodeMap<uint64_t> result;
  if ((*kept)->graph.node_count > 0) {
    auto computed = run_blocking<NodeMap<uint64_t>>(
        "leiden detect join error: {}", [view = *kept] { return LeidenCommunity{}.detect(view->graph); });
    if (!computed) return std::unexpected(std::move(computed.error()));
    result = std::move(*computed);
  }
  slots->leiden.store(result, stamp);
  return result;
}

}  // namespace zudizid::algorithms::community
