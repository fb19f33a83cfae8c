/*
 * Builds the plan of a FIND with several patterns as a chain of hash joins. pattern_join_plan
 * first folds lone node patterns into the pattern that binds their variable. plan_steps then takes
 * the rest in written order: it estimates a pattern, joins it to the plan so far on the names they
 * share, and passes the new row estimate on to size the variables already bound. Folding has to
 * come first, and its result has to live as long as the plan, because the seeds point into the
 * folded patterns.
 */
#include "query/planner/join_plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/planner/pattern_seed.h"
#include "query/planner/planner.h"

namespace zudizid::query::planner {

namespace {

using ast::NodePattern;
using ast::RelationshipPattern;

struct Names {
  std::vector<std::string> nodes, edges;
};

void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Nodes and edges are kept apart, each name once and in order of first use. The variable of a
// quantified relationship is left out, so it never becomes a join key.
Names names_of(const ast::Pattern& pattern) {
  Names out;
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&e); n != nullptr && n->variable) add_name(out.nodes, *n->variable);
    if (const auto* r = std::get_if<RelationshipPattern>(&e); r != nullptr && r->variable && !r->quantifier)
      add_name(out.edges, *r->variable);
  }
  return out;
}

double fan_out(const PlannerStats& stats) {
  const auto edges = stats.total_edges();
  const uint64_t nodes = stats.total_nodes();
  // Without an edge count, or with no nodes to divide by, a hop is taken to leave the row count
  // unchanged.
  if (!edges || nodes == 0) return 1.0;
  return static_cast<double>(*edges) / static_cast<double>(nodes);
}

struct Estimated {
  std::unique_ptr<PlanNode> plan;
  double rows = 0;
};

// The pattern's plan and estimated bindings, `known` sizing the variables
// earlier patterns bind.
Estimated estimate_pattern(const ast::Pattern& pattern, const ast::Expr* where, const PlannerStats& stats,
                           const KnownSizes& known, size_t index) {
  Estimated out;
  const PatternSeedPlan seed = plan_pattern_seed(pattern, where, stats, known.empty() ? nullptr : &known);
  out.rows = pattern_rows(pattern, seed, stats);
  out.plan = pattern_seed_plan(pattern, seed, stats, out.rows, index);
  // No plan comes back when the pattern does not start with a node; a scan of all nodes stands in,
  // so callers can use plan without a null check.
  if (!out.plan)
    out.plan = make_plan_node(LabelScan{std::nullopt, std::nullopt, {}}, nullptr, stats.total_nodes(),
                              static_cast<double>(stats.total_nodes()));
  return out;
}

}  // namespace

double pattern_rows(const ast::Pattern& pattern, const PatternSeedPlan& seed, const PlannerStats& stats) {
  const size_t element = seed.plannable ? seed.element : 0;
  const NodePattern* seeded = ast::node_at(pattern, element);
  const SeedKind kind = seed.plannable ? seed.seed.kind : SeedKind::Scan;
  double rows = 0;
  if (kind == SeedKind::NodeId || kind == SeedKind::Index || kind == SeedKind::Labels) {
    rows = static_cast<double>(seed.seed.rows);
  } else if (seeded != nullptr) {
    // Known ids or a scan, then the element's equalities tested on each.
    std::optional<uint64_t> count = seeded->label ? stats.label_count(*seeded->label) : stats.total_nodes();
    rows = static_cast<double>(kind == SeedKind::KnownIds ? seed.seed.rows : count.value_or(0));
    size_t equalities = seeded->properties.size();
    if (seed.plannable)
      for (const ast::Expr* c : seed.conjuncts[element])
        if (auto cmp = pattern_comparison(*c); cmp && cmp->op == ast::BinaryOperator::Eq) ++equalities;
    // 1000 nodes with two equalities are taken as 1000 * 0.1 * 0.1 = 10 rows; map entries and
    // pushed WHERE equalities count alike.
    rows *= std::pow(0.1, static_cast<double>(equalities));
  }
  const double per_hop = fan_out(stats);
  for (const auto& e : pattern.elements) {
    const auto* rel = std::get_if<RelationshipPattern>(&e);
    if (rel == nullptr) continue;
    const double both = rel->direction == ast::Direction::Bidirectional ? 2.0 : 1.0;
    const uint64_t times = rel->quantifier && rel->quantifier->max ? *rel->quantifier->max : 1;
    // With 3 edges per node, a quantifier {1,2} multiplies by 3 * 3 = 9 in one direction and by 6
    // * 6 = 36 in both. One without an upper bound counts as a single hop.
    rows *= std::pow(per_hop * both, static_cast<double>(times));
  }
  return rows;
}

