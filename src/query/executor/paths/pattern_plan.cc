#include "query/executor/paths/pattern_plan.h"

#include <algorithm>
#include <deque>

#include "common/cancel.h"
#include "graph/indexes.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/node_presence.h"
#include "query/executor/operators/traverse.h"
#include "query/executor/paths/traversal.h"
#include "query/executor/where/condition.h"
#include "query/executor/where/scopes.h"
#include "query/parser/expr_walk.h"
#include "query/planner/plan_stats.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::NodePattern;
using ast::RelationshipPattern;
using ast::node_at;

void sort_unique(std::vector<Uuid>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

using planner::SeedStats;

// The ids an index on (label, property) lists for `value`, its numeric twin
// included ("=" takes Int 7 and Float 7.0 as equal, a hash index does not).
std::optional<std::vector<Uuid>> index_equal_ids(const SeedStats& stats, const std::string& label,
                                                 const std::string& property, const PropertyValue& value) {
  const auto* listed = stats.equal_ids(label, property, value);
  if (listed == nullptr) return std::nullopt;
  std::vector<Uuid> ids = *listed;
  if (auto twin = value.numeric_twin()) {
    const auto* more = stats.equal_ids(label, property, *twin);
    if (more == nullptr) return std::nullopt;
    ids.insert(ids.end(), more->begin(), more->end());
  }
  sort_unique(ids);
  return ids;
}

// A Labels seed's ids: its indexed labels' through the index (a label
// whose index is gone meanwhile read whole), the others' all, ascending;
// none when the label map is not built.
std::optional<std::vector<Uuid>> carrying_label_ids(const graph::Graph& graph, const SeedStats& stats,
                                                    const planner::ElementSeed& seed) {
  if (!graph.labels_listed()) return std::nullopt;
  std::vector<Uuid> ids;
  for (const planner::LabelPart& part : seed.labels) {
    std::optional<std::vector<Uuid>> listed;
    if (part.indexed) listed = index_equal_ids(stats, part.label, seed.property, *seed.value);
    if (!listed) listed = graph.label_ids(std::string_view(part.label));
    ids.insert(ids.end(), listed->begin(), listed->end());
  }
  sort_unique(ids);
  return ids;
}

// An Index or Labels seed's ids (`node` the element it seeds); none for
// another kind, or when they cannot be listed.
std::optional<std::vector<Uuid>> equality_seed_ids(const graph::Graph& graph, const SeedStats& stats,
                                                   const NodePattern& node, const planner::ElementSeed& seed) {
  if (seed.kind == planner::SeedKind::Index) return index_equal_ids(stats, *node.label, seed.property, *seed.value);
  if (seed.kind == planner::SeedKind::Labels) return carrying_label_ids(graph, stats, seed);
  return std::nullopt;
}

// The ids the planner's seed lists for element `node`; none: a label scan.
std::optional<std::vector<Uuid>> seed_ids(const graph::Graph& graph, const SeedStats& stats, const NodePattern& node,
                                          const planner::PatternSeedPlan& plan, const KnownIds* known) {
  const planner::ElementSeed& seed = plan.seed;
  switch (seed.kind) {
    case planner::SeedKind::NodeId:
      return seed.id ? std::vector<Uuid>{*seed.id} : std::vector<Uuid>{};
    case planner::SeedKind::KnownIds: {
      // Planned over the earlier patterns' variables, which the running
      // bindings (or, when none ran, the empty sets) always carry; a
      // variable missing all the same is read by a scan, the join keeping
      // the answer.
      const auto* variable = plan.variables[plan.element] ? &*plan.variables[plan.element] : nullptr;
      const auto found = known != nullptr && variable != nullptr ? known->find(*variable) : KnownIds::const_iterator();
      if (known == nullptr || variable == nullptr || found == known->end()) break;
      const IdSet& set = found->second;
      std::vector<Uuid> ids(set.begin(), set.end());
      sort_unique(ids);
      return ids;
    }
    case planner::SeedKind::Index:
    case planner::SeedKind::Labels: return equality_seed_ids(graph, stats, node, seed);
    case planner::SeedKind::Scan: break;
  }
  return std::nullopt;
}

// The nodes of sorted `ids` that can be read, in that order, each keeping
// only `properties` (all when none). They are read a batch at a time, in one
// ordered pass each: one id first (a seek's single node), then more.
graph::NodeCursor read_ids(const graph::Graph& graph, std::vector<Uuid> ids,
                           std::optional<std::vector<std::string>> properties) {
  struct Reader {
    graph::Graph graph;
    std::vector<Uuid> ids;
    std::optional<std::vector<std::string>> properties;
    size_t read = 0;   // ids read so far
    size_t batch = 0;  // ids of the last batch
    std::vector<DbResult<Node>> nodes;
    size_t at = 0;  // the next of `nodes` to hand out

    std::optional<DbResult<Node>> operator()() {
      while (at == nodes.size()) {
        if (read == ids.size()) return std::nullopt;
        nodes.clear();
        at = 0;
        batch = batch == 0 ? 1 : std::min<size_t>(batch * 4, 256);
        const size_t n = std::min(batch, ids.size() - read);
        graph.visit_nodes_of(
            std::span<const Uuid>(ids).subspan(read, n),
            [this](const Uuid&, DbResult<Node>&& node) { nodes.push_back(std::move(node)); },
            properties ? &*properties : nullptr);
        read += n;
      }
      return std::move(nodes[at++]);
    }
  };
  return graph::NodeCursor(Reader{graph.clone(), std::move(ids), std::move(properties), 0, 0, {}, 0});
}

// The index seed's `ids` as nodes bound by id only: the seek listed
// current nodes of the label with the value. With `known`, each node also
// carries that property's value, which the seek gives exactly.
graph::NodeCursor ids_only(std::vector<Uuid> ids, std::optional<std::string> label,
                           std::optional<std::pair<std::string, PropertyValue>> known = std::nullopt) {
  return graph::NodeCursor([ids = std::move(ids), label = std::move(label), known = std::move(known),
                            i = size_t{0}]() mutable -> std::optional<DbResult<Node>> {
    if (i == ids.size()) return std::nullopt;
    Node node = operators::id_only_node(ids[i++], label);
    if (known) node.properties.emplace(known->first, known->second);
    return DbResult<Node>(std::move(node));
  });
}

// The seed's `ids` as nodes bound by id only, those `filter` finds
// present (a join's known ids: its label is still to be checked).
graph::NodeCursor present_ids(const graph::Graph& graph, std::vector<Uuid> ids, PatternFilters filters,
                              size_t element) {
  return graph::NodeCursor([graph = graph.clone(), ids = std::move(ids), filters = std::move(filters), element,
                            i = size_t{0}]() mutable -> std::optional<DbResult<Node>> {
    while (i < ids.size())
      if (auto node = (*filters)[element].present(graph, ids[i++])) return std::move(*node);
    return std::nullopt;
  });
}

// `base` without the nodes that cannot be the element. Nodes bound by id
// only have had their label and map checked where they were produced.
graph::NodeCursor filtered(graph::NodeCursor base, NodePattern node, PatternFilters filters, size_t element) {
  // Bound by id only with nothing left to test: every node passes as it
  // comes, without another cursor to pass through.
  if (filters && (*filters)[element].id_only && (*filters)[element].empty()) return base;
  return graph::NodeCursor([base = std::move(base), node = std::move(node), filters = std::move(filters),
                            element]() mutable -> std::optional<DbResult<Node>> {
    const bool id_only = filters && (*filters)[element].id_only;
    while (auto next = base.next()) {
      if (!*next) return next;
      if (!id_only && !node_matches_pattern(**next, node)) continue;
      if (filters && !(*filters)[element].passes(**next)) continue;
      return next;
    }
    return std::nullopt;
  });
}

// Whether the seed element of a lone one-hop pattern is bound by id with
// its seed's value: an index equality on a text gives the node's value of
// that property exactly (a text matches only itself), so a statement that
// reads nothing else of the node needs no record. No hop reaches the
// element, which keeps the value with every binding.
bool seed_value_suffices(const ast::Query& query, const ast::Pattern& pattern, const planner::PatternSeedPlan& chosen,
                         const std::optional<std::vector<std::string>>& properties) {
  if (chosen.seed.kind != planner::SeedKind::Index || chosen.seed.value == nullptr ||
      chosen.seed.value->kind() != PropertyValue::Kind::String)
    return false;
  if (query.from.patterns.size() != 1 || pattern.elements.size() != 3) return false;
  if (std::get<RelationshipPattern>(pattern.elements[1]).quantifier) return false;
  return properties && properties->size() == 1 && properties->front() == chosen.seed.property;
}

// Which elements are bound by id only (pattern_plan.h, Reads), from what
// the plan says the statement reads of them. True when the seed element
// is, carrying its seed's value (seed_value_suffices).
bool mark_id_only(const planner::PatternReads& reads, const ast::Query& query, const ast::Pattern& pattern,
                  const planner::PatternSeedPlan& chosen, std::vector<ElementFilter>& filters) {
  const size_t n = pattern.elements.size();
  for (size_t k = 1; k < n; k += 2)
    filters[k].id_only = reads[k].unreferenced && std::get<RelationshipPattern>(pattern.elements[k]).properties.empty();
  for (size_t k = 0; k < n; k += 2) {
    // The records a hop reads keep only what the statement reads of them.
    filters[k].properties = reads[k].properties;
    if (!reads[k].unreferenced) continue;
    const NodePattern& node = *node_at(pattern, k);
    // The seek on (label, property) satisfies a map of that one property.
    const bool by_index = k == chosen.element && chosen.seed.kind == planner::SeedKind::Index &&
                          node.properties.size() == 1 && node.properties.begin()->first == chosen.seed.property;
    bool id_only = false;
    if (k == 0)
      id_only = chosen.element == 0 ? by_index : n == 3 && node.properties.empty();
    else
      id_only = by_index || node.properties.empty();
    filters[k].id_only = id_only;
    filters[k].label = node.label;
  }
  ElementFilter& seed = filters[chosen.element];
  if (seed.id_only || !seed_value_suffices(query, pattern, chosen, seed.properties)) return false;
  seed.id_only = true;
  seed.label = node_at(pattern, chosen.element)->label;
  return true;
}

// The nodes of a scanned first element (its label's, every node's when it
// has none), read as the statement needs them: a node looked at for nothing
// but its id, or whose reads keep no property and that has no map, is bound
// by id as the label map lists it (the presence a hop checks); one whose
// reads keep some properties is read keeping just those, in id order (the
// scan's order); else the records are read whole. The label map not built:
// the records, whole.
graph::NodeCursor scan_for(const graph::Graph& graph, const NodePattern& node,
                           const std::shared_ptr<std::vector<ElementFilter>>& filters) {
  ElementFilter& filter = (*filters)[0];
  if (!graph.labels_listed() || !filter.properties) return label_scan(graph, node.label);
  std::vector<Uuid> ids = graph.label_ids(node.label ? std::optional<std::string_view>(*node.label) : std::nullopt);
  if (filter.id_only || (filter.properties->empty() && node.properties.empty())) {
    filter.id_only = true;
    filter.label = node.label;
    // Listed under the label just now: present with it, as node_present
    // would answer from the same map.
    return ids_only(std::move(ids), node.label);
  }
  return read_ids(graph, std::move(ids), filter.properties);
}

// The nodes a seed reads, counted and timed as the plan's source under
// PROFILE: its rows are the nodes it read, before the element's own tests
// (which the hops' rows show).
graph::NodeCursor profiled_cursor(graph::NodeCursor nodes, operators::Profiler* profiler,
                                  const planner::PlanNode* source) {
  if (profiler == nullptr || source == nullptr) return nodes;
  return graph::NodeCursor([nodes = std::move(nodes), profiler, source]() mutable -> std::optional<DbResult<Node>> {
    operators::Profiler::Scope in(profiler, source);
    auto next = nodes.next();
    if (next && *next) profiler->add_rows(source);
    return next;
  });
}

ast::Direction reversed(ast::Direction d) {
  switch (d) {
    case ast::Direction::Outgoing: return ast::Direction::Incoming;
    case ast::Direction::Incoming: return ast::Direction::Outgoing;
    case ast::Direction::Bidirectional: return ast::Direction::Bidirectional;
  }
  return d;
}

// The nodes one edge of `rel` leads from into `to`, walked backwards; the
// edges taken go into `edges`.
DbResult<IdSet> step_back(const graph::Graph& graph, const RelationshipPattern& rel, const IdSet& to, IdSet& edges_taken) {
  IdSet out;
  const ast::Direction back = reversed(rel.direction);
  for (const Uuid& id : to) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    // Only ends and types count here: without a map, no record is needed.
    auto edges = rel.properties.empty()
                     ? DbResult<std::vector<Edge>>(
                           operators::entry_edges(graph, operators::direction_of(back), id, rel.rel_type))
                     : edges_in_direction(graph, back, id);
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const Edge& e : *edges) {
      if (rel.rel_type && *rel.rel_type != e.edge_type) continue;
      if (!operators::has_properties(e.properties, rel.properties)) continue;
      out.insert(e.source == id ? e.target : e.source);
      edges_taken.insert(e.id);
    }
  }
  return out;
}

}  // namespace

