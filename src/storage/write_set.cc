/*
 * Gathers writes to one or more key-value trees in memory, one batch per tree, and hands the
 * batches to the store at the end. Reads pass through the same set: a changed id list answers
 * first, then the tree's batch, then values read ahead, then the stored tree, so callers see their
 * own staged writes. Id lists live in the default tree, named by the empty string; they are kept
 * decoded while they change and encoded into the batch just before it is applied. The first few
 * list changes edit the encoded bytes instead, which spares decoding.
 */
#include "storage/write_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/parallel.h"
#include "kv/kelm.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

namespace {

// The mask replaces a modulo, so the table size must be a power of two.
size_t slot_of(const common::Uuid& id, size_t mask) { return std::hash<common::Uuid>()(id) & mask; }

}  // namespace

// Builds an open-addressing table over ids_ with linear probing. A slot holds a position plus one,
// which leaves 0 to mean empty. Repeated ids each get a slot of their own, so erase can find every
// occurrence.
void StagedIdList::index() const {
  // At least half the slots stay empty, which is what ends each probe loop. With 31 ids 64 slots
  // are enough; with 32 the bound is 66, so the table gets 128.
  size_t size = 64;
  while (size < 2 * (ids_.size() + 1)) size *= 2;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < ids_.size(); ++i) {
    size_t at = slot_of(ids_[i], mask);
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

// Enters the id just pushed onto ids_ into the existing table; the caller makes sure there is one.
void StagedIdList::index_last() {
  // The table has room: it is rebuilt before its ids fill half of it.
  const size_t mask = slots_.size() - 1;
  size_t at = slot_of(ids_.back(), mask);
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<uint32_t>(ids_.size());
  if (ids_.size() >= UINT32_MAX / 2) {
    // Compacting comes before the table is dropped, because the erased slots are the only record
    // of which ids are gone.
    compact();
    slots_.clear();  // past what a slot holds: scanned from here on
    return;
  }
  // ids_ still counts erased ids here, as their slots are taken too. In a table of 64 slots the
  // 32nd id fits and the 33rd (66 > 64) forces a rebuild, through compact when that also frees
  // positions.
  if (2 * ids_.size() <= slots_.size()) return;
  if (erased_ > 0) return compact();
  index();
}

// Drops erased ids from ids_ and keeps the order of the rest. An id is live if some slot still
// points at its position; the positions then shift, so the table must be rebuilt. Without a table
// erased_ is 0 and nothing happens.
void StagedIdList::compact() {
  if (erased_ == 0) return;
  std::vector<uint8_t> live(ids_.size(), 0);
  for (uint32_t slot : slots_)
    if (slot != 0 && slot != kErased) live[slot - 1] = 1;
  size_t kept = 0;
  for (size_t i = 0; i < ids_.size(); ++i)
    if (live[i]) ids_[kept++] = ids_[i];
  ids_.resize(kept);
  erased_ = 0;
  index();
}

// Compacts first, since ids erased through the table still lie in ids_ until then. The span holds
// only until the list next changes.
std::span<const common::Uuid> StagedIdList::ids() {
  compact();
  return ids_;
}

// Scans the list until it is long enough and has been searched often enough to pay for a table,
// then probes. Though const, it updates scans_ and may build slots_, so concurrent calls on one
// list need outside locking.
bool StagedIdList::contains(const common::Uuid& id) const {
  if (slots_.empty()) {
    // Positions must fit a slot; a list that long is only ever scanned.
    if (ids_.size() < kIndexedFrom || scans_ < kScansBeforeIndex || ids_.size() >= UINT32_MAX / 2) {
      ++scans_;
      return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
    }
    index();
  }
  const size_t mask = slots_.size() - 1;
  for (size_t at = slot_of(id, mask); slots_[at] != 0; at = (at + 1) & mask) {
    // The erased mark is tested first because it is not a position and must not be used to index
    // ids_.
    if (slots_[at] != kErased && ids_[slots_[at] - 1] == id) return true;
  }
  return false;
}

// Appends the id unless it is listed. A repeat returns false and leaves dirty_ as it was, so a
// list that did not change is not written back.
bool StagedIdList::add_once(const common::Uuid& id) {
  if (contains(id)) return false;
  ids_.push_back(id);
  if (!slots_.empty()) index_last();
  present_ = dirty_ = true;
  return true;
}

// Removes every occurrence of the id, by marking its slots when there is a table and directly
// otherwise. present_ is left alone: a list emptied here is still staged as an empty list unless
// remove() is called.
bool StagedIdList::erase(const common::Uuid& id) {
  if (!contains(id)) return false;
  dirty_ = true;
  // Tested only after contains, which may itself have just built the table.
  if (slots_.empty()) {
    std::erase(ids_, id);
    return true;
  }
  // Every occurrence lies on the id's probe run, which erased slots keep
  // unbroken.
  const size_t mask = slots_.size() - 1;
  for (size_t at = slot_of(id, mask); slots_[at] != 0; at = (at + 1) & mask) {
    if (slots_[at] == kErased || ids_[slots_[at] - 1] != id) continue;
    slots_[at] = kErased;
    ++erased_;
  }
  // Compacting only once more than half the ids are erased spreads its cost: with 100 ids held,
  // the 51st erasure triggers it.
  if (2 * erased_ > ids_.size()) compact();
  return true;
}

// Replaces the whole list. The old table describes other positions, so it is dropped, and contains
// builds a new one when it is worth it.
void StagedIdList::assign(std::span<const common::Uuid> ids) {
  ids_.assign(ids.begin(), ids.end());
  slots_.clear();
  erased_ = 0;
  present_ = dirty_ = true;
}

// Marks the key itself as gone: dirty_ without present_ makes stage_id_lists remove the key rather
// than write an empty list.
void StagedIdList::remove() {
  ids_.clear();
  slots_.clear();
  erased_ = 0;
  present_ = false;
  dirty_ = true;
}

// Finds the batch for a tree, opening the tree on first use. Reads come here too, so a tree that
// was only read has an entry with an empty batch, which apply skips.
DbResult<WriteSet::Staged*> WriteSet::staged(std::string_view tree) {
  if (auto it = staged_.find(tree); it != staged_.end()) return &it->second;
  kelm::Tree handle = db_.default_tree();
  if (!tree.empty()) {
    auto opened = db_.open_tree(tree);
    if (!opened) return std::unexpected(DbError(opened.error()));
    handle = std::move(*opened);
  }
  return &staged_.emplace(std::string(tree), Staged{std::move(handle), kelm::Batch()}).first->second;
}

// Only a changed list is encoded to answer a read; an unchanged one still matches the bytes in the
// batch or the tree, which are returned instead.
DbResult<std::optional<kelm::IVec>> WriteSet::get(std::string_view tree, std::string_view key) {
  if (tree.empty()) {
    if (auto it = id_lists_.find(key); it != id_lists_.end() && it->second.dirty_) {
      if (!it->second.present_) return std::optional<kelm::IVec>{};
      return std::optional<kelm::IVec>(kelm::IVec::from_vec(records::encode_id_list(it->second.ids())));
    }
  }
  return batch_or_stored(tree, key);
}

// Answers from memory alone. The outer optional is empty when the set knows nothing of the key; a
// filled outer with an empty inner means the key is known to be absent, so the tree need not be
// asked.
DbResult<std::optional<std::optional<kelm::IVec>>> WriteSet::from_set(std::string_view tree, std::string_view key) {
  using Answer = std::optional<std::optional<kelm::IVec>>;
  if (tree.empty()) {
    if (auto it = id_lists_.find(key); it != id_lists_.end() && it->second.dirty_) {
      if (!it->second.present_) return Answer(std::optional<kelm::IVec>{});
      return Answer(kelm::IVec::from_vec(records::encode_id_list(it->second.ids())));
    }
  }
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto staged = (*s)->batch.find(kelm::Tree::as_bytes(key))) return Answer(std::move(*staged));
  if (tree.empty() && !preloaded_.empty()) {
    if (auto it = preloaded_.find(key); it != preloaded_.end()) return Answer(it->second);
  }
  return Answer();
}

