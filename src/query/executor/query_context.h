// QueryContext: what one statement's executors share. Built once per
// statement after it is parsed, dropped when the statement ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/thread_annotations.h"
#include "graph/graph.h"
#include "query/executor/operators/profiler.h"
#include "query/planner/plan.h"
#include "query/planner/plan_stats.h"
#include "storage/property_value.h"

namespace zudizid::query::zql::executor {

struct QueryContext;

// The counters of one path query, filled by the pattern executor.
struct PathProfile {
  uint64_t bindings_examined = 0;
  uint64_t bindings_emitted = 0;
  uint64_t frontier_states_visited = 0;
  uint64_t cycle_prunes = 0;
  uint64_t max_depth_observed = 0;

  // The counters as an Object of five Int entries in the order above.
  PropertyValue to_value() const;

  // Takes the counters out of the context's slot (leaving it empty) as
  // to_value(), or none when no path query ran: PROFILE's path metrics.
  static std::optional<PropertyValue> metrics(QueryContext& context);
};

struct QueryContext {
  explicit QueryContext(graph::Graph g) : graph(std::move(g)) {}

  graph::Graph graph;

  // Set by a path query; PROFILE takes it out. Held only for a reset or a
  // single store, never across a graph call.
  std::mutex path_profile_mu;
  std::optional<PathProfile> path_profile GUARDED_BY(path_profile_mu);

  // Bindings a planned hop (FIND's single-hop road, the match part of
  // UPDATE and DELETE through one) pulled from its traversal, over the
  // statement (read by tests: LIMIT stops the pull, a far-end seed pulls
  // only what can match).
  uint64_t hop_bindings_pulled = 0;

  // Plans every FIND the plain way: each pattern seeded at its first node by
  // a label scan, every WHERE conjunct applied after the rows are built, no
  // index. The answers must not change; tests compare both ways.
  bool force_naive_plan = false;

  // Set by a caller that reads the rows of a plain FIND itself (the Python
  // result classes): a result that can be held by column is then returned
  // as QueryResult::by_column, without a Row each. EXPORT and PROFILE, which
  // read the rows here, never get one.
  bool rows_by_column = false;

  // The plan that runs now, made before it reads anything (set by PlanInUse
  // for the run of a FIND, or of the match part of UPDATE and DELETE
  // through a hop; null outside it). The executors run its choices: the
  // node road its operators, the pattern road each pattern's seed
  // (planner::Expand::seed), its reads and the HASH JOIN sides.
  const planner::Plan* plan = nullptr;
  // The statistics the plan was made from; they keep the id lists of the
  // index equalities counted, so a seed reads them without a second lookup.
  const planner::SeedStats* plan_stats = nullptr;
  // Under PROFILE, the measure of `plan`'s operators; else null.
  operators::Profiler* profiler = nullptr;

  // Test seam: called by UPDATE and DELETE before they write their n-th
  // target (n from 0); an error fails the statement there, as any write
  // failure would. Empty outside tests.
  std::function<DbResult<void>(uint64_t n)> before_target_write;

  // Test seam: called as a plan starts to run (PlanInUse), once the
  // statement is planned and before it reads anything. Empty outside tests.
  std::function<void()> before_plan_runs;
};

// The run of a statement's plan: sets QueryContext::plan, plan_stats and
// profiler (null: unmeasured) for its lifetime and then gives back what
// they held, so a FIND run inside another one's run finds the context as
// it left it. The plan and the statistics must outlive it.
class PlanInUse {
 public:
  PlanInUse(QueryContext& context, const planner::Plan& plan, const planner::SeedStats& stats,
            operators::Profiler* profiler);
  ~PlanInUse();
  PlanInUse(const PlanInUse&) = delete;
  PlanInUse& operator=(const PlanInUse&) = delete;

 private:
  QueryContext& context_;
  const planner::Plan* outer_plan_;
  const planner::SeedStats* outer_stats_;
  operators::Profiler* outer_profiler_;
};

}  // namespace zudizid::query::zql::executor
