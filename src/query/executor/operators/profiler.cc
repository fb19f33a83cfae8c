#include "query/executor/operators/profiler.h"


namespace zudizid::query::zql::executor::operators {

void Profiler::charge(Clock::time_point now) {
  if (!open_.empty())
    entries_[open_.back()].ms += std::chrono::duration<double, std::milli>(now - last_).count();
  last_ = now;
}

void Profiler::enter(const planner::PlanNode* node) {
  charge(Clock::now());
  entries_.try_emplace(node);
  open_.push_back(node);
}

void Profiler::leave(const planner::PlanNode* node) {
  charge(Clock::now());
  // Scopes close in the reverse order of their opening.
  if (!open_.empty() && open_.back() == node) open_.pop_back();
}

void Profiler::add_rows(const planner::PlanNode* node, uint64_t n) {
  if (node == nullptr) return;
  Entry& e = entries_[node];
  e.rows += n;
  e.counted = true;
}

void Profiler::set_rows(const planner::PlanNode* node, uint64_t n) {
  if (node == nullptr) return;
  Entry& e = entries_[node];
  e.rows = n;
  e.counted = true;
}

std::vector<planner::OperatorProfile> Profiler::lines() const {
  // One line per drawn node, in the tree's order, holding the time of every
  // node that runs inside it and the rows of the topmost of them that
  // counted any (parents are visited first). A node that never ran (under
  // LIMIT 0 nothing below is pulled) keeps its line with no rows and no time.
  struct Line {
    planner::OperatorProfile profile;
    bool counted = false;
  };
  std::vector<const planner::PlanNode*> order;
  std::unordered_map<const planner::PlanNode*, Line> by_line;
  planner::visit_plan(root_, [&](const planner::PlanNode& node) {
    const planner::PlanNode& line = planner::line_of(node);
    auto [at, added] = by_line.try_emplace(&line, Line{{line.name(), 0, 0}});
    if (added) order.push_back(&line);
    auto it = entries_.find(&node);
    if (it == entries_.end()) return;
    at->second.profile.ms += it->second.ms;
    if (!at->second.counted && it->second.counted) {
      at->second.profile.rows = it->second.rows;
      at->second.counted = true;
    }
  });
  std::vector<planner::OperatorProfile> out;
  for (const planner::PlanNode* line : order) out.push_back(by_line.at(line).profile);
  return out;
}

}  // namespace zudizid::query::zql::executor::operators