WriteSet::AscendingReads::AscendingReads(WriteSet& w, std::string_view tree, kelm::Tree handle)
    : w_(w), tree_(tree), reader_(std::move(handle)) {}

// The set is asked on every call, so writes staged after this reader was made still win over what
// reader_ finds in the tree.
DbResult<std::optional<kelm::IVec>> WriteSet::AscendingReads::get(std::string_view key) {
  auto in_set = w_.from_set(tree_, key);
  if (!in_set) return std::unexpected(std::move(in_set.error()));
  if (*in_set) return std::move(**in_set);
  auto value = reader_.get_shared(kelm::Tree::as_bytes(key));
  if (!value) return std::unexpected(DbError(value.error()));
  return std::move(*value);
}

DbResult<std::unique_ptr<WriteSet::AscendingReads>> WriteSet::ascending(std::string_view tree) {
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::make_unique<AscendingReads>(*this, tree, (*s)->tree);
}

// Looks past id_lists_, so callers first make sure that no changed list is held for the key.
DbResult<std::optional<kelm::IVec>> WriteSet::batch_or_stored(std::string_view tree, std::string_view key) {
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto staged = (*s)->batch.find(kelm::Tree::as_bytes(key))) return std::move(*staged);
  // preloaded_ is not updated by put or remove; it stays correct because the batch was searched
  // before it.
  if (tree.empty() && !preloaded_.empty()) {
    if (auto it = preloaded_.find(key); it != preloaded_.end()) return it->second;
  }
  auto value = (*s)->tree.get(key);
  if (!value) return std::unexpected(DbError(value.error()));
  return std::move(*value);
}

