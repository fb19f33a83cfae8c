// The one place the algorithm layer reads graph::Graph.
#include "graph/view/graph_view.h"

#include <algorithm>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/cancel.h"
#include "common/huge_array.h"
#include "common/log.h"
#include "common/parallel.h"
#include "graph/graph.h"
#include "state/adjacency_names.h"
#include "state/record_counts.h"
#include "graph/view/edge_id_sort.h"
#include "storage/record_scans.h"
#include "storage/record_view.h"
#include "storage/storage.h"

namespace zudizid::graph {

namespace {

constexpr const char* kTarget = "zudizid::graph::view";

using edge_sort::IdBits;
using edge_sort::IdRanges;
using edge_sort::ListedEnd;
using edge_sort::ListedSide;
using edge_sort::SortedSide;
using edge_sort::word_at;

// Names a node id as the lists carry it: the id itself.
struct ById {
  std::optional<Uuid> operator()(const Uuid& id) const { return id; }
};

// Names a node id by its position in the node list's index; an id that is
// no node has no name.
struct ByPosition {
  const IdIndex& index;
  std::optional<uint32_t> operator()(const Uuid& id) const {
    const uint32_t p = index.find(id);
    return p == IdIndex::kAbsent ? std::nullopt : std::optional<uint32_t>(p);
  }
};

// Every (edge, node) pair of `adjacency`, in no particular order: the
// map's slots are walked in ranges in parallel, once to count the pairs
// and once to write them in place, each node named once. Nothing when
// `name` cannot name a node that lists edges. The caller holds the map's
// read lock.
template <class N, class Name>
std::optional<ListedSide<N>> listed_ends(const AdjacencyMap& adjacency, Name name) {
  const size_t slots = adjacency.slot_count();
  const size_t blocks = common::blocks_for(slots, 1 << 14, 64);
  ListedSide<N> side;
  side.parts.assign(blocks + 1, 0);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(slots, blocks, b);
    size_t n = 0;
    for (size_t k = lo; k < hi; ++k) {
      if (const auto* it = adjacency.slot_at(k)) n += it->second.size();
    }
    side.parts[b + 1] = n;
  });
  for (size_t b = 0; b < blocks; ++b) side.parts[b + 1] += side.parts[b];
  side.ends = common::HugeArray<ListedEnd<N>>(side.parts[blocks]);
  std::vector<IdBits> bits(blocks);
  std::vector<char> unnamed(blocks, 0);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(slots, blocks, b);
    IdBits seen;
    ListedEnd<N>* into = side.ends.data() + side.parts[b];
    for (size_t k = lo; k < hi; ++k) {
      if (const auto* it = adjacency.slot_at(k)) {
        if (it->second.empty()) continue;
        const std::optional<N> node = name(it->first);
        if (!node) {
          unnamed[b] = 1;
          return;
        }
        for (const AdjacencyEntry& entry : it->second) {
          const Uuid& edge = entry.edge;
          const ListedEnd<N> end{word_at(edge.bytes(), 0), word_at(edge.bytes(), 8), *node};
          seen.add(end.hi, end.lo);
          *into++ = end;
        }
      }
    }
    bits[b] = seen;
  });
  if (std::find(unnamed.begin(), unnamed.end(), 1) != unnamed.end()) return std::nullopt;
  for (const IdBits& seen : bits) side.bits.add(seen);
  return side;
}

// [at, end of the run of entries naming the edge at `at`), and whether
// they all name one node.
template <class N>
std::pair<size_t, bool> run_of(std::span<const ListedEnd<N>> ends, size_t at) {
  size_t end = at + 1;
  bool one_node = true;
  while (end < ends.size() && same_edge(ends[end], ends[at])) one_node &= ends[end++].node == ends[at].node;
  return {end, one_node};
}

