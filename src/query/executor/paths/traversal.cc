/*
 * Walks a linear pattern over the graph and hands out its matches one at a time, depth first.
 * LinearBindings::create lays out the hops; next() then extends and backtracks the current path,
 * held in nodes_ and edges_, with one HopRun per hop begun. Leading hops without a quantifier can
 * be read ahead: fill_batch calls read_hop for a whole frontier of nodes, and begin_hop and
 * advance_plain draw on the result in ahead_. The other hops fetch their edges node by node
 * through hop_edges. An error or a cancellation sets done_, after which next() returns nothing.
 */
#include "query/executor/paths/traversal.h"

#include <fmt/format.h>

#include <algorithm>
#include <shared_mutex>

#include "common/cancel.h"
#include "storage/statement_cancelled.h"
#include "query/binder/bind_query.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/traverse.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Direction;
using ast::NodePattern;
using ast::RelationshipPattern;

DbError exec_error(const char* text) { return DbError::query_execution(text); }

// The end of `edge` a hop in `direction` reaches from `from`.
const Uuid& far_end(Direction direction, const Edge& edge, const Uuid& from) {
  if (direction == Direction::Outgoing) return edge.target;
  if (direction == Direction::Incoming) return edge.source;
  // Undirected, the end that is not `from`. A self-loop gives its target, which is `from` again.
  return edge.source == from ? edge.target : edge.source;
}

// The far nodes of `ids` into `out.far`, each once, in id order.
void read_far_nodes(const graph::Graph& graph, std::vector<Uuid> ids, const ElementFilter* far_ids, HopReads& out) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  out.far.reserve(ids.size());
  // An id without a present or readable node gets no entry in out.far. Those who look it up take a
  // missing entry as no match, not as an error.
  if (far_ids != nullptr && far_ids->id_only) {
    for (const Uuid& id : ids)
      if (auto node = far_ids->present(graph, id)) out.far.emplace(id, std::move(*node));
    return;
  }
  graph.visit_nodes_of(
      ids,
      [&out](const Uuid& id, DbResult<Node>&& node) {
        if (node) out.far.emplace(id, std::move(*node));
      },
      far_ids != nullptr && far_ids->properties ? &*far_ids->properties : nullptr);
}

}  // namespace

bool node_matches_pattern(const Node& node, const NodePattern& pattern) {
  if (pattern.label && *pattern.label != node.label) return false;
  return operators::has_properties(node.properties, pattern.properties);
}

DbResult<std::vector<Edge>> edges_in_direction(const graph::Graph& graph, Direction direction, const Uuid& node) {
  if (direction == Direction::Incoming) return graph.get_incoming_edges(node);
  auto out = graph.get_outgoing_edges(node);
  if (!out || direction == Direction::Outgoing) return out;
  auto in = graph.get_incoming_edges(node);
  if (!in) return std::unexpected(std::move(in.error()));
  // The order is outgoing, then incoming, and a self-loop appears in both parts. read_hop goes
  // through its two sides in the same order, so both roads give the same list.
  out->insert(out->end(), std::make_move_iterator(in->begin()), std::make_move_iterator(in->end()));
  return out;
}

DbResult<std::vector<Edge>> admitted_edges(const graph::Graph& graph, Direction direction, const Uuid& node,
                                           const IdSet& admitted) {
  std::vector<Uuid> ids;
  if (direction != Direction::Incoming) graph.edge_ids_listed(true, std::span(&node, 1), ids, &admitted);
  if (direction != Direction::Outgoing) graph.edge_ids_listed(false, std::span(&node, 1), ids, &admitted);
  std::vector<Edge> out;
  out.reserve(ids.size());
  for (const Uuid& e : ids) {
    // As the whole-list reads: an edge without a readable record is left out.
    auto edge = graph.edge(e);
    if (edge) out.push_back(std::move(*edge));
  }
  return out;
}

DbResult<std::vector<Edge>> hop_edges(const graph::Graph& graph, const RelationshipPattern& rel,
                                      const ElementFilter* hop, const Uuid& node) {
  // Only the id_only road applies the relationship type here. The other two return edges of every
  // type, and far_node tests type and properties afterwards.
  const IdSet* admitted = hop != nullptr && hop->ids ? &*hop->ids : nullptr;
  if (hop != nullptr && hop->id_only)
    return operators::entry_edges(graph, operators::direction_of(rel.direction), node, rel.rel_type, admitted);
  return admitted != nullptr ? admitted_edges(graph, rel.direction, node, *admitted)
                             : edges_in_direction(graph, rel.direction, node);
}

