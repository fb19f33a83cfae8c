// WriteSet: writes to several trees of one store, gathered and then applied
// as one atomic engine batch.
//
//   storage::WriteSet writes(db);
//   writes.put("", "node:...", bytes);              // "" is the default tree
//   auto seen = writes.get("", "node:...");         // sees the staged value
//   if (auto r = writes.apply(); !r) ...            // all of it, or none
//
// Reads through a WriteSet see its own staged writes (a staged removal reads
// as absent) over the store as it is now; they take no lock. Only one
// thread uses a WriteSet. Staging the same key twice keeps the last write.
//
// Id lists of the default tree ("ts:", "idx:" keys) can be staged decoded:
//
//   auto list = writes.id_list("idx:prop:name:x");  // read and decoded once
//   (*list)->add_once(id);                          // O(1), no re-encoding
//
// Many steps of one set then change a list in place, and it is encoded once,
// when the set is applied (or read back as bytes through get). The stored
// bytes are those that decoding, changing and re-encoding at every step
// would leave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/uuid.h"
#include "kv/kelm.h"
#include "storage/db_error.h"

namespace zudizid::storage {

// One id list as staged: its ids in stored order, or absent (the key is
// removed at apply).
class StagedIdList {
 public:
  // The ids live in `arena` (the staging set's).
  explicit StagedIdList(std::pmr::memory_resource* arena) : ids_(arena) {}
  bool present() const { return present_; }
  // The ids listed, in stored order (erased ones dropped first).
  std::span<const common::Uuid> ids();
  bool empty() const { return ids_.size() == erased_; }
  bool contains(const common::Uuid& id) const;
  // Appends id unless listed; true when it was appended. Makes the list present.
  bool add_once(const common::Uuid& id);
  // Removes every occurrence of id; true when there was one. On an indexed
  // list the cost does not grow with its length: the id's place is marked
  // erased and the list closes up once erased places outnumber the rest
  // (or when it is read), so that erasing every id of a long list one by
  // one stays linear.
  bool erase(const common::Uuid& id);
  // Replaces the whole list; present.
  void assign(std::span<const common::Uuid> ids);
  // The key is removed at apply.
  void remove();
  // Written back at apply as it is (re-encoded), changed or not.
  void rewrite() { dirty_ = true; }
  bool dirty() const { return dirty_; }

 private:
  friend class WriteSet;
  // Linear search below this length; a hash table of the ids above it, once
  // the list has been searched a few times (one commit usually adds one id
  // to a long list, and a scan of it costs less than hashing it).
  static constexpr size_t kIndexedFrom = 32;
  static constexpr size_t kScansBeforeIndex = 4;
  // A slot whose id was erased: occupied for probing, matching nothing.
  static constexpr uint32_t kErased = UINT32_MAX;

  // The table: open addressing with linear probing, one allocation; a slot
  // holds an id's position in ids_ plus one (0: empty; kErased: erased,
  // the id still in ids_ until compact). Its size is a power of two, at
  // least twice the length of ids_. Erased places exist only while the
  // table does.
  void index() const;
  void index_last();
  // Drops the erased places from ids_, keeping the order of the rest, and
  // indexes what remains.
  void compact();
  std::pmr::vector<common::Uuid> ids_;
  mutable std::vector<uint32_t> slots_;  // empty: not indexed
  mutable size_t scans_ = 0;  // linear searches so far
  size_t erased_ = 0;         // places of ids_ marked erased
  bool present_ = false;
  bool dirty_ = false;
};

// A change in the number of current node and edge records (a WriteSet's
// record_delta).
struct RecordDelta {
  int64_t nodes = 0;
  int64_t edges = 0;
};

class WriteSet {
 public:
  explicit WriteSet(const kelm::Db& db) : db_(db) {}
  WriteSet(const WriteSet&) = delete;
  WriteSet& operator=(const WriteSet&) = delete;

