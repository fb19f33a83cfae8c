/*
 * Supports the logical plan of a FIND: it classifies and splits WHERE expressions, and walks the
 * operator tree to find sources, drawn lines and pattern seeds. The tree questions rest on one
 * preorder walk, parents first, so a search that keeps its first hit gets the topmost node. Chain
 * walks follow `input` alone and so stay out of a join's right side, while the preorder walk
 * enters both sides. The seeds are copied out of the finished tree, so they must be collected
 * again if its expands change.
 */
#include "query/planner/plan.h"

#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::planner {

namespace {

// Merges the lambdas' call operators into one overload set for std::visit. An Operator alternative
// that no lambda accepts fails to compile, so a new operator must be named below.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// The operator is returned as written, not mirrored: 3 < v.age gives Lt with literal_left true,
// and the caller has to turn it round. The result points into `e`, which must outlive it.
std::optional<PatternComparison> pattern_comparison(const ast::Expr& e) {
  const auto* b = e.get_if<ast::Expr::BinaryOp>();
  if (b == nullptr) return std::nullopt;
  switch (b->op) {
    case ast::BinaryOperator::Eq:
    case ast::BinaryOperator::NotEq:
    case ast::BinaryOperator::Lt:
    case ast::BinaryOperator::LtEq:
    case ast::BinaryOperator::Gt:
    case ast::BinaryOperator::GtEq: break;
    default: return std::nullopt;
  }
  if (const auto* p = b->left->get_if<ast::Expr::Property>())
    if (const auto* lit = b->right->get_if<ast::Expr::Literal>()) return PatternComparison{p, &lit->value, b->op, false};
  if (const auto* p = b->right->get_if<ast::Expr::Property>())
    if (const auto* lit = b->left->get_if<ast::Expr::Literal>()) return PatternComparison{p, &lit->value, b->op, true};
  return std::nullopt;
}

bool is_id_property(const std::string& property) { return property.empty() || property == "id"; }

// A conjunct goes whole to one part, even if the algorithm call sits deep inside it. For n.age = 3
// AND degree(n) > 2 AND n.name = 'x', plain becomes n.age = 3 AND n.name = 'x', and algorithms
// becomes degree(n) > 2.
WhereParts split_where(const ast::Expr* where) {
  using ast::Expr;
  WhereParts out;
  if (where == nullptr) return out;
  auto uses_algorithm = [](const Expr& e) {
    return ast::walk_expr(e, [](const Expr& x) {
      return functions::is_algorithm_call(x) ? ast::Walk::Stop : ast::Walk::Descend;
    });
  };
  std::optional<Expr> plain, algorithms;
  for (const Expr* c : ast::and_conjuncts(*where)) {
    std::optional<Expr>& part = uses_algorithm(*c) ? algorithms : plain;
    part = part ? Expr::binary(std::move(*part), ast::BinaryOperator::And, *c) : *c;
  }
  if (!algorithms) {
    out.plain = std::make_shared<const Expr>(*where);
    return out;
  }
  // Plain stays null when every conjunct calls an algorithm.
  if (plain) out.plain = std::make_shared<const Expr>(std::move(*plain));
  out.algorithms = std::make_shared<const Expr>(std::move(*algorithms));
  return out;
}

std::string_view PlanNode::name() const {
  return std::visit(Overload{
                        [](const LabelScan&) { return std::string_view("LABEL SCAN"); },
                        [](const IndexSeek&) { return std::string_view("INDEX SEEK"); },
                        [](const IdSeek&) { return std::string_view("ID SEEK"); },
                        [](const LabelCount&) { return std::string_view("LABEL COUNT"); },
                        [](const Filter&) { return std::string_view("FILTER"); },
                        [](const AlgorithmCall&) { return std::string_view("ALGORITHM CALL"); },
                        [](const Aggregate&) { return std::string_view("AGGREGATE"); },
                        [](const Distinct&) { return std::string_view("DISTINCT"); },
                        [](const Sort&) { return std::string_view("SORT"); },
                        [](const TopK&) { return std::string_view("TOP-K"); },
                        [](const Limit&) { return std::string_view("LIMIT"); },
                        [](const Project&) { return std::string_view("PROJECT"); },
                        [](const Expand&) { return std::string_view("EXPAND"); },
                        [](const HashJoin&) { return std::string_view("HASH JOIN"); },
                        [](const PathPipeline&) { return std::string_view("PATH PIPELINE"); },
                    },
                    op);
}

bool PlanNode::drawn() const {
  if (fused) return false;
  if (const auto* f = as<Filter>()) return !f->on_read;
  if (const auto* p = as<Project>()) return !p->on_read;
  return true;
}

bool PlanNode::is_source() const {
  return as<LabelScan>() || as<IndexSeek>() || as<IdSeek>() || as<LabelCount>();
}

// With an on-read Project over an on-read Filter over a LabelScan, both upper nodes resolve to the
// scan. The walk also ends at a node without input, drawn or not.
const PlanNode& line_of(const PlanNode& node) {
  const PlanNode* n = &node;
  while (!n->drawn() && n->input) n = n->input.get();
  return *n;
}

void visit_plan(const PlanNode& root, const std::function<void(const PlanNode&)>& visit) {
  visit(root);
  if (root.input) visit_plan(*root.input, visit);
  if (const auto* join = root.as<HashJoin>(); join && join->right) visit_plan(*join->right, visit);
}

const PlanNode* expand_of(const PlanNode& root, size_t pattern) {
  const PlanNode* found = nullptr;
  visit_plan(root, [&](const PlanNode& n) {
    const auto* x = n.as<Expand>();
    // The visit cannot be cut short, so `found` guards the first match against later ones.
    if (!found && x && !x->back && x->pattern == pattern) found = &n;
  });
  return found;
}

std::unique_ptr<PlanNode> make_plan_node(Operator op, std::unique_ptr<PlanNode>&& input, uint64_t rows, double cost) {
  auto node = std::make_unique<PlanNode>();
  node->op = std::move(op);
  node->input = std::move(input);
  node->rows = rows;
  node->cost = cost;
  return node;
}

void Plan::collect_seeds() {
  seeds.clear();
  if (!root) return;
  visit_plan(*root, [&](const PlanNode& n) {
    const auto* x = n.as<Expand>();
    if (!x || x->back || !x->seed) return;
    // Patterns without a seeded expand keep a null slot: seeds for patterns 0 and 2 alone give
    // three entries, the middle one null.
    if (seeds.size() <= x->pattern) seeds.resize(x->pattern + 1);
    if (!seeds[x->pattern]) seeds[x->pattern] = x->seed;
  });
}

// Needs a non-null root, which is not checked here.
const PlanNode& Plan::source() const {
  const PlanNode* node = root.get();
  while (node->input) node = node->input.get();
  return *node;
}

}  // namespace zudizid::query::planner