DbResult<HopReads> read_hop(const graph::Graph& graph, std::vector<Uuid> from, const RelationshipPattern& rel,
                            const ElementFilter* hop, const ElementFilter* far_ids,
                            const std::unordered_set<Uuid>* skip) {
  // Several paths may end at the same node. The lists are keyed by node, so one read serves them
  // all.
  std::sort(from.begin(), from.end());
  from.erase(std::unique(from.begin(), from.end()), from.end());
  const IdSet* admitted = hop != nullptr && hop->ids ? &*hop->ids : nullptr;
  HopReads out;
  std::vector<Uuid> far_read;
  auto take_edge = [&](const Uuid& node, const Edge& e, std::vector<Edge>& list) {
    if (rel.rel_type && *rel.rel_type != e.edge_type) return;
    if (!operators::has_properties(e.properties, rel.properties)) return;
    const Uuid& far = far_end(rel.direction, e, node);
    // An edge whose far node is ruled out still goes into the list; only the read of that node is
    // saved. far_node later finds no entry for it and drops the edge.
    if ((far_ids == nullptr || far_ids->admits_id(far)) && (skip == nullptr || !skip->contains(far)))
      far_read.push_back(far);
    list.push_back(e);
  };
  if (hop != nullptr && hop->id_only) {
    // No edge record needed: the lists' entries give the edges.
    for (const Uuid& node : from) {
      if (common::cancel_requested()) return std::unexpected(statement_cancelled());
      std::vector<Edge> list;
      for (const Edge& e :
           operators::entry_edges(graph, operators::direction_of(rel.direction), node, rel.rel_type, admitted))
        take_edge(node, e, list);
      out.lists.emplace(node, std::make_shared<const std::vector<Edge>>(std::move(list)));
    }
    read_far_nodes(graph, std::move(far_read), far_ids, out);
    return out;
  }
  // Each node's listed edge ids: node i's lie in [begin[i], begin[i + 1]).
  struct Side {
    std::vector<Uuid> ids;
    // One entry more than there are nodes: two edges for the first node and one for the second
    // give {0, 2, 3}.
    std::vector<size_t> begin;
  };
  Side sides[2];  // outgoing, incoming
  if (rel.direction != Direction::Incoming) graph.edge_ids_listed(true, from, sides[0].ids, admitted, &sides[0].begin);
  if (rel.direction != Direction::Outgoing) graph.edge_ids_listed(false, from, sides[1].ids, admitted, &sides[1].begin);
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());

  // An undirected hop can meet the same edge from both of its ends, so the two sides are merged
  // and each record is read once. The sides keep their own ids, which still give the order of each
  // list.
  std::vector<Uuid> edge_ids = sides[0].ids;
  edge_ids.insert(edge_ids.end(), sides[1].ids.begin(), sides[1].ids.end());
  std::sort(edge_ids.begin(), edge_ids.end());
  edge_ids.erase(std::unique(edge_ids.begin(), edge_ids.end()), edge_ids.end());
  // One ordered pass over the edge records, in id order.
  std::unordered_map<Uuid, Edge> edges;
  edges.reserve(edge_ids.size());
  auto read = graph.get_edges(edge_ids);
  for (size_t i = 0; i < edge_ids.size(); ++i)
    if (read[i]) edges.emplace(edge_ids[i], std::move(*read[i]));
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());

  for (size_t i = 0; i < from.size(); ++i) {
    std::vector<Edge> list;
    for (const Side& side : sides) {
      // `begin` stays empty for the side the direction leaves out.
      if (side.begin.empty()) continue;
      for (size_t k = side.begin[i]; k < side.begin[i + 1]; ++k) {
        auto it = edges.find(side.ids[k]);
        if (it != edges.end()) take_edge(from[i], it->second, list);
      }
    }
    out.lists.emplace(from[i], std::make_shared<const std::vector<Edge>>(std::move(list)));
  }
  read_far_nodes(graph, std::move(far_read), far_ids, out);
  return out;
}