  DbResult<std::optional<kelm::IVec>> get(std::string_view tree, std::string_view key);
  DbResult<void> put(std::string_view tree, std::string_view key, std::vector<uint8_t> value);
  DbResult<void> put(std::string_view tree, std::string_view key, std::string_view value);
  // The value's bytes are shared, not copied.
  DbResult<void> put(std::string_view tree, std::string_view key, kelm::IVec value);
  DbResult<void> remove(std::string_view tree, std::string_view key);
  // The id list under key in the default tree, loaded and decoded on first
  // use (absent: an empty list that is not present). A value that is no id
  // list fails with the decoder's error and stages nothing.
  DbResult<StagedIdList*> id_list(std::string_view key);
  // Stages the id list under key with id appended unless it holds it, straight
  // from its stored bytes (or as a new list when none is stored), as
  // id_list(key)->add_once(id) would stage it: true when done so. False,
  // with nothing staged, when the list is staged already or not plainly
  // encoded; the caller then goes through id_list. Fails as id_list would.
  DbResult<bool> add_to_stored_list(std::string_view key, const common::Uuid& id);
  // Stages the id list under key without id (every occurrence; the key
  // removed when none is left) straight from its stored bytes, as
  // id_list(key)->erase(id) followed by a rewrite would stage it: true when
  // done so, or when no list is stored (nothing to do). False, with nothing
  // staged, when the list is staged already or not plainly encoded; the
  // caller then goes through id_list. Fails as id_list would on the key.
  DbResult<bool> erase_from_stored_list(std::string_view key, const common::Uuid& id);
  // Stages ids as the whole list under key, without reading what is stored,
  // encoded at once (as put would stage its bytes).
  DbResult<void> put_id_list(std::string_view key, std::span<const common::Uuid> ids);
  // A key to read ahead: a value (for get) or an id list (for id_list).
  struct AheadKey {
    std::string_view key;
    bool list = false;
  };
  // Reads ahead, in the order given (ascending keys: a leaf at a time), the
  // stored values and id lists under `keys` of the default tree: a group
  // that reads many scattered keys then descends the tree once per leaf
  // instead of once per key. Long key lists are read in consecutive pieces
  // on the engine's thread pool. Reads see what was stored at this call; keys
  // already staged keep reading as staged. Only the set's owner writes
  // these keys meanwhile (writers are serialised). On a failed read nothing
  // is preloaded and the failure of the first key in order is returned.
  DbResult<void> preload(std::span<const AheadKey> keys);
  // Room for about `keys` more staged keys of the default tree, records and
  // id lists each, so that a large group does not rehash as it grows.
  DbResult<void> reserve(size_t keys);

  // Reads of one tree through the set, as get reads, for keys taken in
  // ascending order: the leaf one read descends to serves the reads after
  // it while their keys fall in it, instead of a descent per key (a node
  // with many edges reads each edge's keys). A key asked for out of order
  // is still answered. Made for one pass, on the thread that stages: it
  // pins that thread while it lives (kelm::PinnedAscendingReader), and the
  // set outlives it; the set is not applied meanwhile.
  class AscendingReads {
   public:
    AscendingReads(WriteSet& w, std::string_view tree, kelm::Tree handle);
    AscendingReads(const AscendingReads&) = delete;
    AscendingReads& operator=(const AscendingReads&) = delete;
    DbResult<std::optional<kelm::IVec>> get(std::string_view key);

   private:
    WriteSet& w_;
    std::string tree_;
    kelm::PinnedAscendingReader reader_;
  };
  DbResult<std::unique_ptr<AscendingReads>> ascending(std::string_view tree);

  bool empty() const { return staged_.empty() && id_lists_.empty(); }

  // How the staged writes change the number of current node and edge
  // records. The set only carries the figures for its owner, which adds to
  // them as it stages a record into or out of being and reads them once the
  // set is applied; a set dropped unapplied takes its changes with it.
  using RecordDelta = storage::RecordDelta;
  RecordDelta record_delta;
  // Applies everything staged as one batch and empties the set.
  DbResult<void> apply();
  // apply() for a set of many new keys (a group of node puts): when only
  // the default tree is staged, runs of writes that fall in one leaf are
  // installed as whole leaves (kelm::apply_load_batch), one page write each
  // instead of one per key. Same atomicity, stored content and recovery.
  DbResult<void> apply_as_load();

 private:
  struct Staged {
    kelm::Tree tree;
    kelm::Batch batch;
  };
  DbResult<Staged*> staged(std::string_view tree);
  // The value staged in the batch of `tree` or else stored, ignoring the
  // staged id lists.
  DbResult<std::optional<kelm::IVec>> batch_or_stored(std::string_view tree, std::string_view key);
  // What get would answer for `key` from the set alone (a staged list, a
  // staged write, a value read ahead); none when the store must be read.
  DbResult<std::optional<std::optional<kelm::IVec>>> from_set(std::string_view tree, std::string_view key);

  void erase_id_list(std::string_view key) {
    if (auto it = id_lists_.find(key); it != id_lists_.end()) id_lists_.erase(it);
  }
  // Moves the changed id lists into the default tree's batch.
  DbResult<void> stage_id_lists();

  const kelm::Db& db_;
  // Lists changed in their stored bytes (add_to_stored_list,
  // erase_from_stored_list): past a few, a set that changes many (a group's
  // commits) decodes the lists it meets and changes them staged.
  size_t changed_in_place_ = 0;
  // The staged lists and the preloaded values are many
  // small allocations made and dropped together: they come from this arena,
  // released with the set (which outlives every batch it applies).
  std::pmr::monotonic_buffer_resource arena_;
  std::map<std::string, Staged, std::less<>> staged_;
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  std::pmr::unordered_map<std::pmr::string, StagedIdList, KeyHash, std::equal_to<>> id_lists_{&arena_};
  // Stored values read ahead by preload (none: the key was absent).
  std::pmr::unordered_map<std::pmr::string, std::optional<kelm::IVec>, KeyHash, std::equal_to<>> preloaded_{&arena_};
};

}  // namespace zudizid::storage