namespace {

// Where pattern `k`'s one node variable is bound: the one other pattern
// naming it, at one node element, or none.
std::optional<std::pair<size_t, size_t>> binding_element(const std::vector<ast::Pattern>& patterns, size_t k,
                                                         const std::string& variable) {
  std::optional<std::pair<size_t, size_t>> found;
  for (size_t j = 0; j < patterns.size(); ++j) {
    if (j == k) continue;
    const auto& elements = patterns[j].elements;
    for (size_t e = 0; e < elements.size(); ++e) {
      const auto* n = std::get_if<NodePattern>(&elements[e]);
      const auto* r = std::get_if<RelationshipPattern>(&elements[e]);
      const bool names = (n != nullptr && n->variable == variable) || (r != nullptr && r->variable == variable);
      if (!names) continue;
      // Gives up on a second mention, on a relationship holding the name and on a pattern after k.
      // As just one other pattern may name the variable, a pattern that is folded into is never
      // itself folded away.
      if (found || n == nullptr || j > k) return std::nullopt;
      found.emplace(j, e);
    }
  }
  return found;
}

// `into` takes `node`'s label and map; false (nothing changed) when they
// disagree.
bool merge_node(NodePattern& into, const NodePattern& node) {
  // Conflicts are all looked for before the first write. (b:Package) folds into a plain (b), which
  // takes the label; into (b:Person) it is refused, and the pattern stays a join step of its own.
  if (node.label && into.label && *node.label != *into.label) return false;
  for (const auto& [name, value] : node.properties) {
    auto it = into.properties.find(name);
    if (it != into.properties.end() && !PropertyValue::same_value(it->second, value)) return false;
  }
  if (node.label) into.label = node.label;
  for (const auto& [name, value] : node.properties) into.properties.try_emplace(name, value);
  return true;
}

// "(v:L {p, q})": the folded node pattern as EXPAND names it.
std::string folded_text(const NodePattern& node) {
  std::string props;
  for (const auto& [name, _] : node.properties) props += (props.empty() ? "" : ", ") + name;
  return fmt::format("({}{}{}{})", node.variable.value_or(""), node.label ? ":" : "", node.label.value_or(""),
                     props.empty() ? "" : " {" + props + "}");
}

// The EXPAND line of a pattern plan names the nodes folded into it.
void note_folds(PlanNode& plan, const std::vector<const NodePattern*>& folds) {
  auto* expand = std::get_if<Expand>(&plan.op);
  if (expand == nullptr || folds.empty()) return;
  for (const NodePattern* node : folds)
    expand->detail += fmt::format(", {} tested as {}", node->variable.value_or(""), folded_text(*node));
}

std::unique_ptr<PlanNode> plan_steps(const ast::Query& query, const FoldedPatterns& folded, const PlannerStats& stats) {
  if (query.from.patterns.empty()) return nullptr;
  const auto& patterns = folded.patterns;
  std::vector<std::vector<const NodePattern*>> folds(patterns.size());
  // Gathered up front, because later patterns fold into earlier ones, whose lines are worded
  // before the loop below reaches the later ones.
  for (size_t k = 0; k < patterns.size(); ++k)
    if (folded.into[k]) folds[*folded.into[k]].push_back(&std::get<NodePattern>(patterns[k].elements[0]));
  const ast::Expr* where = query.filter ? &query.filter->condition : nullptr;
  Estimated left = estimate_pattern(patterns[0], where, stats, {}, 0);
  note_folds(*left.plan, folds[0]);
  Names bound = names_of(patterns[0]);
  for (size_t k = 1; k < patterns.size(); ++k) {
    if (folded.into[k]) continue;
    KnownSizes known;
    const uint64_t left_rows = static_cast<uint64_t>(std::llround(left.rows));
    // Each bound node variable is sized by all the rows so far, whichever pattern bound it: after
    // 50 estimated rows, a and b both count as 50 ids.
    for (const auto& name : bound.nodes) known.emplace(name, left_rows);
    Estimated right = estimate_pattern(patterns[k], where, stats, known, k);
    note_folds(*right.plan, folds[k]);
    const Names names = names_of(patterns[k]);
    HashJoin join;
    for (const auto& n : names.nodes)
      if (std::find(bound.nodes.begin(), bound.nodes.end(), n) != bound.nodes.end()) join.on.push_back(n);
    for (const auto& e : names.edges)
      if (std::find(bound.edges.begin(), bound.edges.end(), e) != bound.edges.end()) join.on.push_back(e);
    // Left 50 and right 2000 rows sharing b hash the left side and give 50 rows; with no shared
    // name the estimate is 50 * 2000 = 100000.
    join.build_left = left.rows < right.rows;
    const double rows = join.on.empty() ? left.rows * right.rows : std::min(left.rows, right.rows);
    // Each side's rows are added once to the cost of producing them. The sum is taken here, before
    // both plans are moved into the join.
    const double cost = left.plan->cost + right.plan->cost + left.rows + right.rows;
    join.right = std::shared_ptr<const PlanNode>(std::move(right.plan));
    left.plan = make_plan_node(std::move(join), std::move(left.plan), static_cast<uint64_t>(std::llround(rows)), cost);
    left.rows = rows;
    for (const auto& n : names.nodes) add_name(bound.nodes, n);
    for (const auto& e : names.edges) add_name(bound.edges, e);
  }
  // The explicit move is needed: a member of a local object is not moved implicitly on return, and
  // a unique_ptr cannot be copied.
  return std::move(left.plan);
}

}  // namespace

