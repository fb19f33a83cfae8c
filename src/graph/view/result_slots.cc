/*
 * Finds the slots that queries on one graph share, and swaps the kept view inside them under the
 * slot's own lock. The process-wide table has a separate lock.
 */
#include "graph/view/result_slots.h"

#include <map>
#include <mutex>

#include "graph/view/graph_view.h"
#include "graph/view/kept_view.h"

namespace zudizid::graph {

std::shared_ptr<const KeptView> ViewSlot::load(uint64_t stamp) const {
  std::lock_guard lock(mu_);
  return held_ && stamp_ == stamp ? held_ : nullptr;
}

void ViewSlot::store(std::shared_ptr<const KeptView> view, uint64_t stamp) {
  // Declared before the guard because locals are destroyed in reverse order.
  std::shared_ptr<const KeptView> replaced;  // freed after the lock is released
  std::lock_guard lock(mu_);
  replaced = std::move(held_);
  held_ = std::move(view);
  stamp_ = stamp;
}

std::shared_ptr<CommunitySlots> community_slots(const Graph& graph) {
  using Table = std::map<std::weak_ptr<const void>, std::shared_ptr<CommunitySlots>, std::owner_less<>>;
  static std::mutex mu;
  static auto* table = new Table();  // outlives static destruction: queries may run at exit
  // The weak key does not keep the graph alive, and its owner order stays the same after expiry,
  // so erasing expired entries leaves the map sorted.
  std::weak_ptr<const void> key = graph_identity(graph);
  std::lock_guard lock(mu);
  std::erase_if(*table, [](const auto& entry) { return entry.first.expired(); });
  auto& slots = (*table)[key];
  if (!slots) slots = std::make_shared<CommunitySlots>();
  return slots;
}

}  // namespace zudizid::graph
