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
  if (node != nullptr) entries_[node].rows += n;
}

void Profiler::set_rows(const planner::PlanNode* node, uint64_t n) {
  if (node != nullptr) entries_[node].rows = n;
}

std::vector<planner::OperatorProfile> Profiler::lines() const {
  std::vector<planner::OperatorProfile> out;
  planner::visit_plan(root_, [&](const planner::PlanNode& node) {
    auto it = entries_.find(&node);
    if (it != entries_.end()) out.push_back({node.name(), it->second.rows, it->second.ms});
  });
  return out;
}

}  // namespace zudizid::query::zql::executor::operators
