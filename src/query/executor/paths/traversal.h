// Linear path traversal: the matches of one linear pattern
// (node, relationship, node, ..., node), yielded one at a time.
//
//   auto paths = LinearBindings::create(graph, pattern, starts, &profile);
//   if (!paths) return std::unexpected(paths.error());
//   while (auto next = paths->next()) {
//     if (!*next) return std::unexpected(next->error());   // ends the stream
//     use(**next);                                          // a PathBinding
//   }
//
// Order of the matches: start nodes in the order `starts` yields them; a
// plain hop (no quantifier) in edge order; a quantified hop {min, max} in
// breadth-first order (all matches of depth 1 before those of depth 2, each
// depth in the order its paths were reached, then edge order), as if every
// hop were computed in full for the whole frontier before the next.
//
// Rules of a hop: the relationship's type and property map filter edges
// (for plain and quantified hops alike); the far node must satisfy the next
// node pattern (only the last node of a quantified match is tested); a far
// node that cannot be read skips the edge. Within one quantified hop a path
// never visits a node twice, its start included. A variable bound twice is
// rebound to the later position.
//
// Reads: a pattern that begins with plain hops has them read for a batch
// of starts at once (read_hop), so that a node the batch reaches several
// times (many starts sharing a far end) has its edges and record read
// once; the batch
// doubles from 16 starts up to 256, so a LIMIT reads at most about twice
// what it uses. Later hops, and every hop under
// QueryContext::force_naive_plan (or without a context), read node by node.
//
// Memory: apart from that batch, nothing is materialised ahead of the consumer. The path being
// extended is one stack shared by every match that extends it; a quantified
// hop runs a depth-limited search per depth (which gives the breadth-first
// order) and so holds at most `max` edge lists. Stopping early (LIMIT) stops
// the reads.
//
// Refusals (DbError::QueryExecution), all checked by create() before any
// read: "Linear pattern must alternate node and relationship elements",
// "Pattern must start with node", "Expected relationship in linear pattern",
// "Expected node after relationship", and for a quantifier "Unbounded
// quantified traversals are not supported in Path Queries F1; provide an
// upper bound", "Zero-hop quantifiers ({0} or {0,n}) are not supported in
// Path Queries F1; min must be >= 1", "Quantifier {n,m} has its lower bound
// above its upper bound; min must be <= max", "Relationship variables on quantified
// hops are not supported in Path Queries F1".
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.h"
#include "query/executor/paths/path_binding.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/executor/query_context.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// Label first, then every pattern property present with an equal value. A
// node without properties matches only a pattern without any.
bool node_matches_pattern(const Node& node, const ast::NodePattern& pattern);

// The edges at `node` in `direction` (outgoing then incoming for
// Bidirectional, so a self-loop comes twice).
DbResult<std::vector<Edge>> edges_in_direction(const graph::Graph& graph, ast::Direction direction, const Uuid& node);

// edges_in_direction keeping only the edges of `admitted` (the others are
// never read), in the same order.
DbResult<std::vector<Edge>> admitted_edges(const graph::Graph& graph, ast::Direction direction, const Uuid& node,
                                           const IdSet& admitted);

// The edges hop `rel` follows from `node` as edges_in_direction lists
// them, only the ids `hop` admits (when it lists some), taken from the
// adjacency entries (operators::entry_edges) when `hop` is id_only.
DbResult<std::vector<Edge>> hop_edges(const graph::Graph& graph, const ast::RelationshipPattern& rel,
                                      const ElementFilter* hop, const Uuid& node);

// One plain hop read for many nodes at once: every node's edges in the
// hop's direction (the lists from memory, only the ids `hop` admits when it
// lists some), those the hop's type and map take, and the far nodes
// `far_ids` admits; each edge and each far node read once, in id order,
// however many of the nodes reach it. Each list keeps edges_in_direction's
// order; an edge or a far node without a readable record is left out, as a
// point read that fails. A hop whose filter is id_only takes its edges from
// the adjacency entries; a far element bound by id only
// (ElementFilter::id_only) is checked for presence instead of read. Far
// ids in `skip` are not read at all (left out as an unreadable one is).
struct HopReads {
  std::unordered_map<Uuid, std::shared_ptr<const std::vector<Edge>>> lists;
  std::unordered_map<Uuid, Node> far;
};
DbResult<HopReads> read_hop(const graph::Graph& graph, std::vector<Uuid> from, const ast::RelationshipPattern& rel,
                            const ElementFilter* hop, const ElementFilter* far_ids,
                            const std::unordered_set<Uuid>* skip = nullptr);

// Start nodes taken in batches for read_hop: 16 first, doubling up to
// `cap`, so a consumer that stops early (LIMIT) reads about twice what it
// uses. A failure of the start stream ends its batch and is kept in
// `failed` for the caller to give after that batch.
class StartBatches {
 public:
  explicit StartBatches(size_t cap) : cap_(cap) {}
  template <class Admit>
  void take(graph::NodeCursor& starts, Admit&& admit, std::deque<Node>& batch, std::optional<DbError>& failed) {
    while (batch.size() < size_) {
      auto start = starts.next();
      if (!start) break;
      if (!*start) {
        failed = std::move(start->error());
        break;
      }
      if (admit(**start)) batch.push_back(std::move(**start));
    }
    size_ = std::min(size_ * 2, cap_);
  }

