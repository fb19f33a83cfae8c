// PROFILE's measure of a plan as it runs: for each operator, the rows it
// produced and the time spent in it alone.
//
//   Profiler profiler(*plan.root);
//   {
//     Profiler::Scope in(&profiler, node);   // time from here is node's
//     ... pull from the inputs (their scopes take their own time) ...
//     profiler.add_rows(node, n);
//   }
//   profiler.lines();   // one per operator that ran, in the tree's order
//
// Own time: the clock is read at every scope's entry and exit, and the
// time since the last reading goes to the innermost open scope. So an
// operator's time never holds its inputs' (their scopes nest inside it),
// every time is non-negative, and the times add up to at most the time the
// outermost scopes were open. A scope of a null profiler or node does
// nothing: executors pass null when PROFILE is off, and then pay nothing
// per row (Profiled is inserted only under PROFILE).
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "query/executor/operators/operator.h"
#include "query/planner/plan.h"

namespace zudizid::query::zql::executor::operators {

class Profiler {
 public:
  explicit Profiler(const planner::PlanNode& root) : root_(root) {}
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  const planner::PlanNode& root() const { return root_; }

  void enter(const planner::PlanNode* node);
  void leave(const planner::PlanNode* node);
  void add_rows(const planner::PlanNode* node, uint64_t n = 1);
  void set_rows(const planner::PlanNode* node, uint64_t n);

  // One per line EXPLAIN draws (planner::line_of: a node that runs inside
  // another is measured as part of it), in the tree's order (top first);
  // an operator that never ran shows no rows and no time.
  std::vector<planner::OperatorProfile> lines() const;

  class Scope {
   public:
    Scope(Profiler* profiler, const planner::PlanNode* node)
        : profiler_(profiler != nullptr && node != nullptr ? profiler : nullptr), node_(node) {
      if (profiler_) profiler_->enter(node_);
    }
    ~Scope() {
      if (profiler_) profiler_->leave(node_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Profiler* profiler_;
    const planner::PlanNode* node_;
  };

 private:
  struct Entry {
    uint64_t rows = 0;
    double ms = 0;
    bool counted = false;  // rows were added or set
  };
  using Clock = std::chrono::steady_clock;
  void charge(Clock::time_point now);

  const planner::PlanNode& root_;
  std::unordered_map<const planner::PlanNode*, Entry> entries_;
  std::vector<const planner::PlanNode*> open_;
  Clock::time_point last_{};
};

// A stream counted and timed as `node`: each item it yields is a row the
// operator produced.
template <class T>
class Profiled final : public Operator<T> {
 public:
  Profiled(std::unique_ptr<Operator<T>> input, Profiler& profiler, const planner::PlanNode* node)
      : input_(std::move(input)), profiler_(profiler), node_(node) {}
  std::optional<DbResult<T>> next() override {
    Profiler::Scope in(&profiler_, node_);
    auto item = input_->next();
    if (item && *item) profiler_.add_rows(node_);
    return item;
  }
  DbResult<bool> visit_far_ends(const FarEndVisit& visit) override {
    Profiler::Scope in(&profiler_, node_);
    uint64_t rows = 0;
    auto drained = input_->visit_far_ends([&](const FarEnd& end) {
      ++rows;
      visit(end);
    });
    profiler_.add_rows(node_, rows);
    return drained;
  }

 private:
  std::unique_ptr<Operator<T>> input_;
  Profiler& profiler_;
  const planner::PlanNode* node_;
};

// `stream` counted and timed as `node` when both a profiler and the node
// are given; else `stream` unchanged.
template <class T>
std::unique_ptr<Operator<T>> profiled(std::unique_ptr<Operator<T>> stream, Profiler* profiler,
                                      const planner::PlanNode* node) {
  if (profiler == nullptr || node == nullptr) return stream;
  return std::make_unique<Profiled<T>>(std::move(stream), *profiler, node);
}

}  // namespace zudizid::query::zql::executor::operators