// The edges of two sorted runs of pairs (sources, targets), in edge id order,
// appended to `edges`; see listed_edges(). False when `name` cannot name
// an end read from a record.
template <class N, class Out, class Name>
DbResult<bool> merge_sides(const Graph& graph, Name name, std::span<const ListedEnd<N>> src,
                           std::span<const ListedEnd<N>> tgt, std::vector<Out>& edges) {
  size_t s = 0, t = 0;
  while (s < src.size() || t < tgt.size()) {
    const bool from_sources = t == tgt.size() || (s < src.size() && !before(tgt[t], src[s]));
    const ListedEnd<N>& head = from_sources ? src[s] : tgt[t];
    const bool in_sources = s < src.size() && same_edge(src[s], head);
    const bool in_targets = t < tgt.size() && same_edge(tgt[t], head);
    auto [s_end, one_source] = in_sources ? run_of(src, s) : std::pair{s, false};
    auto [t_end, one_target] = in_targets ? run_of(tgt, t) : std::pair{t, false};
    if (one_source && one_target) {
      edges.push_back({src[s].node, tgt[t].node});
    } else {
      auto edge = graph.state().storage->get_edge(id_of(head));
      if (edge) {
        const std::optional<N> source = name(edge->source), target = name(edge->target);
        if (!source || !target) return false;
        edges.push_back({*source, *target});
      } else if (edge.error().kind() != DbError::Kind::EdgeNotFound) {
        return std::unexpected(std::move(edge.error()));
      }
    }
    s = s_end;
    t = t_end;
  }
  return true;
}

// The stored edges as the in-memory adjacency lists them, in edge id order,
// their ends named by `name` (Out is {source, target} of N): each edge's
// source from the outgoing lists, its target from the incoming lists. An
// edge named by one side only, or under more than one node on a side (a bulk
// load that wrote an edge id again with other ends), is taken from its
// record, and left out when it has none. Nothing when `name` cannot name
// an end. Both sides are cut into the same id ranges, sorted and merged
// range by range in parallel.
template <class N, class Out, class Name>
DbResult<std::optional<std::vector<Out>>> listed_edges(const Graph& graph, Name name) {
  std::optional<ListedSide<N>> sources, targets;
  {
    std::shared_lock out(graph.state().outgoing_adjacency.mu);
    std::shared_lock in(graph.state().incoming_adjacency.mu);
    common::parallel_for(2, [&](size_t side) {
      if (side) {
        targets = listed_ends<N>(graph.state().incoming_adjacency.map, name);
      } else {
        sources = listed_ends<N>(graph.state().outgoing_adjacency.map, name);
      }
    });
  }
  if (!sources || !targets) return std::nullopt;
  const IdRanges ranges = IdRanges::of(sources->bits, targets->bits, sources->ends.size() + targets->ends.size());
  SortedSide<N> src, tgt;
  common::parallel_for(2, [&](size_t side) {
    if (side) {
      tgt = sort_side(*targets, ranges);
    } else {
      src = sort_side(*sources, ranges);
    }
  });
  const size_t count = ranges.count();
  const size_t merges = common::blocks_for(count, 16);
  std::vector<std::vector<Out>> parts(merges);
  std::vector<DbResult<bool>> merged(merges, true);
  common::parallel_for(merges, [&](size_t m) {
    auto [lo, hi] = common::block_range(count, merges, m);
    auto span_of = [&](const SortedSide<N>& side) {
      return std::span<const ListedEnd<N>>(side.ends.data() + side.starts[lo], side.starts[hi] - side.starts[lo]);
    };
    parts[m].reserve(std::max(src.starts[hi] - src.starts[lo], tgt.starts[hi] - tgt.starts[lo]));
    merged[m] = merge_sides<N>(graph, name, span_of(src), span_of(tgt), parts[m]);
  });
  for (auto& m : merged) {
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return std::nullopt;
  }
  std::vector<size_t> at(merges + 1, 0);
  for (size_t m = 0; m < merges; ++m) at[m + 1] = at[m] + parts[m].size();
  std::vector<Out> edges(at[merges]);
  common::parallel_for(merges, [&](size_t m) {
    std::copy(parts[m].begin(), parts[m].end(), edges.begin() + static_cast<ptrdiff_t>(at[m]));
  });
  return edges;
}