graph::NodeCursor label_scan(const graph::Graph& graph, const std::optional<std::string>& label) {
  return label ? graph.nodes_with_label(*label) : graph.nodes();
}

DbResult<LinearBindings> LinearBindings::create(graph::Graph graph, const ast::Pattern& pattern,
                                                graph::NodeCursor starts, QueryContext* profile,
                                                PatternFilters filters) {
  const auto& elements = pattern.elements;
  // FIND's binder refused a shape no walk follows already; other callers
  // are refused here with the same message.
  if (auto refused = binder::check_pattern_shape(pattern)) return std::unexpected(std::move(*refused));
  LinearBindings out(std::move(graph));
  // Steps over relationship and node pairs: (a)-[r]->(b)-[s]->(c) gives the hops {1, 2} and {3,
  // 4}.
  for (size_t i = 1; i + 1 < elements.size(); i += 2) {
    const auto* rel = std::get_if<RelationshipPattern>(&elements[i]);
    Hop hop{i, i + 1};
    if (const auto& q = rel->quantifier) {
      hop.quantified = true;
      hop.min = q->min;
      hop.max = *q->max;
    }
    out.hops_.push_back(hop);
  }
  // Read ahead unless the plain plan is asked for (its reads go node by node).
  if (profile != nullptr && !profile->force_naive_plan)
    while (out.leading_plain_ < out.hops_.size() && !out.hops_[out.leading_plain_].quantified) ++out.leading_plain_;
  out.elements_ = elements;
  out.starts_ = std::move(starts);
  out.profile_ = profile;
  out.filters_ = std::move(filters);
  return out;
}

const NodePattern& LinearBindings::node_pattern(size_t i) const { return std::get<NodePattern>(elements_[i]); }
const RelationshipPattern& LinearBindings::rel_pattern(size_t i) const {
  return std::get<RelationshipPattern>(elements_[i]);
}

bool LinearBindings::element_admits(size_t i, const Node& node) const {
  // A node bound by id only had its label checked where it was produced.
  if (filters_ && (*filters_)[i].id_only) return (*filters_)[i].passes(node);
  return node_matches_pattern(node, node_pattern(i)) && (!filters_ || (*filters_)[i].passes(node));
}

// push and pop change both vectors together, so while a path is open nodes_ holds one entry more
// than edges_: the start node.
void LinearBindings::push(const Edge& edge, Node node) {
  edges_.push_back(edge);
  nodes_.push_back(std::move(node));
}

void LinearBindings::pop() {
  edges_.pop_back();
  nodes_.pop_back();
}

// Each turn of the loop advances the innermost open hop. If it finds a far node, the path is
// either complete and handed out, or the next hop is begun from that node. If it finds none, its
// run is dropped and the hop before it moves on to its next edge.
std::optional<DbResult<PathBinding>> LinearBindings::next() {
  auto fail = [this](DbError error) {
    done_ = true;
    return std::optional<DbResult<PathBinding>>(std::unexpected(std::move(error)));
  };
  while (!done_) {
    if (common::cancel_requested()) return fail(statement_cancelled());
    // A pattern of one node has no run to advance, so the start handed out by the last call is
    // cleared here to make room for the next one.
    if (start_emitted_) {
      start_emitted_ = false;
      nodes_.clear();
    }
    if (nodes_.empty() && leading_plain_ > 0) {
      if (batch_.empty()) {
        // An error met while drawing starts waits in starts_failed_ until the starts drawn before
        // it are used up, so their matches still come out first. A batch left empty without an
        // error means the starts are exhausted.
        if (starts_failed_) return fail(std::move(*starts_failed_));
        if (auto filled = fill_batch(); !filled) return fail(std::move(filled.error()));
        if (batch_.empty()) {
          if (starts_failed_) return fail(std::move(*starts_failed_));
          done_ = true;
          break;
        }
      }
      // Not tested against the first element here: fill_batch passed that test to batches_.take.
      nodes_.push_back(std::move(batch_.front()));
      batch_.pop_front();
      if (auto begun = begin_hop(0); !begun) return fail(std::move(begun.error()));
      continue;
    }
    if (nodes_.empty()) {
      auto start = starts_.next();
      if (!start) {
        done_ = true;
        break;
      }
      if (!*start) return fail(std::move(start->error()));
      if (!element_admits(0, **start)) continue;
      nodes_.push_back(std::move(**start));
      if (hops_.empty()) {
        start_emitted_ = true;
        return materialise();
      }
      if (auto begun = begin_hop(0); !begun) return fail(std::move(begun.error()));
      continue;
    }
    // nodes_ is not empty at this point, and a start with hops to follow has had begin_hop called
    // on it, so at least one run is open.
    const size_t h = runs_.size() - 1;
    auto extended = hops_[h].quantified ? advance_quantified(h) : advance_plain(h);
    if (!extended) return fail(std::move(extended.error()));
    if (*extended) {
      if (h + 1 == hops_.size()) return materialise();
      if (auto begun = begin_hop(h + 1); !begun) return fail(std::move(begun.error()));
      continue;
    }
    runs_.pop_back();
    // Only the start node is left when the first hop runs dry. Clearing it makes the next turn
    // take a new start.
    if (runs_.empty()) nodes_.clear();
  }
  return std::nullopt;
}

