/*
 * Answers equal ids at once, otherwise fetches the kept view and runs the two-sided search as a
 * blocking task.
 */
#include "algorithms/shortest_path/shortest_path.h"

#include "algorithms/blocking_task.h"
#include "graph/view/kept_view.h"

namespace zudizid::algorithms {

DbResult<std::optional<PathResult>> shortest_path(const graph::Graph& graph, const Uuid& source, const Uuid& target) {
  if (source == target) return PathResult{{source}, 0.0};
  auto view = graph::kept_whole_graph(graph);
  if (!view) return std::unexpected(std::move(view.error()));
  // The task captures copies of both ids and of the view handle, so it refers to none of this
  // function's locals or parameters.
  return run_blocking<std::optional<PathResult>>("shortest path join error: {}", [view = *view, source, target] {
    const auto& directed = view->directed();
    return shortest_path_both_ways(view->graph.index, directed.forward, directed.backward, source, target);
  });
}

}  // namespace zudizid::algorithms