// The stored edges numbered from the outgoing lists alone, in edge id
// order, when the lists name every far end by number: an edge's source is
// its list's node, its target the node its entry names, both as positions
// in `index`. Nothing (the join of both sides then decides) when an entry's
// ends are unknown, a list's node or a far end is not in `index`, the two
// sides' totals differ from each other or from the exact stored edge count
// (a commit in flight), or an edge id is listed twice (a bulk load that
// wrote it again): the same guards as the degrees from the list sizes.
std::optional<std::vector<CompactEdge>> numbered_out_edges(const Graph& graph, const IdIndex& index) {
  const NodeNumbers& numbers = graph.state().adjacency_names->nodes;
  // position[number]: the position in `index` of the node with that number.
  const uint64_t handed_out = numbers.size();
  std::vector<uint32_t> position(handed_out, IdIndex::kAbsent);
  {
    const size_t n = index.size();
    const size_t blocks = common::blocks_for(n, 1 << 12, 64);
    common::parallel_for(blocks, [&](size_t b) {
      auto [lo, hi] = common::block_range(n, blocks, b);
      for (size_t v = lo; v < hi; ++v) {
        const auto number = numbers.find(index.id(static_cast<uint32_t>(v)));
        if (number && *number < handed_out) position[*number] = static_cast<uint32_t>(v);
      }
    });
  }
  ListedSide<uint64_t> side;
  uint64_t in_total = 0;
  {
    std::shared_lock out(graph.state().outgoing_adjacency.mu);
    std::shared_lock in(graph.state().incoming_adjacency.mu);
    const AdjacencyMap& adjacency = graph.state().outgoing_adjacency.map;
    const size_t slots = adjacency.slot_count();
    const size_t blocks = common::blocks_for(slots, 1 << 14, 64);
    side.parts.assign(blocks + 1, 0);
    common::parallel_for(blocks, [&](size_t b) {
      auto [lo, hi] = common::block_range(slots, blocks, b);
      size_t count = 0;
      for (size_t k = lo; k < hi; ++k) {
        if (const auto* it = adjacency.slot_at(k)) count += it->second.size();
      }
      side.parts[b + 1] = count;
    });
    for (size_t b = 0; b < blocks; ++b) side.parts[b + 1] += side.parts[b];
    side.ends = common::HugeArray<ListedEnd<uint64_t>>(side.parts[blocks]);
    std::vector<IdBits> bits(blocks);
    std::vector<char> unnamed(blocks, 0);
    common::parallel_for(blocks, [&](size_t b) {
      auto [lo, hi] = common::block_range(slots, blocks, b);
      IdBits seen;
      ListedEnd<uint64_t>* into = side.ends.data() + side.parts[b];
      for (size_t k = lo; k < hi; ++k) {
        const auto* it = adjacency.slot_at(k);
        if (!it || it->second.empty()) continue;
        const uint32_t source = index.find(it->first);
        if (source == IdIndex::kAbsent) {
          unnamed[b] = 1;
          return;
        }
        for (const AdjacencyEntry& entry : it->second) {
          const uint64_t word = entry.load_ends();
          const uint32_t far = AdjacencyEntry::far_of(word);
          const uint32_t target =
              AdjacencyEntry::known(word) && far < handed_out ? position[far] : IdIndex::kAbsent;
          if (target == IdIndex::kAbsent) {
            unnamed[b] = 1;
            return;
          }
          const Uuid& edge = entry.edge;
          const ListedEnd<uint64_t> end{word_at(edge.bytes(), 0), word_at(edge.bytes(), 8),
                                        uint64_t{source} << 32 | target};
          seen.add(end.hi, end.lo);
          *into++ = end;
        }
      }
      bits[b] = seen;
    });
    if (std::find(unnamed.begin(), unnamed.end(), 1) != unnamed.end()) return std::nullopt;
    for (const IdBits& seen : bits) side.bits.add(seen);
    const AdjacencyMap& incoming = graph.state().incoming_adjacency.map;
    for (size_t k = 0; k < incoming.slot_count(); ++k) {
      if (const auto* it = incoming.slot_at(k)) in_total += it->second.size();
    }
  }
  const RecordCounts& counts = graph.state().record_counts;
  const uint64_t out_total = side.ends.size();
  if (out_total != in_total || !counts.exact.load(std::memory_order_acquire) ||
      counts.edges.load(std::memory_order_acquire) != out_total)
    return std::nullopt;
  const IdRanges ranges = IdRanges::of(side.bits, side.bits, out_total);
  const SortedSide<uint64_t> sorted = sort_side(side, ranges);
  std::vector<CompactEdge> edges(out_total);
  std::vector<char> repeated(ranges.count(), 0);
  const size_t blocks = common::blocks_for(ranges.count(), 16);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(ranges.count(), blocks, b);
    // An id falls in one range only, so a repeat sits within a range.
    for (size_t k = lo; k < hi; ++k) {
      for (size_t i = sorted.starts[k]; i < sorted.starts[k + 1]; ++i) {
        const ListedEnd<uint64_t>& e = sorted.ends[i];
        if (i > sorted.starts[k] && same_edge(sorted.ends[i - 1], e)) repeated[k] = 1;
        edges[i] = {static_cast<uint32_t>(e.node >> 32), static_cast<uint32_t>(e.node)};
      }
    }
  });
  if (std::find(repeated.begin(), repeated.end(), 1) != repeated.end()) return std::nullopt;
  return edges;
}