DbResult<void> LinearBindings::fill_batch() {
  batches_.take(starts_, [this](const Node& n) { return element_admits(0, n); }, batch_, starts_failed_);
  // What was read for the last batch is dropped, while refused_ is only resized and so carries
  // over, sparing later batches those reads. Runs point into ahead_, so it may be replaced only
  // while none is open; next() calls this with nodes_ empty, when that holds.
  ahead_.assign(leading_plain_, HopReads{});
  refused_.resize(leading_plain_);
  std::vector<Uuid> frontier;
  for (const Node& n : batch_) frontier.push_back(n.id);
  for (size_t h = 0; h < leading_plain_ && !frontier.empty(); ++h) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    const Hop& hop = hops_[h];
    const ElementFilter* edges = filters_ ? &(*filters_)[hop.rel] : nullptr;
    const ElementFilter* far_ids = filters_ ? &(*filters_)[hop.node] : nullptr;
    std::unordered_set<Uuid>& refused = refused_[h];
    auto read = read_hop(graph_, std::move(frontier), rel_pattern(hop.rel), edges, far_ids, &refused);
    if (!read) return std::unexpected(std::move(read.error()));
    ahead_[h] = std::move(*read);
    frontier.clear();
    // Only far nodes that pass their element go into the next frontier, so no edges are read for a
    // node no path can hold. The refused ones are kept per hop because each hop has its own node
    // pattern.
    for (auto it = ahead_[h].far.begin(); it != ahead_[h].far.end();) {
      if (element_admits(hop.node, it->second)) {
        frontier.push_back(it->first);
        ++it;
        continue;
      }
      // Never handed out: advance_plain finds it missing, as refused.
      if (refused.size() < kMaxRefused) refused.insert(it->first);
      it = ahead_[h].far.erase(it);
    }
  }
  return {};
}

DbResult<void> LinearBindings::begin_hop(size_t h) {
  const Hop& hop = hops_[h];
  HopRun run;
  // The hop starts at the last node of the path. The index is kept, not a reference, because
  // nodes_ grows and shrinks while the run is open.
  run.base = nodes_.size() - 1;
  if (h < ahead_.size()) {
    // A start found here had its edges read by fill_batch. Its one frame shares the list, since
    // other paths in the batch may reach the same node.
    if (auto it = ahead_[h].lists.find(nodes_.back().id); it != ahead_[h].lists.end()) {
      run.ahead = &ahead_[h];
      run.frames.push_back(Frame{it->second});
      runs_.push_back(std::move(run));
      return {};
    }
  }
  // The search's start state: expanded unless the quantifier allows no edge.
  if (hop.quantified) count([](PathProfile& p) { ++p.frontier_states_visited; });
  if (hop.max > 0) {
    const bool restricted = filters_ && (*filters_)[hop.rel].ids;
    auto edges = hop_edges(graph_, rel_pattern(hop.rel), filters_ ? &(*filters_)[hop.rel] : nullptr, nodes_.back().id);
    if (!edges) return std::unexpected(std::move(edges.error()));
    auto list = std::make_shared<const std::vector<Edge>>(std::move(*edges));
    // advance_quantified starts again from this node for each greater depth and asks run_edges for
    // the list, which then finds it here.
    if (hop.quantified && !restricted) run.lists.emplace(nodes_.back().id, list);
    run.frames.push_back(Frame{std::move(list)});
  }
  runs_.push_back(std::move(run));
  return {};
}

