#include "query/executor/paths/pattern_join.h"

#include <chrono>
#include <memory>
#include <unordered_map>

#include "query/executor/paths/far_end_hop.h"
#include "query/executor/paths/traversal.h"
#include "query/planner/plan.h"

namespace zudizid::query::zql::executor {

namespace {

using Vars = std::vector<std::pair<std::string, size_t>>;

DbError too_many() {
  return DbError::query_execution(
      "Pattern join holds more than 1000000 bindings; share a variable between the patterns or narrow them");
}

bool binds(const Vars& vars, const std::string& name) {
  for (const auto& v : vars)
    if (v.first == name) return true;
  return false;
}

// What two sides share. Every binding of one pattern (and of a join of
// patterns) binds the same names, so the first binding of each side tells.
struct SharedNames {
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  bool clash = false;  // a name is a node on one side and an edge on the other
};

SharedNames shared_names(const PathBinding& a, const PathBinding& b) {
  SharedNames out;
  for (const auto& [name, pos] : a.node_vars) {
    if (binds(b.node_vars, name)) out.nodes.push_back(name);
    if (binds(b.edge_vars, name)) out.clash = true;
  }
  for (const auto& [name, pos] : a.edge_vars) {
    if (binds(b.edge_vars, name)) out.edges.push_back(name);
    if (binds(b.node_vars, name)) out.clash = true;
  }
  return out;
}

std::string join_key(const PathBinding& p, const SharedNames& shared) {
  std::string key;
  key.reserve(17 * (shared.nodes.size() + shared.edges.size()));
  auto add = [&key](const Uuid* id) {
    key.push_back(id != nullptr ? '+' : '-');
    if (id != nullptr) key.append(reinterpret_cast<const char*>(id->bytes().data()), id->bytes().size());
  };
  for (const auto& n : shared.nodes) {
    const Node* node = p.node_var(n);
    add(node != nullptr ? &node->id : nullptr);
  }
  for (const auto& e : shared.edges) {
    const Edge* edge = p.edge_var(e);
    add(edge != nullptr ? &edge->id : nullptr);
  }
  return key;
}

PathBinding merge(const PathBinding& a, const PathBinding& b) {
  PathBinding out = a;
  const size_t node_base = a.nodes.size();
  const size_t edge_base = a.edges.size();
  out.nodes.insert(out.nodes.end(), b.nodes.begin(), b.nodes.end());
  out.edges.insert(out.edges.end(), b.edges.begin(), b.edges.end());
  for (const auto& [name, pos] : b.node_vars)
    if (!binds(a.node_vars, name)) out.node_vars.emplace_back(name, node_base + pos);
  for (const auto& [name, pos] : b.edge_vars)
    if (!binds(a.edge_vars, name)) out.edge_vars.emplace_back(name, edge_base + pos);
  return out;
}

// One join step: the running list (left) against a pattern's matches
// (right), yielded left-major, each left binding's partners in right order
// (the nested loop's order). The side the plan says is hashed on its shared
// ids; the other probes it. Hashing the left collects each left binding's
// partners as the right side probes in order, then yields them left by left.
struct JoinStep {
  std::vector<PathBinding> left;
  std::vector<PathBinding> right;
  SharedNames shared;
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  // Built on the left: the partners of left[i] in right order.
  std::vector<std::vector<size_t>> partners;
  bool build_left = false;
  size_t l = 0;
  const std::vector<size_t>* bucket = nullptr;
  size_t r = 0;

  JoinStep(std::vector<PathBinding> running, std::vector<PathBinding> matches, bool hash_left)
      : left(std::move(running)), right(std::move(matches)), build_left(hash_left) {
    if (left.empty() || right.empty()) return;
    shared = shared_names(left.front(), right.front());
    if (shared.clash) return;
    const std::vector<PathBinding>& built = build_left ? left : right;
    for (size_t i = 0; i < built.size(); ++i) buckets[join_key(built[i], shared)].push_back(i);
    if (!build_left) return;
    partners.resize(left.size());
    for (size_t j = 0; j < right.size(); ++j) {
      auto it = buckets.find(join_key(right[j], shared));
      if (it == buckets.end()) continue;
      for (size_t i : it->second) partners[i].push_back(j);
    }
  }

