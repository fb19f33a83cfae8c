/*
 * Turns a finished plan and its query into the text a user reads. explain_text draws the box, has
 * render_plan_node write the tree, then adds notes for the community functions the projections
 * call; the result of profile_lines is appended after that text. render_plan_node follows input
 * links from the last operator to the source in a loop and recurses only at a join, where the plan
 * has two sides. Rows and costs are read from the nodes as the planner left them.
 */
#include "query/planner/explain.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "query/parser/expr_walk.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::planner {

namespace {

// Takes a string rather than a char because a box-drawing glyph is several bytes long in UTF-8; n
// counts copies, not bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

bool drawn(const PlanNode& node) { return node.drawn(); }

std::string label_text(const std::optional<std::string>& label) {
  return label ? *label : std::string(kAllNodesLabel);
}

// What follows "→ {NAME}: " on an operator's line.
std::string detail(const PlanNode& node) {
  if (const auto* s = node.as<LabelScan>()) return label_text(s->label);
  if (const auto* s = node.as<IndexSeek>()) return s->index_name;
  if (const auto* s = node.as<IdSeek>()) {
    // The bound variable is tested first: a seek over ids bound on the left has no id of its own
    // and would otherwise read as "(no such id)".
    if (s->bound) return fmt::format("the ids of {} bound on the left", *s->bound);
    return s->id ? s->id->to_string() : std::string("(no such id)");
  }
  if (const auto* s = node.as<LabelCount>()) return label_text(s->label);
  if (const auto* s = node.as<AlgorithmCall>()) {
    std::string out;
    for (const auto& f : s->functions) out += (out.empty() ? "" : ", ") + f;
    return out;
  }
  if (node.as<Aggregate>()) return "groups";
  if (const auto* s = node.as<Project>()) {
    std::string out;
    for (const auto& c : s->columns) out += (out.empty() ? "" : ", ") + c;
    return out.empty() ? std::string("rows") : out;
  }
  if (const auto* s = node.as<PathPipeline>()) return s->stages;
  if (node.as<Distinct>()) return "rows";
  if (node.as<Sort>()) return "ORDER BY";
  if (const auto* s = node.as<TopK>()) return fmt::format("{} after {} by ORDER BY", s->limit, s->offset);
  if (const auto* s = node.as<Limit>()) return fmt::format("{} after {}", s->limit, s->offset);
  if (const auto* s = node.as<HashJoin>()) {
    std::string on;
    for (const auto& name : s->on) on += (on.empty() ? "" : ", ") + name;
    // Without a shared name the two sides combine in full, hence "every pair"; a shared b with the
    // right side hashed reads "on b, build right".
    return fmt::format("{}, build {}", on.empty() ? std::string("every pair") : "on " + on,
                       s->build_left ? "left" : "right");
  }
  // Reached by kinds without a branch above, such as Filter and Expand, whose lines
  // render_plan_node words from their own fields.
  return {};
}

const char* const kBorder = "\u2500";

}  // namespace

