// The writes a value index missed while it was being filled.
//
// A new index is registered first and filled afterwards from a read of its
// label that runs beside the writers, so each node's entry in the fill
// shows its record at some moment after the registration. Every node write
// from the registration on is recorded here, in store order, instead of
// being applied to the index; before the index answers its first lookup,
// the owner replays the record with no write in progress:
//
//   IndexCatchup log;                       // registered with the index
//   log.record(old_id, before, new_id, after);   // each write, in order
//   auto net = log.replay(index, filled_ids);    // with writes held
//
// Why the replay is exact: a node's recorded writes form a chain of values
// s0 -> s1 -> ... -> sn (s0 its value at the registration, each "none" when
// the node lacks the property or the label), and the fill saw one of them.
// Removing every value of the chain from the node's entries and inserting
// sn leaves exactly the entry the node has now, whichever one the fill saw.
//
// Not thread-safe: the registry calls record() under its write lock and
// replay() while it holds that lock with no write in progress.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "index/index.h"

namespace zudizid::index {

class IndexCatchup {
 public:
  // One node write: the value its old record gave the index (null: none)
  // and the value its new record gives (null: none, a delete included).
  void record(const Uuid* old_id, const PropertyValue* before, const Uuid* new_id, const PropertyValue* after);

  // Brings `index`, filled with entries for the ids of `filled` (ascending),
  // up to the last recorded write. Returns how many entries that adds (a
  // negative number when it removes more).
  DbResult<std::int64_t> replay(Index& index, std::span<const Uuid> filled) const;

  bool empty() const { return chains_.empty(); }

 private:
  struct Chain {
    std::vector<PropertyValue> seen;   // every value of the chain
    std::optional<PropertyValue> now;  // its last value
  };
  std::unordered_map<Uuid, Chain> chains_;
};

}  // namespace zudizid::index