bool FoldedPatterns::any() const {
  for (const auto& i : into)
    if (i) return true;
  return false;
}

// Works on a copy in which every pattern keeps its position, so an index means the same in the
// query, in patterns and in into. The first pattern has no earlier one to fold into and is
// skipped. A folded pattern keeps its slot and is marked in into, which tells plan_steps to pass
// over it.
FoldedPatterns fold_node_patterns(const ast::Query& query) {
  const auto& patterns = query.from.patterns;
  FoldedPatterns out{patterns, std::vector<std::optional<size_t>>(patterns.size())};
  for (size_t k = 1; k < patterns.size(); ++k) {
    if (patterns[k].elements.size() != 1) continue;
    const auto* node = std::get_if<NodePattern>(&patterns[k].elements[0]);
    if (node == nullptr || !node->variable) continue;
    const auto at = binding_element(patterns, k, *node->variable);
    if (!at) continue;
    if (merge_node(std::get<NodePattern>(out.patterns[at->first].elements[at->second]), *node)) out.into[k] = at->first;
  }
  return out;
}

Plan pattern_join_plan(const ast::Query& query, const PlannerStats& stats) {
  Plan plan;
  // Placed on the heap before planning, since the seeds hold pointers to property values inside
  // these patterns; handing the shared pointer to the plan keeps those addresses valid.
  auto folded = std::make_shared<const FoldedPatterns>(fold_node_patterns(query));
  plan.root = plan_steps(query, *folded, stats);
  plan.folded = std::move(folded);
  plan.collect_seeds();
  return plan;
}

}  // namespace zudizid::query::planner