// Returns the decoded list for a key, reading it once and sharing it afterwards. A missing key
// gives an empty list with present_ false, and dirty_ stays unset until a change. The pointer must
// not be used once stage_id_lists has cleared the lists.
DbResult<StagedIdList*> WriteSet::id_list(std::string_view key) {
  if (auto it = id_lists_.find(key); it != id_lists_.end()) return &it->second;
  auto value = batch_or_stored("", key);
  if (!value) return std::unexpected(std::move(value.error()));
  StagedIdList list(&arena_);
  if (*value) {
    if (auto r = records::decode_id_list_into(list.ids_, (*value)->bytes()); !r) return std::unexpected(std::move(r.error()));
    list.present_ = true;
  }
  return &id_lists_.emplace(std::pmr::string(key, &arena_), std::move(list)).first->second;
}

namespace {
// Stored lists changed in place per set before the set decodes them instead.
constexpr size_t kChangedInPlace = 4;

// The encoder's bytes for a list of `count` ids: a fresh header, then the
// entries fill(out) writes, each already in the encoder's form.
template <class Fill>
kelm::IVec plain_id_list(size_t count, const Fill& fill) {
  // The header is built first because its length is needed to size the value. fill must write
  // exactly count entries.
  std::vector<uint8_t> header;
  records::id_list_header(header, count);
  return kelm::IVec::build(header.size() + count * records::kIdListEntry, [&](uint8_t* out) {
    std::memcpy(out, header.data(), header.size());
    fill(out + header.size());
  });
}
// The stored bytes of the id list `ids`.
kelm::IVec encoded_id_list(std::span<const common::Uuid> ids) {
  return plain_id_list(ids.size(), [&](uint8_t* out) { records::encode_id_list_entries(out, ids); });
}
}  // namespace