DbResult<LinearBindings::EdgeList> LinearBindings::run_edges(const Hop& hop, HopRun& run, const Uuid& node) {
  // The depth-limited searches pass through the same nodes again and again, so each node's list is
  // read once per run. The lists go when the run is dropped.
  if (auto it = run.lists.find(node); it != run.lists.end()) return it->second;
  auto edges = hop_edges(graph_, rel_pattern(hop.rel), filters_ ? &(*filters_)[hop.rel] : nullptr, node);
  if (!edges) return std::unexpected(std::move(edges.error()));
  auto list = std::make_shared<const std::vector<Edge>>(std::move(*edges));
  run.lists.emplace(node, list);
  return list;
}

// `visited` is set for a quantified hop and brings in the cycle test and the run's cache of nodes;
// it is null for a plain hop. Neither road tests the node against its element: the callers do that
// with element_admits.
std::optional<Node> LinearBindings::far_node(const Hop& hop, const Edge& edge, const Uuid& from, HopRun* visited,
                                             bool count_prunes, const HopReads* ahead) {
  const RelationshipPattern& rel = rel_pattern(hop.rel);
  if (rel.rel_type && *rel.rel_type != edge.edge_type) return std::nullopt;
  if (!operators::has_properties(edge.properties, rel.properties)) return std::nullopt;
  const Uuid far = far_end(rel.direction, edge, from);
  // A plain hop's far node is tested at once; the id alone may rule it out.
  if (visited == nullptr && filters_ && !(*filters_)[hop.node].admits_id(far)) return std::nullopt;
  if (visited != nullptr) {
    // Only nodes from this hop's start onwards count as a cycle. A node bound by an earlier hop
    // may come up again.
    const bool seen = std::any_of(nodes_.begin() + static_cast<std::ptrdiff_t>(visited->base), nodes_.end(),
                                  [&](const Node& n) { return n.id == far; });
    if (seen) {
      if (count_prunes) count([](PathProfile& p) { ++p.cycle_prunes; });
      return std::nullopt;
    }
  }
  if (visited != nullptr) {
    // A failed read leaves an empty entry, so that node is not asked for again during the run.
    auto [it, fresh] = visited->far_nodes.try_emplace(far);
    if (fresh) {
      auto node = graph_.node(far);
      if (node) it->second = std::move(*node);
    }
    return it->second;
  }
  if (ahead != nullptr) {
    auto it = ahead->far.find(far);
    if (it == ahead->far.end()) return std::nullopt;
    // Copied, not moved, because other paths of the batch may reach the same node.
    return it->second;
  }
  if (filters_ && (*filters_)[hop.node].id_only) return (*filters_)[hop.node].present(graph_, far);
  auto node = graph_.node(far);
  if (!node) return std::nullopt;
  return std::move(*node);
}

DbResult<bool> LinearBindings::advance_plain(size_t h) {
  HopRun& run = runs_[h];
  const Hop& hop = hops_[h];
  // The far node of the last match is still on the path. It comes off first, so that the next edge
  // extends from the hop's start.
  if (run.extended) {
    pop();
    run.extended = false;
  }
  Frame& frame = run.frames.front();
  const Uuid from = nodes_[run.base].id;
  while (frame.next < frame.edges->size()) {
    // The position moves on before the edge is tested, so a refused edge is not tried twice and
    // the next call resumes after a match.
    const Edge& edge = (*frame.edges)[frame.next++];
    auto far = far_node(hop, edge, from, nullptr, false, run.ahead);
    if (!far || !element_admits(hop.node, *far)) continue;
    push(edge, std::move(*far));
    // materialise needs these positions, because a quantified hop earlier in the pattern can add
    // several nodes and edges.
    run.edge_pos = edges_.size() - 1;
    run.node_pos = nodes_.size() - 1;
    run.extended = true;
    return true;
  }
  return false;
}

