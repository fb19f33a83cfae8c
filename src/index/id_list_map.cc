/*
 * Stores property values with their id lists in one dense array and finds them through a table of
 * 64-bit words. Lookups, additions and removals all begin with place_of, which walks the table
 * from the place given by the low half of the hash. The array and the table share entry numbers,
 * so they must change together: add appends the entry and then puts its word, and remove repoints
 * the last entry's word before that entry moves.
 */
#include "index/id_list_map.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace zudizid::index {

// ---- IdList

IdList::IdList(IdList&& other) noexcept { take(other); }

IdList& IdList::operator=(IdList&& other) noexcept {
  if (this != &other) {
    release();
    take(other);
  }
  return *this;
}

// Expects this list to own no storage. Leaving other with size and capacity 0 makes its destructor
// free nothing, so the storage has one owner.
void IdList::take(IdList& other) noexcept {
  if (other.cap_ == 0) {
    one_ = other.one_;
  } else {
    many_ = other.many_;
  }
  size_ = std::exchange(other.size_, 0);
  cap_ = std::exchange(other.cap_, 0);
}

void IdList::release() noexcept {
  if (cap_ != 0) ::operator delete(many_);
  cap_ = 0;
  size_ = 0;
}

void IdList::push_back(const common::Uuid& id) {
  if (size_ == 0 && cap_ == 0) {
    one_ = id;
    size_ = 1;
    return;
  }
  // An id held in place counts as capacity 1: the second id moves both to storage for 4, and the
  // fifth doubles that to 8.
  if (size_ == std::max<uint32_t>(cap_, 1)) {
    if (size_ == 0xFFFFFFFFu / 2) throw std::length_error("a hash index key holds at most 2^31 - 1 ids");
    const uint32_t cap = std::max<uint32_t>(4, size_ * 2);
    auto* fresh = static_cast<common::Uuid*>(::operator new(std::size_t{cap} * sizeof(common::Uuid)));
    // The copy must come before many_ is set, because many_ shares its bytes with one_; ids()
    // still picks the old storage by the unchanged cap_.
    std::memcpy(static_cast<void*>(fresh), ids().data(), std::size_t{size_} * sizeof(common::Uuid));
    if (cap_ != 0) ::operator delete(many_);
    many_ = fresh;
    cap_ = cap;
  }
  many_[size_++] = id;
}

void IdList::remove(const common::Uuid& id) {
  if (cap_ == 0) {
    if (size_ == 1 && one_ == id) size_ = 0;
    return;
  }
  size_ = static_cast<uint32_t>(std::remove(many_, many_ + size_, id) - many_);
}

// ---- IdListMap

void IdListMap::reserve(std::size_t keys) {
  if (keys > kNone - 1) throw std::length_error("a hash index shard holds at most 2^32 - 2 keys");
  entries_.reserve(keys);
  // At most half full: probes stay short.
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(16, keys * 2));
  // Eight keys want 16 places and nine want 32, the next power of two after 18.
  if (want <= table_.size()) return;
  std::vector<uint64_t> old = std::exchange(table_, std::vector<uint64_t>(want, 0));
  for (uint64_t w : old) {
    if (w != 0) put(w);
  }
}

void IdListMap::trim() {
  if (entries_.capacity() - entries_.size() > entries_.size() / 4) entries_.shrink_to_fit();
}

void IdListMap::clear() {
  std::vector<Entry>().swap(entries_);
  std::vector<uint64_t>().swap(table_);
}

uint32_t IdListMap::place_of(const PropertyValue& key, uint32_t hash_low) const {
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  // The walk ends because at least half the places are empty.
  for (std::size_t at = hash_low & mask;; at = (at + 1) & mask) {
    const uint64_t w = table_[at];
    if (w == 0) return kNone;
    if (static_cast<uint32_t>(w) == hash_low && key_identical(entries_[entry_of(w)].key, key)) {
      return static_cast<uint32_t>(at);
    }
  }
}

// The word must be in the table: this walk does not stop at an empty place.
std::size_t IdListMap::place_of_entry(uint32_t entry, uint32_t hash_low) const {
  const std::size_t mask = table_.size() - 1;
  const uint64_t w = word(entry, hash_low);
  std::size_t at = hash_low & mask;
  while (table_[at] != w) at = (at + 1) & mask;
  return at;
}

void IdListMap::put(uint64_t w) {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = static_cast<uint32_t>(w) & mask;
  while (table_[at] != 0) at = (at + 1) & mask;
  table_[at] = w;
}

void IdListMap::vacate(std::size_t hole) {
  const std::size_t mask = table_.size() - 1;
  // Backward shift: every word after the hole whose probe passed the hole
  // moves into it, so that no lookup stops early at an empty place.
  for (std::size_t at = (hole + 1) & mask; table_[at] != 0; at = (at + 1) & mask) {
    const std::size_t home = static_cast<uint32_t>(table_[at]) & mask;
    // With 16 places and the hole at 14, a word at 1 whose home is 14 has travelled 3 places and
    // moves. One whose home is 15 has travelled 2 and stays, since a lookup starting at 15 would
    // miss it at 14.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = 0;
}

const IdListMap::Entry* IdListMap::find(const PropertyValue& key, std::uint64_t hash) const {
  const uint32_t at = place_of(key, low(hash));
  return at == kNone ? nullptr : &entries_[entry_of(table_[at])];
}

void IdListMap::add(PropertyValue key, std::uint64_t hash, const common::Uuid& id) {
  if (const uint32_t at = place_of(key, low(hash)); at != kNone) {
    entries_[entry_of(table_[at])].ids.push_back(id);
    return;
  }
  if ((entries_.size() + 1) * 2 > table_.size()) {
    // Entries and table double.
    reserve(std::max<std::size_t>(8, entries_.size() * 2));
  }
  const auto entry = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{std::move(key), IdList(id)});
  put(word(entry, low(hash)));
}

void IdListMap::remove(const PropertyValue& key, std::uint64_t hash, const common::Uuid& id) {
  const uint32_t at = place_of(key, low(hash));
  if (at == kNone) return;
  const uint32_t entry = entry_of(table_[at]);
  entries_[entry].ids.remove(id);
  if (entries_[entry].ids.size() > 0) return;
  vacate(at);
  const auto last = static_cast<uint32_t>(entries_.size() - 1);
  if (entry != last) {
    const uint32_t last_low = low(hash_of(entries_[last].key));
    // Searched for only now, since vacate may have shifted this word. Left unchanged, it would
    // name an entry past the end after pop_back.
    table_[place_of_entry(last, last_low)] = word(entry, last_low);
    entries_[entry] = std::move(entries_[last]);
  }
  entries_.pop_back();
}

}  // namespace zudizid::index