  std::optional<PathBinding> next() {
    if (shared.clash || buckets.empty()) return std::nullopt;
    while (l < left.size()) {
      if (bucket == nullptr) {
        if (build_left) {
          bucket = &partners[l];
        } else {
          auto it = buckets.find(join_key(left[l], shared));
          if (it == buckets.end()) {
            ++l;
            continue;
          }
          bucket = &it->second;
        }
        r = 0;
      }
      if (r < bucket->size()) return merge(left[l], right[(*bucket)[r++]]);
      bucket = nullptr;
      ++l;
    }
    return std::nullopt;
  }
};

// The ids each node variable of the running list is bound to.
KnownIds bound_node_ids(const std::vector<PathBinding>& running) {
  KnownIds out;
  for (const auto& [name, pos] : running.front().node_vars) {
    IdSet& ids = out[name];
    for (const PathBinding& b : running)
      if (const Node* n = b.node_var(name)) ids.insert(n->id);
  }
  return out;
}

// With an empty running list: every node variable an earlier pattern names
// is bound to no node, so a pattern sharing one is read from no seed.
KnownIds unbound_node_ids(const std::vector<ast::Pattern>& patterns, size_t before) {
  KnownIds out;
  for (size_t k = 0; k < before; ++k)
    for (const auto& e : patterns[k].elements)
      if (const auto* n = std::get_if<ast::NodePattern>(&e); n != nullptr && n->variable) out[*n->variable];
  return out;
}

}  // namespace

DbResult<PathCursor> match_pattern(QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known, size_t index) {
  auto plan = plan_pattern(context, pattern, query, known, index);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const auto& elements = pattern.elements;
  // PROFILE: the pattern's matches are its EXPAND's rows.
  operators::Profiler* profiler = context.force_naive_plan ? nullptr : context.profiler;
  const planner::PlanNode* expand =
      profiler != nullptr && context.plan != nullptr ? planner::expand_of(*context.plan->root, index) : nullptr;
  if (plan->seed_element == 2 && elements.size() == 3) {
    operators::Profiler::Scope in(profiler, expand);
    // One plain hop seeded at its far end (a quantified hop keeps its seed
    // at the start): read from that end, in the forward order.
    const auto& from = std::get<ast::NodePattern>(elements[0]);
    const auto& rel = std::get<ast::RelationshipPattern>(elements[1]);
    const auto& to = std::get<ast::NodePattern>(elements[2]);
    auto found = far_end_hop(context.graph, from, rel, plan->seed_nodes, (*plan->filters)[0],
                             (*plan->filters)[1], FarEndRead::Bindings);
    if (!found) return std::unexpected(std::move(found.error()));
    std::vector<PathBinding> out;
    out.reserve(found->bindings.size());
    for (operators::Binding& b : found->bindings) {
      PathBinding p{{std::move(b.source), std::move(b.target)}, {std::move(*b.edge)}, {}, {}};
      if (from.variable) p.bind_node(*from.variable, 0);
      if (rel.variable) p.bind_edge(*rel.variable, 0);
      if (to.variable) p.bind_node(*to.variable, 1);
      out.push_back(std::move(p));
    }
    if (profiler) profiler->set_rows(expand, out.size());
    return PathCursor::of(std::move(out));
  }
  auto matches = LinearBindings::create(context.graph, pattern, std::move(plan->starts), &context,
                                        std::move(plan->filters));
  if (!matches) return std::unexpected(std::move(matches.error()));
  if (profiler == nullptr || expand == nullptr)
    return PathCursor([matches = std::move(*matches)]() mutable { return matches.next(); });
  return PathCursor([matches = std::move(*matches), profiler, expand]() mutable {
    operators::Profiler::Scope in(profiler, expand);
    auto next = matches.next();
    if (next && *next) profiler->add_rows(expand);
    return next;
  });
}

DbResult<std::vector<PathBinding>> collect_pattern_bindings(QueryContext& context, const ast::Pattern& pattern,
                                                            const ast::Query& query, const KnownIds* known,
                                                            size_t index) {
  if (pattern.elements.size() == 1 && !std::holds_alternative<ast::NodePattern>(pattern.elements[0]))
    return std::unexpected(DbError::query_execution("Pattern must start with node"));
  auto matches = match_pattern(context, pattern, query, known, index);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<PathBinding> out;
  while (auto next = matches->next()) {
    if (!*next) return std::unexpected(std::move(next->error()));
    if (out.size() == kMaxHeldPathRows) return std::unexpected(too_many());
    out.push_back(std::move(**next));
  }
  return out;
}

DbResult<PathCursor> join_patterns(QueryContext& context, const ast::Query& query) {
  if (query.from.patterns.empty()) return std::unexpected(DbError::query_execution("No patterns in FROM clause"));
  // The patterns the plan was made over (its seeds borrow from them), node
  // patterns folded in as the planner decided; the plain plan, or a run
  // without a plan, joins FROM's patterns as written.
  std::optional<planner::FoldedPatterns> own;
  if (context.force_naive_plan || context.plan == nullptr || context.plan->folded == nullptr)
    own.emplace(planner::FoldedPatterns{query.from.patterns,
                                        std::vector<std::optional<size_t>>(query.from.patterns.size())});
  const planner::FoldedPatterns& folded = own ? *own : *context.plan->folded;
  const auto& patterns = folded.patterns;
  // Which side each step hashes: the plan's choice (the plain plan hashes
  // the new pattern's side). The plan's HASH JOIN nodes, first step first.
  std::vector<bool> build_left(patterns.size(), false);
  std::vector<const planner::PlanNode*> join_nodes(patterns.size(), nullptr);
  std::vector<const planner::PlanNode*> steps;
  if (!context.force_naive_plan && context.plan != nullptr) {
    const planner::PlanNode* n = context.plan->find<planner::HashJoin>();
    for (; n != nullptr && n->as<planner::HashJoin>(); n = n->input.get()) steps.push_back(n);
    std::reverse(steps.begin(), steps.end());
    for (size_t k = 1, j = 0; k < patterns.size() && j < steps.size(); ++k)
      if (!folded.into[k]) {
        join_nodes[k] = steps[j++];
        build_left[k] = join_nodes[k]->as<planner::HashJoin>()->build_left;
      }
  }
  operators::Profiler* profiler = context.force_naive_plan ? nullptr : context.profiler;
  // PROFILE: a node pattern has no EXPAND that counts its matches; the
  // source the plan reads it by (its side of the join) is measured instead.
  auto node_source = [&](size_t k) -> const planner::PlanNode* {
    if (profiler == nullptr || context.plan == nullptr || patterns[k].elements.size() != 1) return nullptr;
    if (k == 0) return steps.empty() ? &context.plan->source() : steps[0]->input.get();
    return join_nodes[k] ? join_nodes[k]->as<planner::HashJoin>()->right.get() : nullptr;
  };
  auto collect = [&](size_t k, const KnownIds* known) {
    const planner::PlanNode* source = node_source(k);
    operators::Profiler::Scope in(profiler, source);
    auto out = collect_pattern_bindings(context, patterns[k], query, known, k);
    if (out && source != nullptr) profiler->set_rows(source, out->size());
    return out;
  };
  auto running = collect(0, nullptr);
  if (!running) return std::unexpected(std::move(running.error()));
  std::unique_ptr<JoinStep> step;
  size_t step_at = 0;  // the pattern whose step `step` is
  for (size_t k = 1; k < patterns.size(); ++k) {
    if (step) {
      // The previous step becomes the running list.
      std::vector<PathBinding> joined;
      operators::Profiler::Scope in(profiler, join_nodes[step_at]);
      while (auto b = step->next()) {
        if (joined.size() == kMaxHeldPathRows) return std::unexpected(too_many());
        joined.push_back(std::move(*b));
      }
      if (profiler) profiler->set_rows(join_nodes[step_at], joined.size());
      *running = std::move(joined);
      step.reset();
    }
    if (folded.into[k]) {
      // Tested where the earlier pattern bound it: each running binding's
      // one partner is its own node.
      const std::string& name = *std::get<ast::NodePattern>(patterns[k].elements[0]).variable;
      for (PathBinding& b : *running) b = merge(b, PathBinding{{*b.node_var(name)}, {}, {{name, 0}}, {}});
      continue;
    }
    // The running list's nodes narrow the pattern's shared variables. With
    // no running binding a shared node is none: the pattern is still
    // evaluated (its errors fail the query) but reads no node it could not
    // join; a pattern sharing nothing is read in full.
    const KnownIds known = context.force_naive_plan ? KnownIds{}
                           : running->empty()       ? unbound_node_ids(patterns, k)
                                                    : bound_node_ids(*running);
    auto matches = collect(k, known.empty() ? nullptr : &known);
    if (!matches) return std::unexpected(std::move(matches.error()));
    operators::Profiler::Scope in(profiler, join_nodes[k]);
    step = std::make_unique<JoinStep>(std::move(*running), std::move(*matches), build_left[k]);
    step_at = k;
  }
  if (!step) return PathCursor::of(std::move(*running));
  return PathCursor([step = std::move(step), profiler, node = join_nodes[step_at]]() mutable
                    -> std::optional<DbResult<PathBinding>> {
    operators::Profiler::Scope in(profiler, node);
    auto b = step->next();
    if (!b) return std::nullopt;
    if (profiler) profiler->add_rows(node);
    return DbResult<PathBinding>(std::move(*b));
  });
}

}  // namespace zudizid::query::zql::executor