std::string render_plan_node(const PlanNode& root, size_t depth) {
  std::string out;
  const PlanNode* node = &root;
  while (node) {
    // The line's operator is the drawn node; the nodes above it down to
    // here run inside it, the topmost giving what it produces.
    const PlanNode* top = node;
    std::vector<const PlanNode*> fused;
    // Passes over nodes that get no line, remembering the fused ones. A node without an input ends
    // the walk even if it is not drawn, so node is not null below.
    for (; !drawn(*node) && node->input; node = node->input.get())
      if (node->fused) fused.push_back(node);
    std::string what = detail(*node);
    // The fused nodes were collected from the top down and are read back in reverse, so the step
    // nearest the source is named first.
    for (auto it = fused.rbegin(); it != fused.rend(); ++it) {
      const std::string d = detail(**it);
      what += fmt::format(", {}{}{}", (*it)->name(), d.empty() ? "" : " ", d);
    }
    const std::string prefix = repeat("\u2502 ", depth);
    if (const auto* f = node->as<Filter>()) {
      out += fmt::format("{}\u2192 FILTER: {} | selectivity={:.2f} | rows=~{} | cost={:.2f}", prefix, f->condition,
                         f->selectivity, top->rows, top->cost);
    } else if (const auto* x = node->as<Expand>()) {
      out += fmt::format("{}\u2192 EXPAND: {} ({}) | rows=~{} | cost={:.2f}", prefix, x->what, x->detail, top->rows,
                         top->cost);
    } else {
      out += fmt::format("{}\u2192 {}: {} | rows=~{} | cost={:.2f}", prefix, node->name(), what, top->rows, top->cost);
    }
    if (const auto* join = node->as<HashJoin>()) {
      // Both sides one level deeper: the earlier patterns, then the new one.
      if (node->input) out += "\n" + render_plan_node(*node->input, depth + 1);
      if (join->right) out += "\n" + render_plan_node(*join->right, depth + 1);
      // The recursive calls have already written everything below the join; going on to
      // node->input would print the left side a second time.
      break;
    }
    node = node->input.get();
    if (node) out += "\n";
    ++depth;
  }
  return out;
}

std::string explain_text(const PlanNode& root, const ast::Query& query) {
  // The totals are the top line's: what the whole plan produces.
  const PlanNode* top = &root;
  const std::string border = repeat(kBorder, 41);
  std::string out;
  out += "\u250c" + border + "\u2510\n";
  // One leading space, 20 characters of title and 20 spaces fill the 41 columns of the border.
  out += "\u2502 Query Execution Plan" + std::string(20, ' ') + "\u2502\n";
  out += "\u251c" + border + "\u2524\n";
  out += render_plan_node(root, 0) + "\n";
  out += "\u251c" + border + "\u2524\n";
  out += fmt::format("\u2502 Total Cost: {:.2f}{}\u2502\n", top->cost, std::string(24, ' '));
  out += fmt::format("\u2502 Estimated Rows: ~{}{}\u2502\n", top->rows, std::string(21, ' '));
  // 1000 cost units count as one millisecond: a cost of 10.10 gives 0.0101, printed as 0.01ms.
  out += fmt::format("\u2502 Estimated Time: {:.2f}ms{}\u2502\n", top->cost / 1000.0, std::string(17, ' '));
  out += "\u2514" + border + "\u2518";

  // This loop and the two after it look for one function each and stop at the first projection
  // that calls it, so a note appears once however often the function is used. Projections that are
  // not expressions are passed over.
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (ep && ast::expr_calls_any_function(ep->expr, std::array{functions::algorithm_name(functions::Algorithm::Community)})) {
      out +=
          "\nCost note: community() requires global community partition computation (LIMIT applies after "
          "aggregation).";
      break;
    }
  }
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (ep && ast::expr_calls_any_function(ep->expr, std::array{functions::algorithm_name(functions::Algorithm::CommunityFast)})) {
      out += "\nCost note: community_fast() uses approximate local partitioning for lower latency.";
      break;
    }
  }
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (ep && ast::expr_calls_any_function(ep->expr, std::array{functions::algorithm_name(functions::Algorithm::Leiden)})) {
      out +=
          "\nCost note: leiden() runs Leiden CPM community detection. Guarantees well-connected communities unlike "
          "Louvain. Uses a separate cache from community() \u2014 both can coexist in the same query. Default "
          "gamma=0.1; use LeidenCommunity::with_gamma() for custom resolution.";
      break;
    }
  }
  return out;
}

// Each line begins with its break because the plan text it follows ends without one. With no
// operators, only the edge record line is left.
std::string profile_lines(const std::vector<OperatorProfile>& ops, uint64_t edge_records_read) {
  std::string out;
  for (const OperatorProfile& op : ops)
    out += fmt::format("\nProfile: {} | rows={} | time={:.3f}ms", op.name, op.rows, op.ms);
  out += fmt::format("\nProfile: edge records read={}", edge_records_read);
  return out;
}

}  // namespace zudizid::query::planner
