/*
 * Keeps a set of node ids per label behind one reader-writer lock. The map is filled whole, either
 * from a walk of the records (gather, then load) or from stored lists (assign); both build a fresh
 * map without the lock and swap it in together with the flags. After that add, add_nodes and
 * remove change it in place, while queries copy their answer out under the shared lock. A label
 * whose last id goes is dropped, so a label found in the map has at least one id.
 */
#include "state/label_map.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "storage/key_ranges.h"

namespace zudizid::graph {

DbResult<void> LabelMap::load(const NodeWalk& walk) {
  auto walked = gather(walk);
  if (!walked) return std::unexpected(std::move(walked.error()));
  load(std::move(*walked));
  return {};
}

DbResult<LabelMap::Walked> LabelMap::gather(const NodeWalk& walk) {
  // Each key range gathers its (label, id) pairs; the sets then take them
  // in one thread.
  Walked out;
  // Sized before the walk, so that ranges running at once each append to their own vector and the
  // outer one never moves.
  out.ranges.resize(storage::kScanRanges);
  // Shared by the ranges, which only ever set it, so the order of their stores does not matter.
  std::atomic<bool> classes{false};
  auto walked = walk([&](size_t r, const Uuid& id, std::string_view label, NodeKind kind) {
    out.ranges[r].emplace_back(std::string(label), id);
    if (kind == NodeKind::Class) classes.store(true, std::memory_order_relaxed);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  out.class_nodes = classes.load();
  return out;
}

void LabelMap::load(Walked walked) {
  std::unordered_map<std::string, SortedIds> fresh;
  for (auto& part : walked.ranges) {
    SortedIds* ids = nullptr;
    const std::string* current = nullptr;
    for (const auto& [label, id] : part) {
      // A run of equal labels costs one map lookup: A, A, B, A does three. The set's address
      // survives later insertions, because an unordered_map does not move its elements when it
      // grows.
      if (!current || *current != label) {
        ids = &fresh[label];
        current = &label;
      }
      ids->insert(id);  // the ranges in order give ascending ids: each goes at the end
    }
    // Swapping with an empty vector gives the range's memory back, which clear() would keep, so
    // the pairs shrink away as the sets grow. It has to follow the loop, as `current` points into
    // the range.
    std::vector<std::pair<std::string, Uuid>>().swap(part);
  }
  std::unique_lock lock(mu_);
  map_ = std::move(fresh);
  loaded_ = true;
  loaded_class_nodes_ = walked.class_nodes;
  // The new flag above covers the whole map just swapped in, so additions to the old one no longer
  // count.
  class_added_ = false;
}

bool LabelMap::loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

bool LabelMap::loaded_class_nodes() const {
  std::shared_lock lock(mu_);
  return loaded_class_nodes_;
}

bool LabelMap::class_nodes() const {
  std::shared_lock lock(mu_);
  return loaded_class_nodes_ || class_added_;
}

std::optional<LabelMap::Lists> LabelMap::lists() const {
  std::shared_lock lock(mu_);
  if (!loaded_) return std::nullopt;
  Lists out;
  // Read under the same lock as the lists, so the flag and the ids describe one state of the map.
  out.class_nodes = loaded_class_nodes_ || class_added_;
  out.labels.reserve(map_.size());
  for (const auto& [label, ids] : map_) {
    out.labels.emplace_back(label, std::vector<Uuid>());
    ids.append_to(out.labels.back().second);
  }
  return out;
}

void LabelMap::assign(const Lists& stored) {
  std::unordered_map<std::string, SortedIds> fresh;
  for (const auto& [label, ids] : stored.labels) {
    // Skipping an empty list keeps the rule that a label in the map has ids; count() would
    // otherwise answer zero instead of none.
    if (!ids.empty()) fresh[label].insert_sorted(ids);
  }
  std::unique_lock lock(mu_);
  map_ = std::move(fresh);
  loaded_ = true;
  loaded_class_nodes_ = stored.class_nodes;
  class_added_ = false;
}

bool LabelMap::add(std::string_view label, const Uuid& id, bool class_node) {
  std::unique_lock lock(mu_);
  // Raised even when the id is already listed, and not lowered by remove(): it stays set until the
  // next load or assign.
  class_added_ = class_added_ || class_node;
  auto it = map_.find(std::string(label));
  if (it == map_.end()) it = map_.emplace(std::string(label), SortedIds{}).first;
  // Other labels are not searched for the id, unlike in add_nodes, so a node that changes its
  // label also needs a remove() under the old one.
  return it->second.insert(id);
}

std::optional<std::size_t> LabelMap::add_nodes(std::span<const Node> nodes) {
  // One pass over the batch in id order: an id written twice keeps its last
  // record's label (a later write of a key wins in the store too), and each
  // label's ids come out ascending, so each block of the label's set takes
  // its share in one merge, all before the lock is taken.
  std::vector<std::uint32_t> order(nodes.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return nodes[a].id < nodes[b].id || (nodes[a].id == nodes[b].id && a < b);
  });
  // The keys are views of the nodes' own label strings, which outlive this call's use of them.
  std::unordered_map<std::string_view, std::vector<Uuid>> by_label;
  bool class_node = false;
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Equal ids are adjacent with the later record last, so all but the last are skipped. For
    // records b:X, a:Y, b:Z the order is 1, 0, 2; record 0 is passed over and b is listed under Z.
    if (k + 1 < order.size() && nodes[order[k + 1]].id == nodes[order[k]].id) continue;
    const Node& n = nodes[order[k]];
    by_label[n.label].push_back(n.id);
    class_node = class_node || n.kind == NodeKind::Class;
  }
  std::unique_lock lock(mu_);
  class_added_ = class_added_ || class_node;
  std::size_t before = 0, after = 0;
  // Counted under the same exclusive lock as the changes, so the difference at the end is this
  // batch's alone.
  for (const auto& [_, ids] : map_) before += ids.size();
  for (const auto& [label, ids] : by_label) {
    // A record written over one of another label takes its id from there:
    // each id stays listed under one label, so a label's count is its nodes'.
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->first != label) {
        for (const Uuid& id : ids) it->second.erase(id);
      }
      // Drops any label left empty and moves on with the iterator erase returns, as the erased one
      // is no longer valid.
      it = it->second.empty() ? map_.erase(it) : std::next(it);
    }
    map_[std::string(label)].insert_sorted(ids);
  }
  // The ids are listed even while not loaded, but the map then does not stand for the stored
  // records, so no count of new ones can be given.
  if (!loaded_) return std::nullopt;
  for (const auto& [_, ids] : map_) after += ids.size();
  // A relabelled id leaves one set and joins another, so it cancels out. With 10 ids listed, a
  // batch of one new, one relabelled and one unchanged node gives 11 - 10 = 1.
  return after - before;
}