std::optional<Node> ElementFilter::present(const graph::Graph& graph, const Uuid& id) const {
  if (!operators::node_present(graph, id, label)) return std::nullopt;
  return operators::id_only_node(id, label);
}

bool ElementFilter::passes(const Node& node) const {
  if (!admits_id(node.id)) return false;
  for (const Expr* c : conjuncts) {
    auto cmp = planner::pattern_comparison(*c);
    MaybeValue value = node_field(node, cmp->property->property);
    if (!value) return false;
    const bool holds = cmp->literal_left ? compare_with_operator(*cmp->literal, *value, cmp->op)
                                         : compare_with_operator(*value, *cmp->literal, cmp->op);
    if (!holds) return false;
  }
  return true;
}

DbResult<PatternPlan> plan_pattern(const QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known, size_t index) {
  const graph::Graph& graph = context.graph;
  const auto& elements = pattern.elements;
  PatternPlan plan;
  const NodePattern* first = node_at(pattern, 0);
  if (first == nullptr) return plan;
  if (context.force_naive_plan) {
    plan.starts = filtered(label_scan(graph, first->label), *first, nullptr, 0);
    return plan;
  }
  // The seed and the reads the plan chose before the statement read
  // anything; nothing is ranked or analysed here. A join's later pattern
  // was ranked against the earlier ones' estimated rows; a KnownIds seed
  // then reads the ids those patterns bound as they ran (`known`): the
  // adaptive input of a planned choice, not a second choice. A pattern
  // without a planned seed and reads (no plan runs one so) is read as the
  // plain plan reads it.
  const planner::PlanNode* expand = context.plan ? planner::expand_of(*context.plan->root, index) : nullptr;
  const planner::PatternSeedPlan* planned = context.plan ? context.plan->seed_of(index) : nullptr;
  const planner::PatternReads* reads = context.plan ? context.plan->reads_of(index) : nullptr;
  // PROFILE: a seed past the first node reads its nodes and walks back here.
  const planner::PlanNode* back_node = expand != nullptr ? expand->input.get() : nullptr;
  if (back_node != nullptr && !(back_node->as<planner::Expand>() && back_node->as<planner::Expand>()->back))
    back_node = nullptr;
  const planner::PlanNode* source_node = expand;
  while (source_node != nullptr && !source_node->is_source()) source_node = source_node->input.get();
  operators::Profiler* profiler = context.profiler;
  if (planned == nullptr || !planned->plannable || reads == nullptr || reads->size() != elements.size() ||
      context.plan_stats == nullptr) {
    plan.starts = filtered(profiled_cursor(label_scan(graph, first->label), profiler, source_node), *first, nullptr, 0);
    return plan;
  }
  const planner::PatternSeedPlan& chosen = *planned;
  const SeedStats& stats = *context.plan_stats;
  auto filters = std::make_shared<std::vector<ElementFilter>>(elements.size());
  for (size_t k = 0; k < elements.size(); k += 2) (*filters)[k].conjuncts = chosen.conjuncts[k];
  const bool seed_with_value = mark_id_only(*reads, query, pattern, chosen, *filters);
  const size_t best = chosen.element;
  plan.seed_element = best;
  plan.seed = chosen.seed.kind;
  auto ids = seed_ids(graph, stats, *node_at(pattern, best), chosen, known);
  auto read = [&](std::vector<Uuid> listed, const NodePattern& node) {
    if (!(*filters)[best].id_only) return read_ids(graph, std::move(listed), (*filters)[best].properties);
    if (chosen.seed.kind == planner::SeedKind::Index) {
      if (!seed_with_value) return ids_only(std::move(listed), node.label);
      return ids_only(std::move(listed), node.label, std::pair{chosen.seed.property, chosen.seed.value->clone()});
    }
    return present_ids(graph, std::move(listed), filters, best);
  };

  if (best == 0) {
    // The far end's own equality seed, as the planner found it, admits only
    // the ids it lists (a far end read by id alone is not filtered so).
    if (chosen.far_seed && !(*filters)[2].id_only)
      if (auto listed = equality_seed_ids(graph, stats, *node_at(pattern, 2), *chosen.far_seed))
        (*filters)[2].ids.emplace(listed->begin(), listed->end());
    graph::NodeCursor base = ids ? read(std::move(*ids), *first) : scan_for(graph, *first, filters);
    plan.starts = filtered(profiled_cursor(std::move(base), profiler, source_node), *first, filters, 0);
    plan.filters = std::move(filters);
    return plan;
  }

  // Seed at `best`: its nodes, then back along the hops to the first element.
  const NodePattern& seeded = *node_at(pattern, best);
  graph::NodeCursor base = ids ? read(std::move(*ids), seeded) : label_scan(graph, seeded.label);
  IdSet reached;
  {
    operators::Profiler::Scope in(profiler, source_node);
    auto nodes = filtered(std::move(base), seeded, filters, best);
    while (auto next = nodes.next()) {
      if (!*next) return std::unexpected(std::move(next->error()));
      reached.insert((*next)->id);
      plan.seed_nodes.push_back(std::move(**next));
    }
    if (profiler) profiler->set_rows(source_node, plan.seed_nodes.size());
  }
  // One hop seeded at its far end is read from there (far_end_hop.h): no
  // walk back, no start stream.
  if (elements.size() == 3) {
    plan.filters = std::move(filters);
    return plan;
  }
  operators::Profiler::Scope walking(profiler, back_node);
  for (size_t k = best; k > 0; k -= 2) {
    ElementFilter& f = (*filters)[k];
    if (f.ids)
      std::erase_if(reached, [&f](const Uuid& id) { return !f.ids->contains(id); });
    f.ids = std::move(reached);
    IdSet& edges = (*filters)[k - 1].ids.emplace();
    auto back = step_back(graph, std::get<RelationshipPattern>(elements[k - 1]), *f.ids, edges);
    if (!back) return std::unexpected(std::move(back.error()));
    reached = std::move(*back);
  }
  std::vector<Uuid> starts(reached.begin(), reached.end());
  sort_unique(starts);
  if (profiler) profiler->set_rows(back_node, starts.size());
  plan.starts = filtered(read_ids(graph, std::move(starts), (*filters)[0].properties), *first, filters, 0);
  plan.filters = std::move(filters);
  return plan;
}

}  // namespace zudizid::query::zql::executor