// Adds the id by copying the encoded entries. True means the list now holds the id; false means
// nothing was changed and the caller has to go through id_list, because the allowance is used up,
// the list is already decoded, or its bytes are not in the plain form.
DbResult<bool> WriteSet::add_to_stored_list(std::string_view key, const common::Uuid& id) {
  if (changed_in_place_ >= kChangedInPlace || id_lists_.contains(key)) return false;
  auto value = batch_or_stored("", key);
  if (!value) return std::unexpected(std::move(value.error()));
  std::optional<records::PlainIdEntries> entries = records::PlainIdEntries{};
  if (*value) entries = records::plain_id_list_entries((*value)->bytes());
  if (!entries) return false;
  ++changed_in_place_;
  constexpr size_t kEntry = records::kIdListEntry;
  for (size_t i = 0; i < entries->count; ++i) {
    if (records::plain_entry_is(entries->first + i * kEntry, id)) return true;  // listed: nothing changes
  }
  // The stored entries as they lie, then the new one.
  const size_t body = entries->count * kEntry;
  // Points into the bytes held by value, which must therefore outlive the building of the new
  // list.
  const uint8_t* first = entries->first;
  kelm::IVec list = plain_id_list(entries->count + 1, [&](uint8_t* out) {
    if (body != 0) std::memcpy(out, first, body);
    records::encode_id_list_entries(out + body, {&id, 1});
  });
  if (auto r = put("", key, std::move(list)); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Counterpart of add_to_stored_list with the same meaning of the result; a missing list counts as
// done. Removing the last id removes the key.
DbResult<bool> WriteSet::erase_from_stored_list(std::string_view key, const common::Uuid& id) {
  if (changed_in_place_ >= kChangedInPlace || id_lists_.contains(key)) return false;
  auto value = batch_or_stored("", key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return true;
  auto entries = records::plain_id_list_entries((*value)->bytes());
  if (!entries) return false;
  ++changed_in_place_;
  constexpr size_t kEntry = records::kIdListEntry;
  size_t kept = entries->count;
  // The header carries the number of entries, so the survivors are counted before anything is
  // written.
  for (size_t i = 0; i < entries->count; ++i) kept -= records::plain_entry_is(entries->first + i * kEntry, id) ? 1 : 0;
  if (kept == 0) {
    if (auto r = remove("", key); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  // The kept entries as they lie: the runs between occurrences of id are
  // copied whole.
  const uint8_t* first = entries->first;
  const size_t count = entries->count;
  kelm::IVec list = plain_id_list(kept, [&](uint8_t* out) {
    size_t run = 0;
    // The extra round at i == count flushes the last run. For entries A, X, B, C with X erased, i
    // = 1 copies A and sets run to 2, and i = 4 copies B and C.
    for (size_t i = 0; i <= count; ++i) {
      if (i < count && !records::plain_entry_is(first + i * kEntry, id)) continue;
      std::memcpy(out, first + run * kEntry, (i - run) * kEntry);
      out += (i - run) * kEntry;
      run = i + 1;
    }
  });
  if (auto r = put("", key, std::move(list)); !r) return std::unexpected(std::move(r.error()));
  return true;
}

// Reads many default-tree keys ahead, in parallel when there are enough, so that later get and
// id_list calls find them in memory. Nothing is kept if a read fails.
DbResult<void> WriteSet::preload(std::span<const AheadKey> keys) {
  auto s = staged("");
  if (!s) return std::unexpected(std::move(s.error()));
  const kelm::Batch& batch = (*s)->batch;
  // The keys to read: those not staged yet, each once where it repeats in
  // a row (a value shared by a group's nodes names its list once per node).
  std::vector<uint32_t> wanted;
  wanted.reserve(keys.size());
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const AheadKey& ahead = keys[i];
    if (i > 0 && keys[i - 1].key == ahead.key && keys[i - 1].list == ahead.list) continue;
    if (ahead.list ? id_lists_.contains(ahead.key) : preloaded_.contains(ahead.key)) continue;
    if (batch.contains(kelm::Tree::as_bytes(ahead.key))) continue;
    wanted.push_back(i);
  }
  // Consecutive pieces, each read in order by its own reader; a piece stops
  // at its first failure, and the first failing piece's is the result.
  constexpr size_t kPiece = 4096;
  // Rounds up: 5000 keys make two pieces of 4096 and 904, and no keys make none, so neither branch
  // below runs.
  const size_t pieces = (wanted.size() + kPiece - 1) / kPiece;
  std::vector<std::optional<kelm::IVec>> values(wanted.size());
  std::vector<std::optional<kelm::Error>> failures(pieces);
  auto read_piece = [&](size_t p) {
    kelm::PinnedAscendingReader reader(db_.default_tree());
    for (size_t w = p * kPiece, end = std::min(wanted.size(), w + kPiece); w < end; ++w) {
      auto value = reader.get_shared(kelm::Tree::as_bytes(keys[wanted[w]].key));
      if (!value) {
        failures[p] = std::move(value.error());
        return;
      }
      // Each piece writes only its own range of values and its own entry in failures, so the
      // threads need no lock.
      values[w] = std::move(*value);
    }
  };
  if (pieces == 1) {
    read_piece(0);
  } else if (pieces > 1) {
    common::parallel_for(pieces, common::small_team(), read_piece);
  }
  for (auto& failure : failures) {
    if (failure) return std::unexpected(DbError(std::move(*failure)));
  }
  // A key given again out of order was read again; the first reading stays.
  for (size_t w = 0; w < wanted.size(); ++w) {
    const AheadKey& ahead = keys[wanted[w]];
    std::optional<kelm::IVec>& value = values[w];
    if (!ahead.list) {
      // An absent key is stored as an empty optional, so later reads learn of its absence without
      // going to the tree.
      preloaded_.try_emplace(std::pmr::string(ahead.key, &arena_), std::move(value));
      continue;
    }
    auto [it, fresh] = id_lists_.try_emplace(std::pmr::string(ahead.key, &arena_), &arena_);
    if (!fresh || !value) continue;
    // A value that is no id list is left for id_list to read and refuse,
    // when (and if) it comes to it.
    if (!records::decode_id_list_into(it->second.ids_, value->bytes())) {
      // The entry has to go, or id_list would find it and return it as a valid list.
      id_lists_.erase(it);
      continue;
    }
    it->second.present_ = true;
  }
  return {};
}

DbResult<void> WriteSet::reserve(size_t keys) {
  auto s = staged("");
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->batch.reserve(keys);
  id_lists_.reserve(id_lists_.size() + keys);
  return {};
}

DbResult<void> WriteSet::put_id_list(std::string_view key, std::span<const common::Uuid> ids) {
  // Encoded into the batch at once: a whole list put is not changed again
  // by later steps, and a list staged decoded would be held twice until the
  // set is applied.
  return put("", key, encoded_id_list(ids));
}

DbResult<void> WriteSet::put(std::string_view tree, std::string_view key, std::vector<uint8_t> value) {
  // A decoded list left under this key could overwrite the new value when the lists are staged, so
  // it is dropped first.
  if (tree.empty()) erase_id_list(key);
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->batch.insert(kelm::Tree::as_bytes(key), std::move(value));
  return {};
}

DbResult<void> WriteSet::put(std::string_view tree, std::string_view key, kelm::IVec value) {
  if (tree.empty()) erase_id_list(key);
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->batch.insert_value(kelm::Tree::as_bytes(key), std::move(value));
  return {};
}

DbResult<void> WriteSet::put(std::string_view tree, std::string_view key, std::string_view value) {
  return put(tree, key, std::vector<uint8_t>(value.begin(), value.end()));
}

DbResult<void> WriteSet::remove(std::string_view tree, std::string_view key) {
  if (tree.empty()) erase_id_list(key);
  auto s = staged(tree);
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->batch.remove(key);
  return {};
}

// Moves the changed lists into the default tree's batch, as a value or as a removal, and forgets
// them all. It must run before the batches are taken, or list changes would be lost.
DbResult<void> WriteSet::stage_id_lists() {
  if (id_lists_.empty()) return {};
  auto s = staged("");
  if (!s) return std::unexpected(std::move(s.error()));
  (*s)->batch.reserve(id_lists_.size());
  // Each list is encoded straight into its value (long lists are the bulk
  // of a commit's bytes).
  for (auto& [key, list] : id_lists_) {
    if (!list.dirty_) continue;
    if (list.present_) {
      (*s)->batch.insert_value(kelm::Tree::as_bytes(key), encoded_id_list(list.ids()));
    } else {
      (*s)->batch.remove(std::string_view(key));
    }
  }
  id_lists_.clear();
  return {};
}

// Hands over the non-empty batches and leaves the set empty. The set is emptied before the store
// is called, so after a failure the writes are no longer staged here. Values read ahead are
// dropped because the writes may make them stale.
DbResult<void> WriteSet::apply() {
  preloaded_.clear();
  if (auto r = stage_id_lists(); !r) return r;
  std::vector<std::pair<kelm::Tree, kelm::Batch>> batches;
  for (auto& [_, s] : staged_) {
    if (s.batch.size() != 0) batches.emplace_back(std::move(s.tree), std::move(s.batch));
  }
  staged_.clear();
  if (batches.empty()) return {};
  if (auto r = kelm::apply_batches(std::move(batches)); !r) return std::unexpected(DbError(r.error()));
  return {};
}

DbResult<void> WriteSet::apply_as_load() {
  preloaded_.clear();
  if (auto r = stage_id_lists(); !r) return r;
  // Checked after the lists are staged, as that may add the default tree's entry. The load path
  // takes a single batch, so any other tree in the set, even one only read, sends the work to
  // apply; its own staging step then finds no lists and returns at once.
  if (staged_.size() != 1 || !staged_.begin()->first.empty()) return apply();
  Staged s = std::move(staged_.begin()->second);
  staged_.clear();
  if (s.batch.size() == 0) return {};
  if (auto r = kelm::apply_load_batch(s.tree, std::move(s.batch)); !r) return std::unexpected(DbError(r.error()));
  return {};
}

}  // namespace zudizid::storage