bool LabelMap::remove(std::string_view label, const Uuid& id) {
  std::unique_lock lock(mu_);
  auto it = map_.find(std::string(label));
  if (it == map_.end()) return false;
  const bool removed = it->second.erase(id);
  // Dropping the emptied label makes count() answer none for it and keeps it out of the labels
  // lists() has to probe.
  if (it->second.empty()) map_.erase(it);
  return removed;
}

std::optional<std::size_t> LabelMap::count(std::string_view label) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(label));
  if (it == map_.end()) return std::nullopt;
  return it->second.size();
}

std::optional<bool> LabelMap::lists(const Uuid& id, std::optional<std::string_view> label) const {
  std::shared_lock lock(mu_);
  if (!loaded_) return std::nullopt;
  // With a label one set is probed, so the limit on labels below does not apply.
  if (label) {
    auto it = map_.find(std::string(*label));
    return it != map_.end() && it->second.contains(id);
  }
  // 16 labels are still probed; with 17 the answer is none even for an id that is listed.
  if (map_.size() > kMaxProbedLabels) return std::nullopt;
  for (const auto& [_, ids] : map_)
    if (ids.contains(id)) return true;
  return false;
}

std::size_t LabelMap::total() const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  for (const auto& [_, ids] : map_) n += ids.size();
  return n;
}

std::vector<Uuid> LabelMap::ids(std::string_view label) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(label));
  if (it == map_.end()) return {};
  std::vector<Uuid> out;
  it->second.append_to(out);
  return out;
}

std::vector<Uuid> LabelMap::ids_after(std::string_view label, const std::optional<Uuid>& after,
                                      std::size_t max) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(std::string(label));
  if (it == map_.end()) return {};
  std::vector<Uuid> out;
  // The place is kept as an id, not a position, so passing the last id returned continues
  // correctly even if ids were added or removed between calls.
  it->second.append_after(after, max, out);
  return out;
}

std::vector<Uuid> LabelMap::all_ids() const {
  std::shared_lock lock(mu_);
  size_t total = 0;
  for (const auto& [_, ids] : map_) total += ids.size();
  std::vector<Uuid> out;
  out.reserve(total);
  for (const auto& [_, ids] : map_) ids.append_to(out);
  // Read while the lock is held; the sort then works on the copy alone, so writers wait only for
  // the copying.
  const bool several_labels = map_.size() > 1;
  lock.unlock();
  // Each label's ids are ascending already: only several labels need sorting.
  if (several_labels) {
    std::sort(out.begin(), out.end());
    // unique() drops only neighbouring duplicates, so it relies on the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

}  // namespace zudizid::graph