 private:
  size_t cap_;
  size_t size_ = 16;
};

// Every current node with `label` (all nodes without one), in id order:
// the start candidates when no index narrows them.
graph::NodeCursor label_scan(const graph::Graph& graph, const std::optional<std::string>& label);

class LinearBindings {
 public:
  // `starts`: candidate start nodes (each is still tested against the first
  // node pattern). `profile` may be null; quantified hops add to its path
  // counters when it has them (profiling on). `filters` (may be null): what
  // each node element must also satisfy (pattern_plan.h); a plain hop skips
  // an edge whose far id its element does not admit before reading the node.
  static DbResult<LinearBindings> create(graph::Graph graph, const ast::Pattern& pattern, graph::NodeCursor starts,
                                         QueryContext* profile, PatternFilters filters = nullptr);


  // The next match, an error (after which the stream ends) or nothing.
  std::optional<DbResult<PathBinding>> next();

 private:
  using EdgeList = std::shared_ptr<const std::vector<Edge>>;
  struct Frame {
    EdgeList edges;
    size_t next = 0;
  };
  struct Hop {
    size_t rel;   // element index of the relationship
    size_t node;  // element index of the node pattern after it
    bool quantified = false;
    uint64_t min = 1;
    uint64_t max = 1;
  };
  // The running state of one hop from one path (its start node at `base`).
  struct HopRun {
    size_t base = 0;
    bool extended = false;  // the last advance pushed a match
    uint64_t target = 1;    // quantified: depth of this iteration
    bool reached = false;   // quantified: some node reached at `target`
    std::vector<Frame> frames;
    size_t edge_pos = 0, node_pos = 0;
    // Quantified: each search depth walks the shallower ones again; their
    // edge lists and far nodes are read once per run and kept here.
    std::unordered_map<Uuid, EdgeList> lists;
    std::unordered_map<Uuid, std::optional<Node>> far_nodes;
    // Plain: the edges and far nodes come from the batch read ahead.
    const HopReads* ahead = nullptr;
  };

  explicit LinearBindings(graph::Graph graph) : graph_(std::move(graph)) {}
  const ast::NodePattern& node_pattern(size_t i) const;
  const ast::RelationshipPattern& rel_pattern(size_t i) const;

  DbResult<void> begin_hop(size_t h);
  // The next admitted starts, and the leading plain hops read for all of
  // them at once (read_hop); a failure of the start stream is kept for
  // after them.
  DbResult<void> fill_batch();
  // Undoes the hop's last extension, then extends to its next match; false
  // when it has none.
  DbResult<bool> advance_plain(size_t h);
  DbResult<bool> advance_quantified(size_t h);
  // The far node of `edge` from `from` when the edge passes the hop's type
  // and property tests and the node can be read.
  std::optional<Node> far_node(const Hop& hop, const Edge& edge, const Uuid& from, HopRun* visited,
                               bool count_prunes, const HopReads* ahead = nullptr);
  // The edges of `node` a quantified hop follows, read once per run.
  DbResult<EdgeList> run_edges(const Hop& hop, HopRun& run, const Uuid& node);
  // The node pattern of element `i` and its pushed filter.
  bool element_admits(size_t i, const Node& node) const;
  void push(const Edge& edge, Node node);
  void pop();
  PathBinding materialise() const;
  // Runs `update` on the query's path counters when profiling is on.
  template <class F>
  void count(F&& update) {
    if (profile_ == nullptr) return;
    std::lock_guard lock(profile_->path_profile_mu);
    if (profile_->path_profile) update(*profile_->path_profile);
  }

  graph::Graph graph_;
  std::vector<ast::PatternElement> elements_;
  graph::NodeCursor starts_;
  QueryContext* profile_ = nullptr;
  PatternFilters filters_;
  std::vector<Hop> hops_;
  std::vector<HopRun> runs_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  bool start_emitted_ = false;  // a pattern without hops emitted nodes_[0]
  // Starts are taken in batches when the pattern begins with a plain
  // hop; `ahead_[h]` holds leading plain hop h read for the batch.
  size_t leading_plain_ = 0;
  StartBatches batches_{256};
  std::deque<Node> batch_;
  std::vector<HopReads> ahead_;
  // Per leading plain hop, the far ids whose node its element refused (or
  // that could not be read) in an earlier batch: whether a node passes
  // depends on the node alone, and the statement reads one view, so later
  // batches skip them instead of reading the same records again. Bounded
  // by kMaxRefused ids per hop.
  static constexpr size_t kMaxRefused = size_t{1} << 18;
  std::vector<std::unordered_set<Uuid>> refused_;
  std::optional<DbError> starts_failed_;
  bool done_ = false;
};

// Every match of a linear pattern, starting from a label scan.
DbResult<std::vector<PathBinding>> collect_linear_bindings(const graph::Graph& graph, const ast::Pattern& pattern,
                                                           QueryContext* profile);

}  // namespace zudizid::query::zql::executor
