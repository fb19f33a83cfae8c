// Results that outlive a query: one slot for `community`, one for `leiden`,
// one for the whole-graph degrees counted from the adjacency lists and one
// for the kept whole-graph view (kept_view.h) per open graph, shared by
// every query on it.
//
// A slot holds at most one map, stamped with the change counter it was
// computed at; a reader takes a copy only while the stamp equals the counter
// it loaded before reading. Nothing clears a slot: a later store replaces a
// stale map. The slots live in a process-wide table keyed by the graph's
// identity and are dropped once the graph is gone (at the next lookup).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "graph/view/id_index.h"
#include "common/thread_annotations.h"

namespace zudizid::graph {

class Graph;

template <class T>
class MapSlot {
 public:
  using Map = NodeMap<T>;

  // A copy of the stored map when it was stamped `stamp`.
  std::optional<Map> load(uint64_t stamp) const {
    std::shared_lock lock(mu_);
    if (!held_ || held_->second != stamp) return std::nullopt;
    return held_->first;
  }
  void store(Map map, uint64_t stamp) {
    std::unique_lock lock(mu_);
    held_.emplace(std::move(map), stamp);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::pair<Map, uint64_t>> held_ GUARDED_BY(mu_);
};

using CommunitySlot = MapSlot<uint64_t>;

class KeptView;

// The kept view behind its stamp; a copy of the pointer goes out.
class ViewSlot {
 public:
  std::shared_ptr<const KeptView> load(uint64_t stamp) const;
  void store(std::shared_ptr<const KeptView> view, uint64_t stamp);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const KeptView> held_ GUARDED_BY(mu_);
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
};

struct CommunitySlots {
  CommunitySlot community;
  CommunitySlot leiden;
  MapSlot<double> degree;
  ViewSlot view;
};

// The slots of `graph` (created empty on first use).
std::shared_ptr<CommunitySlots> community_slots(const Graph& graph);

}  // namespace zudizid::graph