// Adds the size of every list of `adjacency` to `counts` at its node's
// position in `index`; the sum of the sizes, or none when a node that
// lists edges is not in `index`. Slots are walked in ranges in parallel;
// each node is listed once, so no two ranges add to one count. The caller
// holds the map's read lock.
std::optional<uint64_t> add_list_sizes(const AdjacencyMap& adjacency, const IdIndex& index,
                                       std::vector<uint32_t>& counts) {
  const size_t slots = adjacency.slot_count();
  const size_t blocks = common::blocks_for(slots, 1 << 14, 64);
  std::vector<uint64_t> totals(blocks, 0);
  std::vector<char> unnamed(blocks, 0);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(slots, blocks, b);
    uint64_t total = 0;
    for (size_t k = lo; k < hi; ++k) {
      if (const auto* it = adjacency.slot_at(k)) {
        if (it->second.empty()) continue;
        const uint32_t p = index.find(it->first);
        if (p == IdIndex::kAbsent) {
          unnamed[b] = 1;
          return;
        }
        counts[p] += static_cast<uint32_t>(it->second.size());
        total += it->second.size();
      }
    }
    totals[b] = total;
  });
  if (std::find(unnamed.begin(), unnamed.end(), 1) != unnamed.end()) return std::nullopt;
  uint64_t sum = 0;
  for (uint64_t t : totals) sum += t;
  return sum;
}

}  // namespace

GraphView GraphView::whole_graph(const Graph& graph) { return GraphView(graph, std::nullopt); }

GraphView GraphView::for_nodes(const Graph& graph, std::unordered_set<Uuid> ids) {
  return GraphView(graph, std::move(ids));
}

DbResult<std::vector<Uuid>> GraphView::nodes() const {
  if (!ids_) {
    if (graph_->state().labels.loaded()) {
      // Every current node is listed under its label: no record is read.
      auto all = graph_->state().labels.all_ids();
      ZLOG(Debug, kTarget, "Listed {} nodes of the whole graph", all.size());
      return all;
    }
    // The label map could not be built: read the current node records,
    // whose failure is then ours.
    auto all = storage::collect_node_records<Uuid>(*graph_->state().storage,
                                                   [](const storage::NodeRecord& record) { return record.id(); });
    if (all) ZLOG(Debug, kTarget, "Read {} nodes of the whole graph", all->size());
    return all;
  }
  std::vector<Uuid> out;
  out.reserve(ids_->size());
  for (const Uuid& id : *ids_) {
    if (common::cancel_requested()) break;  // the caller drops what it gets
    if (graph_->state().storage->get_node(id)) out.push_back(id);
  }
  ZLOG(Debug, kTarget, "Read {} of {} nodes of a node set", out.size(), ids_->size());
  return out;
}

DbResult<std::vector<EdgeEnds>> GraphView::edges() const {
  if (!ids_) {
    auto listed = listed_edges<Uuid, EdgeEnds>(*graph_, ById{});
    if (!listed) return std::unexpected(std::move(listed.error()));
    return std::move(**listed);
  }
  std::vector<EdgeEnds> out;
  for (const Uuid& id : *ids_) {
    if (common::cancel_requested()) break;  // the caller drops what it gets
    auto listed = graph_->get_outgoing_edges(id);
    if (!listed) continue;
    for (const Edge& e : *listed) {
      if (ids_->count(e.target)) out.push_back({e.source, e.target});
    }
  }
  return out;
}

