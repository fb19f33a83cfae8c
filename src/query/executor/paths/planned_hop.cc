/*
 * Runs a single hop as its pattern plan directs, either as a stream of bindings or as a bare
 * count. A plan seeded at element 2, the far node, is read whole by far_end_hop; any other is
 * walked forward from the plan's start nodes by a TraverseStream. On the stream road, small
 * operators wrapped around the hop count its bindings and drop those whose far node fails its
 * filter. Both entry points add to the context's hop_bindings_pulled and report to the profiler
 * under the plan's expand node.
 */
#include "query/executor/paths/planned_hop.h"

#include "query/executor/operators/profiler.h"
#include "query/executor/operators/traverse.h"
#include "query/executor/paths/far_end_hop.h"
#include "query/executor/paths/pattern_plan.h"

namespace zudizid::query::zql::executor {

namespace {

using operators::Binding;

// Counts what the hop hands to the rest of the statement.
class CountedBindings final : public operators::BindingOperator {
 public:
  // Keeps a reference to the caller's counter, here a field of the query context, so the stream
  // must not be pulled after that context is gone.
  CountedBindings(operators::BindingStream input, uint64_t& pulled) : input_(std::move(input)), pulled_(pulled) {}
  std::optional<DbResult<Binding>> next() override {
    auto item = input_->next();
    // An error counts as an item too; only the end of the stream leaves the counter as it was.
    if (item) ++pulled_;
    return item;
  }
  // Far ends visited this way bypass next(), so they are counted here, each before it is handed
  // on.
  DbResult<bool> visit_far_ends(const operators::FarEndVisit& visit) override {
    return input_->visit_far_ends([&](const operators::FarEnd& end) {
      ++pulled_;
      visit(end);
    });
  }

 private:
  operators::BindingStream input_;
  uint64_t& pulled_;
};

// A node cursor as a start stream.
class CursorNodes final : public operators::NodeOperator {
 public:
  explicit CursorNodes(graph::NodeCursor nodes) : nodes_(std::move(nodes)) {}
  std::optional<DbResult<Node>> next() override { return nodes_.next(); }

 private:
  graph::NodeCursor nodes_;
};

// Drops the bindings whose far node its element's filter refuses.
class FarNodeFilter final : public operators::BindingOperator {
 public:
  FarNodeFilter(operators::BindingStream input, PatternFilters filters)
      : input_(std::move(input)), filters_(std::move(filters)) {}
  std::optional<DbResult<Binding>> next() override {
    while (auto item = input_->next()) {
      // An error is passed on before the filter could dereference it. A refused binding keeps the
      // loop pulling, so the end is reported only when the input itself ends.
      if (!*item || (*filters_)[2].passes((*item)->target)) return item;
    }
    return std::nullopt;
  }

 private:
  operators::BindingStream input_;
  PatternFilters filters_;
};

// Holds references into the pattern, which must outlive this struct.
struct HopElements {
  const ast::NodePattern& from;
  const ast::RelationshipPattern& rel;
  const ast::NodePattern& to;
};

// Needs at least three elements in the order node, relationship, node: the indexing is unchecked,
// and std::get throws on another alternative.
HopElements elements_of(const ast::Pattern& named) {
  return {std::get<ast::NodePattern>(named.elements[0]), std::get<ast::RelationshipPattern>(named.elements[1]),
          std::get<ast::NodePattern>(named.elements[2])};
}

// The hop forward from the plan's starts, reading of the far nodes and
// edges only what the plan says the statement looks at.
std::unique_ptr<operators::TraverseStream> forward_hop(const QueryContext& context, const HopElements& hop,
                                                       PatternPlan& plan) {
  // Moves the starts out of the plan, so a plan can feed one traversal only. Its filters stay in
  // place for the caller to read afterwards.
  auto traverse = std::make_unique<operators::TraverseStream>(
      context.graph, std::make_unique<CursorNodes>(std::move(plan.starts)), operators::direction_of(hop.rel.direction),
      hop.rel.rel_type, hop.to.label, hop.to.properties, hop.rel.properties);
  traverse->list_self_loops_twice();
  // The two settings exclude each other: a node bound by id has no property list to narrow. With
  // null filters neither is set.
  if (plan.filters && (*plan.filters)[2].id_only) traverse->bind_far_by_id();
  else if (plan.filters) traverse->read_far_properties((*plan.filters)[2].properties);
  if (plan.filters && (*plan.filters)[1].id_only) traverse->take_edges_from_entries();
  // This shared_ptr points at the id set but shares ownership of the whole filter vector, so the
  // set isn't copied and stays alive after the plan is destroyed.
  if (plan.filters && (*plan.filters)[2].ids)
    traverse->admit_far(std::shared_ptr<const IdSet>(plan.filters, &*(*plan.filters)[2].ids));
  return traverse;
}

const planner::PlanNode* hop_expand_of(const QueryContext& context) {
  return context.plan ? planner::expand_of(*context.plan->root, 0) : nullptr;
}

}  // namespace

DbResult<operators::BindingStream> planned_hop(QueryContext& context, const ast::Pattern& named,
                                               const ast::Query& query) {
  const HopElements hop = elements_of(named);
  auto plan = plan_pattern(context, named, query, nullptr);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const planner::PlanNode* expand = hop_expand_of(context);
  operators::BindingStream stream;
  // This branch dereferences the filters unconditionally, so a plan seeded at the far node must
  // carry them.
  if (plan->seed_element == 2) {
    operators::Profiler::Scope in(context.profiler, expand);
    auto found = far_end_hop(context.graph, hop.from, hop.rel, plan->seed_nodes, (*plan->filters)[0],
                             (*plan->filters)[1], FarEndRead::Bindings);
    if (!found) return std::unexpected(std::move(found.error()));
    // The bindings are already collected, so the row count is set by hand, and before the next
    // statement moves the list away.
    if (context.profiler) context.profiler->set_rows(expand, found->bindings.size());
    stream = std::make_unique<operators::ListOperator<Binding>>(std::move(found->bindings));
    return std::make_unique<CountedBindings>(std::move(stream), context.hop_bindings_pulled);
  }
  // Counting sits beneath the far-node filter: if the hop yields 5 bindings and the filter refuses
  // 2, the counter grows by 5 while the caller and the profiled stream see 3.
  stream = std::make_unique<CountedBindings>(forward_hop(context, hop, *plan), context.hop_bindings_pulled);
  if (plan->filters && !(*plan->filters)[2].empty())
    stream = std::make_unique<FarNodeFilter>(std::move(stream), std::move(plan->filters));
  return operators::profiled(std::move(stream), context.profiler, expand);
}

DbResult<uint64_t> planned_hop_count(QueryContext& context, const ast::Pattern& named, const ast::Query& query) {
  const HopElements hop = elements_of(named);
  auto plan = plan_pattern(context, named, query, nullptr);
  if (!plan) return std::unexpected(std::move(plan.error()));
  operators::Profiler::Scope in(context.profiler, hop_expand_of(context));
  DbResult<uint64_t> counted;
  if (plan->seed_element == 2) {
    auto found = far_end_hop(context.graph, hop.from, hop.rel, plan->seed_nodes, (*plan->filters)[0],
                             (*plan->filters)[1], FarEndRead::Count);
    if (!found) return std::unexpected(std::move(found.error()));
    counted = found->count;
  } else {
    counted = forward_hop(context, hop, *plan)->count_rest();
  }
  // No CountedBindings is involved here, so the total is added in one step, and only when the
  // count succeeded.
  if (counted) context.hop_bindings_pulled += *counted;
  return counted;
}

}  // namespace zudizid::query::zql::executor
