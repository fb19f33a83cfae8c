// The whole-graph view in dense form, kept per open graph while nothing is
// written: statements that name algorithms over an unchanged graph share
// one build of it.
//
// A kept view is stamped with the change counter loaded before it was
// built; it serves only while the counter still has that value, and a newer
// build replaces it. A write that lands while a view is built leaves the
// stamp behind the counter, so the next statement builds again. A build
// that fails, or is cancelled, keeps nothing.
//
//   auto view = kept_whole_graph(graph);      // DbResult<shared_ptr<const KeptView>>
//   pagerank((*view)->graph, settings);
//   auto& reach = (*view)->directed();        // built on first use, kept with it
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "graph/view/compact_graph.h"
#include "storage/db_error.h"

namespace zudizid::graph {

class Graph;

class KeptView {
 public:
  explicit KeptView(CompactGraph g) : graph(std::move(g)) {}

  // GraphView::whole_graph(...).compact() at the stamp.
  const CompactGraph graph;

  // Every edge in both directions over all ids of `graph.index` (edge ends
  // that are no node included): row v of `forward` lists the targets of
  // v's edges, of `backward` the sources of the edges into v, in edge order.
  struct Directed {
    Adjacency forward;
    Adjacency backward;
  };
  const Directed& directed() const;

 private:
  mutable std::once_flag directed_once_;
  mutable Directed directed_;
};

// The kept whole-graph view of `graph`, built now when none serves.
DbResult<std::shared_ptr<const KeptView>> kept_whole_graph(const Graph& graph);

}  // namespace zudizid::graph