DbResult<std::vector<Uuid>> get_neighbors(const Graph& graph, const Uuid& node, Direction direction) {
  std::vector<Uuid> outgoing, incoming;
  auto copy_list = [&](const AdjacencyLock& adjacency, std::vector<Uuid>& into) {
    auto it = adjacency.map.find(node);
    if (it != adjacency.map.end()) into = storage::edge_ids(it->second);
  };
  if (direction == Direction::Incoming) {
    std::shared_lock in(graph.state().incoming_adjacency.mu);
    copy_list(graph.state().incoming_adjacency, incoming);
  } else {
    std::shared_lock out(graph.state().outgoing_adjacency.mu);
    copy_list(graph.state().outgoing_adjacency, outgoing);
    if (direction == Direction::Both) {
      std::shared_lock in(graph.state().incoming_adjacency.mu);
      copy_list(graph.state().incoming_adjacency, incoming);
    }
  }
  std::vector<Uuid> ends;
  ends.reserve(outgoing.size() + incoming.size());
  for (const auto* list : {&outgoing, &incoming}) {
    for (const Uuid& edge_id : *list) {
      auto edge = graph.state().storage->get_edge(edge_id);
      // A commit lists its edges in memory just before its store batch
      // lands: an edge listed without a record is not in the graph (yet).
      if (!edge && edge.error().kind() == DbError::Kind::EdgeNotFound) continue;
      if (!edge) return std::unexpected(std::move(edge.error()));
      const bool from_node =
          direction == Direction::Outgoing || (direction == Direction::Both && edge->source == node);
      ends.push_back(from_node ? edge->target : edge->source);
    }
  }
  return ends;
}

DbResult<CompactGraph> GraphView::compact() const {
  auto node_list = nodes();
  if (!node_list) return std::unexpected(std::move(node_list.error()));
  if (node_list->empty()) return CompactGraph{};
  if (!ids_) {
    CompactGraph g;
    g.index = IdIndex::of(*node_list);
    g.node_count = static_cast<uint32_t>(g.index.size());
    if (auto known = numbered_out_edges(*graph_, g.index)) {
      g.edges = std::move(*known);
      ZLOG(Debug, kTarget, "Numbered {} edges from the outgoing lists' far ends", g.edges.size());
      return g;
    }
    auto numbered = listed_edges<uint32_t, CompactEdge>(*graph_, ByPosition{g.index});
    if (!numbered) return std::unexpected(std::move(numbered.error()));
    if (*numbered) {
      g.edges = std::move(**numbered);
      return g;
    }
    // An edge end that is no node: numbered after the nodes, in edge order.
  }
  auto edge_list = edges();
  if (!edge_list) return std::unexpected(std::move(edge_list.error()));
  return CompactGraph::build(*node_list, *edge_list);
}

std::optional<NodeMap<double>> GraphView::listed_degrees() const {
  if (ids_ || !graph_->state().labels.loaded()) return std::nullopt;
  NodeMap<double> result;
  result.keys = IdIndex::of(graph_->state().labels.all_ids());
  const size_t n = result.keys.size();
  std::vector<uint32_t> out(n, 0), in(n, 0);
  {
    std::shared_lock out_lock(graph_->state().outgoing_adjacency.mu);
    std::shared_lock in_lock(graph_->state().incoming_adjacency.mu);
    std::optional<uint64_t> sources, targets;
    common::parallel_for(2, [&](size_t side) {
      if (side) {
        targets = add_list_sizes(graph_->state().incoming_adjacency.map, result.keys, in);
      } else {
        sources = add_list_sizes(graph_->state().outgoing_adjacency.map, result.keys, out);
      }
    });
    // Every stored edge is listed once on each side exactly when both totals
    // are the edge count: a listed edge without a record, an edge listed on
    // one side only or an id listed twice each make a total differ.
    const RecordCounts& counts = graph_->state().record_counts;
    if (!sources || !targets || *sources != *targets || !counts.exact.load(std::memory_order_acquire) ||
        counts.edges.load(std::memory_order_acquire) != *sources)
      return std::nullopt;
  }
  result.values.resize(n);
  for (size_t v = 0; v < n; ++v) result.values[v] = static_cast<double>(out[v]) + static_cast<double>(in[v]);
  ZLOG(Debug, kTarget, "Degrees of {} nodes from the adjacency list sizes", n);
  return result;
}

uint64_t change_counter(const Graph& graph) { return graph.state().graph_version.load(std::memory_order_acquire); }

std::weak_ptr<const void> graph_identity(const Graph& graph) { return graph.state().storage; }

}  // namespace zudizid::graph
