/*
 * Hands a statement's path counters over as a property object and swaps the running plan in and
 * out of the shared context. PlanInUse saves the three outer pointers in the same step that
 * installs its own, and its destructor writes them back, so nested runs must end in the reverse
 * order of their start.
 */
#include "query/executor/query_context.h"

#include <utility>

namespace zudizid::query::zql::executor {

PropertyValue PathProfile::to_value() const {
  auto entry = [](const char* name, uint64_t v) {
    return std::pair<std::string, PropertyValue>(name, PropertyValue::integer(static_cast<int64_t>(v)));
  };
  PropertyObject o;
  o.push_back(entry("bindings_examined", bindings_examined));
  o.push_back(entry("bindings_emitted", bindings_emitted));
  o.push_back(entry("frontier_states_visited", frontier_states_visited));
  o.push_back(entry("cycle_prunes", cycle_prunes));
  o.push_back(entry("max_depth_observed", max_depth_observed));
  return PropertyValue::object(std::move(o));
}

std::optional<PropertyValue> PathProfile::metrics(QueryContext& context) {
  std::optional<PathProfile> taken;
  {
    // The lock covers only the swap; the conversion then works on the local copy. A second call
    // finds the slot empty and returns none.
    std::lock_guard lock(context.path_profile_mu);
    taken = std::exchange(context.path_profile, std::nullopt);
  }
  if (!taken) return std::nullopt;
  return taken->to_value();
}

PlanInUse::PlanInUse(QueryContext& context, const planner::Plan& plan, const planner::SeedStats& stats,
                     operators::Profiler* profiler)
    : context_(context),
      outer_plan_(std::exchange(context.plan, &plan)),
      outer_stats_(std::exchange(context.plan_stats, &stats)),
      outer_profiler_(std::exchange(context.profiler, profiler)) {
  if (context.before_plan_runs) context.before_plan_runs();
}

PlanInUse::~PlanInUse() {
  context_.plan = outer_plan_;
  context_.plan_stats = outer_stats_;
  context_.profiler = outer_profiler_;
}

}  // namespace zudizid::query::zql::executor
