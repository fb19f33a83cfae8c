#include "query/executor/operators/profiler.h"

#include <algorithm>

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
  // One line per drawn node that ran, holding the time of every node that
  // runs inside it and the rows of the topmost of them that counted any
  // (parents are visited first).
  struct Line {
    const planner::PlanNode* node;
    planner::OperatorProfile profile;
    bool counted = false;
  };
  std::vector<Line> out;
  planner::visit_plan(root_, [&](const planner::PlanNode& node) {
    const planner::PlanNode& line = planner::line_of(node);
    auto it = entries_.find(&node);
    if (it == entries_.end()) return;
    auto at = std::find_if(out.begin(), out.end(), [&](const Line& l) { return l.node == &line; });
    if (at == out.end()) at = out.insert(out.end(), Line{&line, {line.name(), 0, 0}});
    at->profile.ms += it->second.ms;
    if (!at->counted && it->second.counted) {
      at->profile.rows = it->second.rows;
      at->counted = true;
    }
  });
  // In the tree's order of the drawn nodes.
  std::vector<planner::OperatorProfile> ordered;
  planner::visit_plan(root_, [&](const planner::PlanNode& node) {
    for (const Line& l : out)
      if (l.node == &node) ordered.push_back(l.profile);
  });
  return ordered;
}

}  // namespace zudizid::query::zql::executor::operators
