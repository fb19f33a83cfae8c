// LabelMap: label -> ids of the current nodes carrying it, in memory.
//
// Lets a label lookup visit only that label's nodes instead of decoding
// every node record. Built from the stored node records when the handle is
// built; every writer of "node:{id}" records keeps it up to date under the
// graph's storage write lock.
//
// Invariant: every current node is listed under its label, and each id under
// one label at most (a bulk load that overwrites a record of another label
// moves its id). Readers still re-check each record they fetch. Ids of a
// label come out in ascending order, which is the key order of "node:{id}"
// records.
//
// Concurrency: its own reader-writer lock, a leaf: held only inside these
// calls, never while another lock is taken.
#pragma once

#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <cstddef>
#include <functional>

#include "common/thread_annotations.h"
#include "state/sorted_ids.h"
#include "storage/label_lists.h"
#include "storage/node.h"

namespace zudizid::graph {

class LabelMap {
 public:
  // Told each current node record by a walk of the store: its key range
  // (ranges may run concurrently), id, label and kind.
  using NodeSeen = std::function<void(size_t range, const Uuid& id, std::string_view label, NodeKind kind)>;
  // Walks every current node record, the ranges in key order, through
  // `seen`; fails as a full scan would.
  using NodeWalk = std::function<DbResult<void>(const NodeSeen& seen)>;
  // Lists every current node record `walk` visits. On failure (a record
  // that does not decode) the map stays unloaded: label lookups then scan
  // the records and report that failure themselves.
  DbResult<void> load(const NodeWalk& walk);
  // load() in two halves, for a walk that feeds other readers too: what the
  // walk told (each key range's (label, id) pairs in key order, and whether
  // a Class node was among them), gathered without the map, then listed.
  struct Walked {
    std::vector<std::vector<std::pair<std::string, Uuid>>> ranges;
    bool class_nodes = false;
  };
  static DbResult<Walked> gather(const NodeWalk& walk);
  void load(Walked walked);
  bool loaded() const;
  // Whether the records load() walked held a Class node (false when it
  // failed): the open's class hierarchy needs no walk of its own without.
  bool loaded_class_nodes() const;
  // Whether a Class node was loaded or added since (by a live or replayed
  // commit or a bulk flush): without one there is no class hierarchy.
  bool class_nodes() const;

  // The lists as they are, each label's ids ascending, for a clean close to
  // store; none while not loaded. `class_nodes` is false only when no Class
  // node was loaded or added since.
  using Lists = storage::LabelLists;
  std::optional<Lists> lists() const;
  // Loads the map from stored lists (each label's ids ascending) instead of
  // walking the records; `class_nodes` stands for what a walk would have seen.
  void assign(const Lists& stored);

  // Whether `id` was not listed under `label` before. `class_node`: the
  // node is a Class node.
  bool add(std::string_view label, const Uuid& id, bool class_node = false);
  // add() for every node, with the lock taken once; an id given twice takes
  // the label of its last node. While loaded, the number of ids that no
  // label listed before (the batch's new records); none otherwise.
  std::optional<std::size_t> add_nodes(std::span<const Node> nodes);
  // Whether `id` was listed under `label` before.
  bool remove(std::string_view label, const Uuid& id);
  // How many ids are listed under `label`; none when the label lists none.
  std::optional<std::size_t> count(std::string_view label) const;
  // Whether `id` is listed (under `label` when given): while loaded, whether
  // a current record of that id (and label) is stored and decodes. None
  // while not loaded, and, without a label, past kMaxProbedLabels labels
  // (probing them all would cost more than reading the record).
  static constexpr std::size_t kMaxProbedLabels = 16;
  std::optional<bool> lists(const Uuid& id, std::optional<std::string_view> label) const;
  // How many ids are listed, over all labels.
  std::size_t total() const;
  // The ids listed under `label`, ascending.
  std::vector<Uuid> ids(std::string_view label) const;
  // Up to `max` ids listed under `label` above `after` (from the first when
  // none), ascending: a label read in pieces.
  std::vector<Uuid> ids_after(std::string_view label, const std::optional<Uuid>& after, std::size_t max) const;
  // The ids listed under any label, ascending, each once (a bulk load that
  // relabels a record leaves its id under both labels).
  std::vector<Uuid> all_ids() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SortedIds> map_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool loaded_class_nodes_ GUARDED_BY(mu_) = false;
  bool class_added_ GUARDED_BY(mu_) = false;  // a Class node was added since the load
};

}  // namespace zudizid::graph
