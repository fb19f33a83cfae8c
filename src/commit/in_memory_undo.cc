/*
 * Takes back a staged run's changes in memory by walking the record from newest to oldest and
 * applying the inverse of each change. List and timestamp changes are reversed under the lock of
 * the map they touch, taken anew for each change, so a reader can see a state between two of them.
 */
#include "commit/in_memory_undo.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "common/overloaded.h"

namespace zudizid::commit {

namespace {

using common::Overloaded;

// The list `node` has on `side`. A change recorded for it means it is
// there: only the staging thread changes the maps until the undo is done.
AdjacencyList* list_of(AdjacencyLock& side, const Uuid& node) {
  auto it = side.map.find(node);
  if (it != side.map.end()) return &it->second;
  ZLOG(Error, "zudizid::graph", "Undoing a staged commit: the list of node {} is gone", node.to_string());
  return nullptr;
}

}  // namespace

void InMemoryUndo::undo(LabelMap& labels, CommitTimestamps& timestamps) {
  // Positions hold only for the list as it was at that change. Removing a, then b, from [a, b]
  // records position 0 twice; backwards, b goes in at 0, then a at 0, giving [a, b], while
  // forwards would give [b, a].
  for (auto c = changes_.rbegin(); c != changes_.rend(); ++c) {
    std::visit(Overloaded{
                   [&](LabelAdded& a) { labels.remove(a.label, a.id); },
                   [&](LabelRemoved& r) { labels.add(r.label, r.id); },
                   [&](ListCreated& l) {
                     std::unique_lock lock(l.side->mu);
                     // Appends recorded after the creation are already undone here.
                     l.side->map.erase(l.node);
                   },
                   [&](EdgeAppended& e) {
                     std::unique_lock lock(e.side->mu);
                     AdjacencyList* list = list_of(*e.side, e.node);
                     // Pops only if the last entry is this edge, so another edge's entry is never
                     // dropped.
                     if (list != nullptr && !list->empty() && list->back().edge == e.edge) list->pop_back();
                   },
                   [&](EdgeRemoved& e) {
                     std::unique_lock lock(e.side->mu);
                     AdjacencyList* list = list_of(*e.side, e.node);
                     if (list == nullptr) return;
                     // The clamp keeps the iterator within the list: a position past the end
                     // inserts at the end.
                     list->insert(list->begin() + static_cast<std::ptrdiff_t>(std::min(e.at, list->size())), e.entry);
                   },
                   [&](EndsSet& e) {
                     std::unique_lock lock(e.side->mu);
                     AdjacencyList* list = list_of(*e.side, e.node);
                     if (list != nullptr && e.at < list->size() && (*list)[e.at].edge == e.before.edge) {
                       (*list)[e.at].ends = e.before.ends;
                     }
                   },
                   [&](ListErased& l) {
                     std::unique_lock lock(l.side->mu);
                     // Moves the list out of the record, which is why a change can be undone only
                     // once.
                     l.side->map.insert_or_assign(l.node, std::move(l.list));
                   },
                   [&](TimestampSet& t) {
                     std::unique_lock lock(timestamps.mu);
                     if (t.before) {
                       timestamps.map.insert_or_assign(t.id, *t.before);
                     } else {
                       timestamps.map.erase(t.id);
                     }
                   },
               },
               *c);
  }
  changes_.clear();
}

}  // namespace zudizid::commit
