// InMemoryUndo: the changes that staging a run of commits made to the
// graph's memory (label map, adjacency maps, commit timestamps), recorded as
// they happen so that they can be taken back.
//
// A run is staged while its log records are being synced; when that append
// fails, the run's commits fail and nothing of them may remain. The store
// writes were only staged and are dropped with the write set; what changed
// in memory is taken back here, last change first, which restores every
// touched label entry, list (with its order and every entry's ends) and
// timestamp exactly.
//
// Rules: one thread records and undoes (the one staging, under the graph's
// storage write lock). Each record call is made right after its change,
// and only when the change did something. undo() takes the locks of what it
// restores, one change at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "common/uuid.h"
#include "state/graph_state.h"

namespace zudizid::commit {

using graph::AdjacencyEntry;
using graph::AdjacencyList;
using graph::AdjacencyLock;
using graph::CommitTimestamps;
using graph::LabelMap;

class InMemoryUndo {
 public:
  void label_added(std::string label, const Uuid& id) { changes_.push_back(LabelAdded{std::move(label), id}); }
  void label_removed(std::string label, const Uuid& id) { changes_.push_back(LabelRemoved{std::move(label), id}); }
  // `node` got an empty list on `side`.
  void list_created(AdjacencyLock& side, const Uuid& node) { changes_.push_back(ListCreated{&side, node}); }
  // `edge` was appended to `node`'s list.
  void edge_appended(AdjacencyLock& side, const Uuid& node, const Uuid& edge) {
    changes_.push_back(EdgeAppended{&side, node, edge});
  }
  // `entry` was removed from position `at` of `node`'s list.
  void edge_removed(AdjacencyLock& side, const Uuid& node, const AdjacencyEntry& entry, size_t at) {
    changes_.push_back(EdgeRemoved{&side, node, entry, at});
  }
  // The ends of the entry at `at` of `node`'s list changed; it was `before`.
  void ends_set(AdjacencyLock& side, const Uuid& node, size_t at, const AdjacencyEntry& before) {
    changes_.push_back(EndsSet{&side, node, before, at});
  }
  // `node`'s list left the map; it held `list`.
  void list_erased(AdjacencyLock& side, const Uuid& node, AdjacencyList list) {
    changes_.push_back(ListErased{&side, node, std::move(list)});
  }
  // `id`'s commit timestamp was set; it was `before` (none: absent).
  void timestamp_set(const Uuid& id, std::optional<uint64_t> before) { changes_.push_back(TimestampSet{id, before}); }

  bool empty() const { return changes_.empty(); }
  // Takes every recorded change back, last first, and forgets them.
  void undo(LabelMap& labels, CommitTimestamps& timestamps);

 private:
  struct LabelAdded {
    std::string label;
    Uuid id;
  };
  struct LabelRemoved {
    std::string label;
    Uuid id;
  };
  struct ListCreated {
    AdjacencyLock* side;
    Uuid node;
  };
  struct EdgeAppended {
    AdjacencyLock* side;
    Uuid node;
    Uuid edge;
  };
  struct EdgeRemoved {
    AdjacencyLock* side;
    Uuid node;
    AdjacencyEntry entry;
    size_t at;
  };
  struct EndsSet {
    AdjacencyLock* side;
    Uuid node;
    AdjacencyEntry before;
    size_t at;
  };
  struct ListErased {
    AdjacencyLock* side;
    Uuid node;
    AdjacencyList list;
  };
  struct TimestampSet {
    Uuid id;
    std::optional<uint64_t> before;
  };
  using Change = std::variant<LabelAdded, LabelRemoved, ListCreated, EdgeAppended, EdgeRemoved, EndsSet, ListErased,
                              TimestampSet>;

  // In blocks: a run that removes a hub's edges records one change per
  // edge, and a block list grows without copying them or holding twice the
  // room.
  std::deque<Change> changes_;
};

}  // namespace zudizid::commit