// One depth-limited search per target depth 1, 2, ..., max: the matches of
// depth d come in the order a breadth-first search would queue them. A state
// is counted, and its pruned edges too, in the one search whose target lies
// just below it, so the counters equal those of a single breadth-first pass.
DbResult<bool> LinearBindings::advance_quantified(size_t h) {
  HopRun& run = runs_[h];
  const Hop& hop = hops_[h];
  if (run.extended) {
    pop();
    run.extended = false;
  }
  while (true) {
    // No frame left means the search for this depth is over. With 1..5 over a chain a, b, c,
    // target 1 gives b and target 2 gives c; target 3 finds nothing beyond c, `reached` stays
    // false, and depths 4 and 5 are not tried.
    if (run.frames.empty()) {
      // A depth no path reached ends the search: nothing lies beyond it.
      if (run.target >= hop.max || !run.reached) return false;
      ++run.target;
      run.reached = false;
      auto edges = run_edges(hop, run, nodes_[run.base].id);
      if (!edges) return std::unexpected(std::move(edges.error()));
      run.frames.push_back(Frame{std::move(*edges)});
      continue;
    }
    Frame& frame = run.frames.back();
    const uint64_t depth = run.frames.size();  // edges after taking one from this frame
    if (frame.next == frame.edges->size()) {
      run.frames.pop_back();
      // Each frame but the first was opened together with a pushed edge and node, which go with
      // it. The first belongs to the hop's start, which stays.
      if (!run.frames.empty()) pop();
      continue;
    }
    const Edge& edge = (*frame.edges)[frame.next++];
    const bool deepest = depth == run.target;
    auto far = far_node(hop, edge, nodes_.back().id, &run, deepest);
    if (!far) continue;
    if (deepest) {
      count([depth](PathProfile& p) { p.max_depth_observed = std::max(p.max_depth_observed, depth); });
      // Set before the tests below: a path too short for min, or ending in a node the element
      // refuses, still shows that deeper paths may exist. With min 2, depth 1 hands out nothing
      // but lets the search go on.
      run.reached = true;
      if (depth < hop.min || !element_admits(hop.node, *far)) continue;
      push(edge, std::move(*far));
      run.node_pos = nodes_.size() - 1;
      run.extended = true;
      return true;
    }
    // The edges are fetched before push, which moves the node out of `far`. Nodes passed on the
    // way are not tested against the hop's node pattern; only the end of a match is.
    auto edges = run_edges(hop, run, far->id);
    if (!edges) return std::unexpected(std::move(edges.error()));
    push(edge, std::move(*far));
    if (depth + 1 == run.target) count([](PathProfile& p) { ++p.frontier_states_visited; });
    run.frames.push_back(Frame{std::move(*edges)});
  }
}

PathBinding LinearBindings::materialise() const {
  PathBinding out{nodes_, edges_, {}, {}};
  if (const auto& v = node_pattern(0).variable) out.bind_node(*v, 0);
  for (size_t h = 0; h < runs_.size(); ++h) {
    // A quantified relationship can stand for several edges, so its variable is not bound. Node
    // positions come from the runs: in (a)-[r]->(b) followed by a quantified hop of two edges to
    // (c), b is at 1 and c at 3.
    if (const auto& v = rel_pattern(hops_[h].rel).variable; v && !hops_[h].quantified) out.bind_edge(*v, runs_[h].edge_pos);
    if (const auto& v = node_pattern(hops_[h].node).variable) out.bind_node(*v, runs_[h].node_pos);
  }
  return out;
}

DbResult<std::vector<PathBinding>> collect_linear_bindings(const graph::Graph& graph, const ast::Pattern& pattern,
                                                           QueryContext* profile) {
  if (pattern.elements.empty()) return std::unexpected(exec_error("Linear pattern must alternate node and relationship elements"));
  const auto* first = std::get_if<NodePattern>(&pattern.elements[0]);
  // `first` is null when the pattern opens with something other than a node; create then gets an
  // empty cursor in place of a scan.
  auto bindings = LinearBindings::create(graph, pattern, first ? label_scan(graph, first->label) : graph::NodeCursor(),
                                         profile);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  std::vector<PathBinding> out;
  while (auto next = bindings->next()) {
    // The first error discards the bindings gathered so far, so the caller gets the full set or
    // none.
    if (!*next) return std::unexpected(std::move(next->error()));
    out.push_back(std::move(**next));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor
