/*
 * Serves one dense build of the whole graph to callers that see the same change counter: the
 * graph's slot is tried first, and a miss compacts the graph and stores the result.
 */
#include "graph/view/kept_view.h"

#include "common/cancel.h"
#include "graph/view/graph_view.h"
#include "graph/view/result_slots.h"
#include "storage/statement_cancelled.h"

namespace zudizid::graph {

const KeptView::Directed& KeptView::directed() const {
  // Concurrent first callers wait here for one build; if it throws, the flag stays unset and a
  // later call builds again.
  std::call_once(directed_once_, [this] {
    const size_t rows = graph.index.size();
    auto all = [](const CompactEdge&) { return true; };
    directed_.forward = Adjacency::directed(rows, graph.edges, Adjacency::Direction::Forward, all);
    directed_.backward =
        Adjacency::directed(rows, graph.edges, Adjacency::Direction::Backward, all);
  });
  return directed_;
}

DbResult<std::shared_ptr<const KeptView>> kept_whole_graph(const Graph& graph) {
  // If the counter goes from 7 to 8 during the build, the view is stored under 7 and load(8)
  // misses it.
  const uint64_t stamp = change_counter(graph);
  auto slots = community_slots(graph);
  if (auto held = slots->view.load(stamp)) return held;
  auto built = GraphView::whole_graph(graph).compact();
  if (!built) return std::unexpected(std::move(built.error()));
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  auto view = std::make_shared<const KeptView>(std::move(*built));
  slots->view.store(view, stamp);
  return view;
}

}  // namespace zudizid::graph
