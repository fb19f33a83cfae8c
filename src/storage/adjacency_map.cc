/*
 * Keeps each node's list of entries in numbered slots and finds them by id through a hash table of
 * slot numbers. An insertion looks the id up, grows the table, builds the pair in a slot and then
 * enters that slot in the table; an erase runs the other way, leaving the table while the id can
 * still be read. A list reads its entries through one pointer, and a flag bit in its capacity word
 * decides whether dropping the list frees that memory. The slot bitmap drives iteration,
 * destruction and table rebuilding, so it must agree with which pairs are constructed.
 */
#include "storage/adjacency_map.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "common/huge_pages.h"
#include "common/parallel.h"

namespace zudizid::storage {

// ---- AdjacencyList

AdjacencyList::AdjacencyList(std::size_t n) {
  reallocate(n);
  for (std::size_t i = 0; i < n; ++i) new (data_ + i) AdjacencyEntry{};
  size_ = static_cast<uint32_t>(n);
}

AdjacencyList::AdjacencyList(std::initializer_list<AdjacencyEntry> entries) {
  reallocate(entries.size());
  std::copy(entries.begin(), entries.end(), data_);
  size_ = static_cast<uint32_t>(entries.size());
}

AdjacencyList::AdjacencyList(const AdjacencyList& other) {
  if (other.size_ == 0) return;
  reallocate(other.size_);
  std::memcpy(data_, other.data_, other.size_ * sizeof(AdjacencyEntry));
  size_ = other.size_;
}

// May allocate, and so may throw, when `other` is borrowed: the entries are copied because the
// arena stays with the map and could go before this list does. An owned block just changes hands.
AdjacencyList::AdjacencyList(AdjacencyList&& other) {
  if (other.borrowed()) {
    if (other.size_ > 0) {
      reallocate(other.size_);
      std::memcpy(data_, other.data_, other.size_ * sizeof(AdjacencyEntry));
      size_ = other.size_;
    }
    other.data_ = nullptr;
    other.size_ = other.cap_ = 0;
    return;
  }
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  cap_ = std::exchange(other.cap_, 0);
}

AdjacencyList& AdjacencyList::operator=(const AdjacencyList& other) {
  if (this == &other) return *this;
  // When the entries fit they are written over the present storage, so a borrowed list stays in
  // its range. Otherwise the copy is built first, and a failed allocation leaves this list as it
  // was.
  if (capacity() < other.size_) {
    AdjacencyList copy(other);
    return *this = std::move(copy);
  }
  if (other.size_ > 0) std::memmove(data_, other.data_, other.size_ * sizeof(AdjacencyEntry));
  size_ = other.size_;
  return *this;
}

AdjacencyList& AdjacencyList::operator=(AdjacencyList&& other) {
  if (this == &other) return *this;
  if (other.borrowed()) {
    *this = static_cast<const AdjacencyList&>(other);
    other.data_ = nullptr;
    other.size_ = other.cap_ = 0;
    return *this;
  }
  release();
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  cap_ = std::exchange(other.cap_, 0);
  return *this;
}

// `n` must not exceed kMaxSize, since the top bit of cap_ is the flag. Capacity equals size here:
// with n = 3, cap_ is 0x80000003 and capacity() is 3, so the next push_back moves the list to its
// own storage with room for max(4, 6) = 6.
void AdjacencyList::borrow(AdjacencyEntry* at, uint32_t n) {
  release();
  data_ = at;
  size_ = n;
  cap_ = n | kBorrowed;
}

// Borrowed memory is left alone, as its arena frees it. Entries need no destructor calls, being
// trivially destructible.
void AdjacencyList::release() noexcept {
  if (!borrowed() && data_ != nullptr) ::operator delete(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

// Needs `n` to be at least size_, or the copy overruns the new block. The old storage goes only
// after the copy, and cap_ is set without the flag, which is how a borrowed list becomes an owning
// one.
void AdjacencyList::reallocate(std::size_t n) {
  if (n > kMaxSize) throw std::length_error("an adjacency list holds at most 2^31 - 1 entries");
  auto* fresh = static_cast<AdjacencyEntry*>(::operator new(std::max<std::size_t>(n, 1) * sizeof(AdjacencyEntry)));
  if (size_ > 0) std::memcpy(fresh, data_, size_ * sizeof(AdjacencyEntry));
  // release() zeroes size_, so the count is saved across it.
  const uint32_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  cap_ = static_cast<uint32_t>(n);
}

void AdjacencyList::reserve(std::size_t n) {
  if (n > capacity()) reallocate(n);
}

void AdjacencyList::push_back(const AdjacencyEntry& entry) {
  if (size_ == capacity()) {
    const AdjacencyEntry copy = entry;  // `entry` may be one of ours
    reallocate(std::max<std::size_t>(4, std::size_t{size_} * 2));
    data_[size_++] = copy;
    return;
  }
  data_[size_++] = entry;
}

void AdjacencyList::resize(std::size_t n) {
  reserve(n);
  for (std::size_t i = size_; i < n; ++i) new (data_ + i) AdjacencyEntry{};
  size_ = static_cast<uint32_t>(n);
}

AdjacencyList::iterator AdjacencyList::insert(const_iterator at, const AdjacencyEntry& entry) {
  // The position is kept as an index and the entry as a copy because both `at` and `entry` may
  // point into storage that reallocate frees or memmove shifts.
  const std::size_t i = static_cast<std::size_t>(at - data_);
  const AdjacencyEntry copy = entry;
  if (size_ == capacity()) reallocate(std::max<std::size_t>(4, std::size_t{size_} * 2));
  std::memmove(data_ + i + 1, data_ + i, (size_ - i) * sizeof(AdjacencyEntry));
  data_[i] = copy;
  ++size_;
  return data_ + i;
}

// Capacity is untouched, so a borrowed list that shrinks can later grow back within its range.
AdjacencyList::iterator AdjacencyList::erase(const_iterator first, const_iterator last) {
  const std::size_t i = static_cast<std::size_t>(first - data_), n = static_cast<std::size_t>(last - first);
  std::memmove(data_ + i, data_ + i + n, (size_ - i - n) * sizeof(AdjacencyEntry));
  size_ -= static_cast<uint32_t>(n);
  return data_ + i;
}

// Order counts here: the same entries in another sequence compare unequal. The four-iterator form
// also covers lists of different lengths.
bool operator==(const AdjacencyList& a, const AdjacencyList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---- arenas

void FreeArena::operator()(AdjacencyEntry* p) const noexcept { std::free(p); }

AdjacencyArena new_arena(std::size_t n) {
  const std::size_t count = std::max<std::size_t>(n, 1);
  // Without this check the product could wrap and malloc would return a block far smaller than
  // asked for.
  if (count > SIZE_MAX / sizeof(AdjacencyEntry)) throw std::bad_alloc();
  void* p = std::malloc(count * sizeof(AdjacencyEntry));
  if (p == nullptr) throw std::bad_alloc();
  common::advise_huge_pages(p, count * sizeof(AdjacencyEntry));
  return AdjacencyArena(static_cast<AdjacencyEntry*>(p));
}

// ---- AdjacencyMap

AdjacencyMap::AdjacencyMap(const AdjacencyMap& other) { copy_from(other); }

AdjacencyMap::AdjacencyMap(AdjacencyMap&& other) noexcept { take_from(other); }

// Expects this map to hold nothing, as pairs still in its slots would not be destroyed. Chunks and
// arenas change owner without moving in memory, so pairs keep their addresses and borrowed lists
// stay valid.
void AdjacencyMap::take_from(AdjacencyMap& other) noexcept {
  chunks_ = std::move(other.chunks_);
  live_bits_ = std::move(other.live_bits_);
  free_ = std::move(other.free_);
  table_ = std::move(other.table_);
  arenas_ = std::move(other.arenas_);
  arena_sizes_ = std::move(other.arena_sizes_);
  kept_ = std::move(other.kept_);
  kept_entries_ = std::exchange(other.kept_entries_, 0);
  used_ = std::exchange(other.used_, 0);
  live_ = std::exchange(other.live_, 0);
  // A moved-from vector is only promised to be in some valid state, so each is emptied explicitly
  // to match the zeroed counters.
  other.chunks_.clear();
  other.live_bits_.clear();
  other.free_.clear();
  other.table_.clear();
  other.arenas_.clear();
  other.arena_sizes_.clear();
}

AdjacencyMap& AdjacencyMap::operator=(const AdjacencyMap& other) {
  if (this == &other) return *this;
  // Copying into a temporary first means that a throw while copying leaves this map unchanged.
  AdjacencyMap copy(other);
  return *this = std::move(copy);
}

AdjacencyMap& AdjacencyMap::operator=(AdjacencyMap&& other) noexcept {
  if (this == &other) return *this;
  destroy_all();
  take_from(other);
  return *this;
}

AdjacencyMap::~AdjacencyMap() { destroy_all(); }

// Chunks are raw bytes, so the pairs' destructors must be run by hand, before the bitmap that
// tells which slots hold one is cleared.
void AdjacencyMap::destroy_all() noexcept {
  for (uint32_t i = 0; i < used_; ++i) {
    if (live(i)) slot(i)->~value_type();
  }
  chunks_.clear();
  live_bits_.clear();
  free_.clear();
  table_.clear();
  arenas_.clear();
  arena_sizes_.clear();
  kept_.reset();
  kept_entries_ = 0;
  used_ = 0;
  live_ = 0;
}

void AdjacencyMap::clear() { destroy_all(); }

// Copies of lists own their storage, so the new map has no arenas, whatever `other` borrowed from.
// Slots are numbered afresh, without the gaps left by erasures.
void AdjacencyMap::copy_from(const AdjacencyMap& other) {
  reserve(other.live_);
  for (const auto& [node, list] : other) try_emplace(node, AdjacencyList(list));
}

// Returns the first live slot at or after `i`, or used_, which is also end(). For i = 70 it shifts
// word 1 by 6; if slot 75 is next, 5 zero bits follow and 70 + 5 = 75. If the word has nothing
// left, (70 | 63) + 1 = 128 starts the next one.
uint32_t AdjacencyMap::next_live(uint32_t i) const {
  while (i < used_) {
    const uint64_t word = live_bits_[i >> 6] >> (i & 63);
    if (word != 0) {
      i += static_cast<uint32_t>(std::countr_zero(word));
      return std::min(i, used_);
    }
    i = (i | 63) + 1;
  }
  return used_;
}

uint32_t AdjacencyMap::lookup(const common::Uuid& node) const {
  // An empty table would make the mask wrap to all ones. Otherwise the loop ends because at least
  // half the cells are kNone.
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t at = hash_of(node) & mask;; at = (at + 1) & mask) {
    const uint32_t s = table_[at];
    if (s == kNone) return kNone;
    if (slot(s)->first == node) return s;
  }
}

void AdjacencyMap::grow_table(std::size_t lists) {
  // At most half full: probes stay short for any mix of ids.
  std::size_t want = std::bit_ceil(std::max<std::size_t>(16, lists * 2));
  // The table is not shrunk. When it grows, cells are refilled from the live slots, since a new
  // mask changes where ids belong: 8 lists fit 16 cells, 9 need 32.
  if (want <= table_.size()) return;
  table_.assign(want, kNone);
  for (uint32_t i = 0; i < used_; ++i) {
    if (live(i)) index(i);
  }
}

void AdjacencyMap::reserve(std::size_t n) { grow_table(n); }

// Does not look for the id or for a full table: callers make sure that the slot is not indexed yet
// and that grow_table has made room.
void AdjacencyMap::index(uint32_t s) {
  const std::size_t mask = table_.size() - 1;
  std::size_t at = hash_of(slot(s)->first) & mask;
  while (table_[at] != kNone) at = (at + 1) & mask;
  table_[at] = s;
}

// Must run while the pair is still constructed, because its id gives the start of the probe.
void AdjacencyMap::unindex(uint32_t s) {
  const std::size_t mask = table_.size() - 1;
  std::size_t hole = hash_of(slot(s)->first) & mask;
  while (table_[hole] != s) hole = (hole + 1) & mask;
  // Backward shift: every entry after the hole whose probe passed the hole
  // moves into it, so that no lookup stops early at an empty place.
  for (std::size_t at = (hole + 1) & mask; table_[at] != kNone; at = (at + 1) & mask) {
    const std::size_t home = hash_of(slot(table_[at])->first) & mask;
    // Compares distances, masked so that they hold across the table's wrap. Say cells 5, 6, 7 hold
    // ids with homes 5, 6, 5 and cell 5 is vacated. Cell 6 stays, as 0 < 1; cell 7 moves to 5, as
    // 2 >= 2, and cell 7 becomes the hole that is finally emptied.
    if (((at - home) & mask) >= ((at - hole) & mask)) {
      table_[hole] = table_[at];
      hole = at;
    }
  }
  table_[hole] = kNone;
}

uint32_t AdjacencyMap::place(const common::Uuid& node, AdjacencyList&& list) {
  const bool reuse = !free_.empty();
  uint32_t s;
  if (reuse) {
    s = free_.back();
  } else {
    // Keeps slot numbers below kNone, which marks an empty table cell.
    if (used_ == kNone - 1) throw std::length_error("an adjacency map holds at most 2^32 - 2 lists");
    s = used_;
    // Slot 16384 is the first of chunk 1. The chunk may exist already, since emptying the map by
    // erase resets used_ but keeps the chunks; hence the test against size().
    if ((s >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<Raw[]>(kChunkSize));
    if ((s >> 6) == live_bits_.size()) live_bits_.push_back(0);
  }
  new (chunks_[s >> kChunkBits][s & (kChunkSize - 1)].bytes) value_type(node, std::move(list));
  // Bookkeeping follows construction, so if building the pair throws, the slot is still free and
  // is handed out next time.
  if (reuse) {
    free_.pop_back();
  } else {
    ++used_;
  }
  live_bits_[s >> 6] |= uint64_t{1} << (s & 63);
  ++live_;
  return s;
}

std::pair<AdjacencyMap::iterator, bool> AdjacencyMap::try_emplace(const common::Uuid& node, AdjacencyList list) {
  if (uint32_t s = lookup(node); s != kNone) return std::pair<iterator, bool>(iterator(this, s), false);
  // Growing must come before place: a rebuild indexes every live slot, and the new one would then
  // be entered twice.
  grow_table(live_ + 1);
  const uint32_t s = place(node, std::move(list));
  index(s);
  return std::pair<iterator, bool>(iterator(this, s), true);
}

std::pair<AdjacencyMap::iterator, bool> AdjacencyMap::insert_or_assign(const common::Uuid& node, AdjacencyList list) {
  if (uint32_t s = lookup(node); s != kNone) {
    slot(s)->second = std::move(list);
    return std::pair<iterator, bool>(iterator(this, s), false);
  }
  return try_emplace(node, std::move(list));
}

bool AdjacencyMap::emplace_borrowed(const common::Uuid& node, AdjacencyEntry* at, uint32_t n) {
  if (lookup(node) != kNone) return false;
  add_borrowed(node, at, n);
  return true;
}

void AdjacencyMap::add_borrowed(const common::Uuid& node, AdjacencyEntry* at, uint32_t n) {
  grow_table(live_ + 1);
  // The pair is built with an empty list that borrows afterwards, because moving a borrowed list
  // into the pair would copy its entries.
  const uint32_t s = place(node, AdjacencyList());
  slot(s)->second.borrow(at, n);
  index(s);
}

AdjacencyEntry* AdjacencyMap::adopt(AdjacencyArena arena, std::size_t n) {
  // arenas_ and arena_sizes_ run in parallel, so the size is taken back if the second push fails.
  arena_sizes_.push_back(n);
  try {
    arenas_.push_back(std::move(arena));
  } catch (...) {
    arena_sizes_.pop_back();
    throw;
  }
  return arenas_.back().get();
}

// Must keep using the same hash and probing as lookup. adopt_layout does not recompute hashes, so
// a table made with a different hash_of would pass its checks and misdirect lookups.
std::vector<uint32_t> AdjacencyMap::table_for(std::span<const common::Uuid> ids) {
  // As grow_table sizes it and index fills it, slot by slot.
  const std::size_t cells = std::bit_ceil(std::max<std::size_t>(16, ids.size() * 2));
  std::vector<uint32_t> table(cells, kNone);
  const std::size_t mask = cells - 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::size_t at = hash_of(ids[i]) & mask;
    while (table[at] != kNone) at = (at + 1) & mask;
    table[at] = static_cast<uint32_t>(i);
  }
  return table;
}

bool AdjacencyMap::adopt_layout(std::shared_ptr<void> keep, std::span<const common::Uuid> ids,
                                std::span<const uint64_t> offsets, AdjacencyEntry* entries, std::size_t entry_count,
                                std::span<const uint32_t> table) {
  const std::size_t n = ids.size();
  if (used_ != 0 || n >= kNone - 1 || offsets.size() != n + 1 || offsets[0] != 0 || offsets[n] != entry_count ||
      table.size() != std::bit_ceil(std::max<std::size_t>(16, n * 2))) {
    return false;
  }
  // With the first offset 0, the last entry_count and none decreasing, each range lies inside
  // `entries`. Offsets 0, 3, 3, 7 give lists of 3, 0 and 4 entries.
  for (std::size_t i = 0; i < n; ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] - offsets[i] > AdjacencyList::kMaxSize) return false;
  }
  std::size_t filled = 0;
  for (uint32_t cell : table) {
    if (cell == kNone) continue;
    if (cell >= n) return false;
    ++filled;
  }
  // Exactly n filled cells in a table of at least 2n leaves the empty ones that end a probe.
  if (filled != n) return false;
  const std::size_t chunks = (n + kChunkSize - 1) / kChunkSize;
  chunks_.resize(chunks);
  for (auto& chunk : chunks_) chunk = std::make_unique_for_overwrite<Raw[]>(kChunkSize);
  // Each chunk's pairs are written by one thread: a chunk is only ever
  // touched by the thread that fills it.
  common::parallel_for(chunks, [&](std::size_t c) {
    const std::size_t hi = std::min(n, (c + 1) * kChunkSize);
    for (std::size_t i = c * kChunkSize; i < hi; ++i) {
      auto* pair = new (chunks_[c][i & (kChunkSize - 1)].bytes) value_type(ids[i], AdjacencyList());
      pair->second.borrow(entries + offsets[i], static_cast<uint32_t>(offsets[i + 1] - offsets[i]));
    }
  });
  live_bits_.assign((n + 63) / 64, ~uint64_t{0});
  // For n = 70 the second word becomes (1 << 6) - 1, covering slots 64 to 69. A multiple of 64
  // must skip this, as the formula would give 0 and hide 64 lists.
  if (n % 64 != 0) live_bits_.back() = (uint64_t{1} << (n % 64)) - 1;
  table_.assign(table.begin(), table.end());
  used_ = static_cast<uint32_t>(n);
  live_ = n;
  kept_ = std::move(keep);
  kept_entries_ = entry_count;
  return true;
}

AdjacencyMap::iterator AdjacencyMap::find(const common::Uuid& node) {
  const uint32_t s = lookup(node);
  return s == kNone ? end() : iterator(this, s);
}

AdjacencyMap::const_iterator AdjacencyMap::find(const common::Uuid& node) const {
  const uint32_t s = lookup(node);
  return s == kNone ? end() : const_iterator(this, s);
}

AdjacencyList& AdjacencyMap::at(const common::Uuid& node) {
  const uint32_t s = lookup(node);
  if (s == kNone) throw std::out_of_range("no adjacency list for node " + node.to_string());
  return slot(s)->second;
}

const AdjacencyList& AdjacencyMap::at(const common::Uuid& node) const {
  return const_cast<AdjacencyMap*>(this)->at(node);
}

AdjacencyMap::iterator AdjacencyMap::erase(const_iterator at) {
  const uint32_t s = at.at_;
  unindex(s);
  slot(s)->~value_type();
  live_bits_[s >> 6] &= ~(uint64_t{1} << (s & 63));
  --live_;
  free_.push_back(s);
  // The table needs no clearing, as unindex has already emptied each cell; table and chunks stay
  // allocated for later insertions.
  if (live_ == 0) {
    // Nothing borrows any more: the arenas go, and the slots start over.
    arenas_.clear();
    arena_sizes_.clear();
    kept_.reset();
    kept_entries_ = 0;
    free_.clear();
    std::fill(live_bits_.begin(), live_bits_.end(), 0);
    used_ = 0;
    return end();
  }
  return iterator(this, next_live(s + 1));
}

std::size_t AdjacencyMap::erase(const common::Uuid& node) {
  const uint32_t s = lookup(node);
  if (s == kNone) return 0;
  erase(const_iterator(this, s));
  return 1;
}

// Suppose an arena of 100 is full and a list of 10 outgrows its range, now holding 11 with
// capacity 20. Held is 100 + 20, in use 90 + 11, so 19 are unused: 10 left behind and 9 spare.
// Borrowed capacity is not added, being counted with its arena.
std::size_t AdjacencyMap::unused_entries() const {
  std::size_t held = kept_entries_, in_use = 0;
  for (std::size_t n : arena_sizes_) held += n;
  for (uint32_t i = 0; i < used_; ++i) {
    if (!live(i)) continue;
    const AdjacencyList& list = slot(i)->second;
    in_use += list.size();
    if (!list.borrowed()) held += list.capacity();
  }
  return held - in_use;
}

void AdjacencyMap::compact() {
  std::size_t total = 0;
  for (uint32_t i = 0; i < used_; ++i) {
    if (live(i)) total += slot(i)->second.size();
  }
  // Allocated before any list is touched, so a failure here leaves the map as it was.
  AdjacencyArena arena = new_arena(total);
  AdjacencyEntry* at = arena.get();
  for (uint32_t i = 0; i < used_; ++i) {
    if (!live(i)) continue;
    AdjacencyList& list = slot(i)->second;
    const uint32_t n = list.size_;
    // The copy must precede borrow, which frees the list's own storage. Lists come out with no
    // spare capacity, so the next append to one moves it out of the arena.
    if (n > 0) std::memcpy(at, list.data_, n * sizeof(AdjacencyEntry));
    list.borrow(at, n);
    at += n;
  }
  // Old arenas can go only now, after the last list has been copied out of them.
  arenas_.clear();
  arena_sizes_.clear();
  kept_.reset();
  kept_entries_ = 0;
  arenas_.push_back(std::move(arena));
  arena_sizes_.push_back(total);
}

bool operator==(const AdjacencyMap& a, const AdjacencyMap& b) {
  // Ids are distinct within a map, so equal sizes plus finding each node of `a` in `b` means that
  // the node sets match.
  if (a.size() != b.size()) return false;
  for (const auto& [node, list] : a) {
    auto it = b.find(node);
    if (it == b.end() || !(it->second == list)) return false;
  }
  return true;
}

}  // namespace zudizid::storage
