// AdjacencyList and AdjacencyMap: one side of the in-memory adjacency
// (node id -> the node's entries), laid out for a graph of millions of
// nodes: no allocation per node, and lists loaded at open packed in large
// arrays.
//
// AdjacencyMap keeps its (id, list) pairs in slots numbered densely from 0,
// in chunks that never move, and finds a slot by id through one flat table
// of slot numbers (open addressing, linear probing). A pair keeps its
// address from insertion until it is erased, as in std::unordered_map; an
// erased slot is reused by a later insertion. Iteration runs over the slots
// in number order: the order of insertion until something is erased.
//
// An AdjacencyList is a vector of entries whose storage is either its own
// or borrowed: a range of an arena the map owns. A load (the pieces a clean
// close stored, a rebuild from the edge records) fills one arena per batch
// of lists and lets each list borrow its range, so a million lists cost a
// few allocations. A borrowed list changes in place while it fits its
// range; a list that outgrows its range moves to storage of its own (the
// overflow), leaving the range unused until compact() packs every list
// into one new arena. Moving or copying a borrowed list out of its map
// copies its entries: a list never borrows from an arena but its map's.
//
// Thread rules are those of the standard containers: const members may run
// side by side; anything else needs the map alone. Readers holding the
// side's shared lock write only an entry's ends word, atomically
// (adjacency_entry.h), which is allowed for borrowed entries as for owned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "storage/adjacency_entry.h"

namespace zudizid::storage {

static_assert(std::is_trivially_copyable_v<AdjacencyEntry> && std::is_trivially_destructible_v<AdjacencyEntry>);

class AdjacencyList {
 public:
  using value_type = AdjacencyEntry;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = AdjacencyEntry&;
  using const_reference = const AdjacencyEntry&;
  using iterator = AdjacencyEntry*;
  using const_iterator = const AdjacencyEntry*;

  // The most entries one list holds.
  static constexpr std::size_t kMaxSize = (std::size_t{1} << 31) - 1;

  AdjacencyList() noexcept = default;
  // `n` entries with unknown ends and a zero id.
  explicit AdjacencyList(std::size_t n);
  AdjacencyList(std::initializer_list<AdjacencyEntry> entries);
  AdjacencyList(const AdjacencyList& other);
  // Takes `other`'s storage when it is its own, else copies its entries;
  // `other` is left empty either way.
  AdjacencyList(AdjacencyList&& other);
  AdjacencyList& operator=(const AdjacencyList& other);
  AdjacencyList& operator=(AdjacencyList&& other);
  ~AdjacencyList() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_ & kCapMask; }
  // Whether the entries lie in an arena of the map (tests, compaction).
  bool borrowed() const { return (cap_ & kBorrowed) != 0; }

  AdjacencyEntry* data() { return data_; }
  const AdjacencyEntry* data() const { return data_; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_iterator cbegin() const { return data_; }
  const_iterator cend() const { return data_ + size_; }
  AdjacencyEntry& operator[](std::size_t i) { return data_[i]; }
  const AdjacencyEntry& operator[](std::size_t i) const { return data_[i]; }
  AdjacencyEntry& front() { return data_[0]; }
  const AdjacencyEntry& front() const { return data_[0]; }
  AdjacencyEntry& back() { return data_[size_ - 1]; }
  const AdjacencyEntry& back() const { return data_[size_ - 1]; }
  operator std::span<const AdjacencyEntry>() const { return {data_, size_}; }

  void reserve(std::size_t n);
  void push_back(const AdjacencyEntry& entry);
  template <class... Args>
  AdjacencyEntry& emplace_back(Args&&... args) {
    push_back(AdjacencyEntry{std::forward<Args>(args)...});
    return back();
  }
  void pop_back() { --size_; }
  iterator insert(const_iterator at, const AdjacencyEntry& entry);
  iterator erase(const_iterator at) { return erase(at, at + 1); }
  iterator erase(const_iterator first, const_iterator last);
  void clear() { size_ = 0; }
  // Grows with entries of unknown ends and a zero id, or drops the last.
  void resize(std::size_t n);

  friend bool operator==(const AdjacencyList& a, const AdjacencyList& b);

 private:
  friend class AdjacencyMap;
  static constexpr uint32_t kBorrowed = 0x80000000u;
  static constexpr uint32_t kCapMask = kBorrowed - 1;

  // Drops the entries and takes the `n` at `at`, in an arena that outlives
  // the list.
  void borrow(AdjacencyEntry* at, uint32_t n);
  // Moves the entries to storage of its own with room for `n`.
  void reallocate(std::size_t n);
  void release() noexcept;

  AdjacencyEntry* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;  // capacity, with kBorrowed set when data_ is in an arena
};
static_assert(sizeof(AdjacencyList) == 16);

// Storage for entries that a load writes before anything reads them: left
// unconstructed (each entry must be written whole before it is read), and
// in huge pages where it spans whole ones, so that filling millions of
// entries writes each once and faults rarely.
struct FreeArena {
  void operator()(AdjacencyEntry* p) const noexcept;
};
using AdjacencyArena = std::unique_ptr<AdjacencyEntry[], FreeArena>;
// Room for `n` entries (at least one); std::bad_alloc when there is none.
AdjacencyArena new_arena(std::size_t n);

class AdjacencyMap {
 public:
  using key_type = common::Uuid;
  using mapped_type = AdjacencyList;
  using value_type = std::pair<const common::Uuid, AdjacencyList>;
  using size_type = std::size_t;

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AdjacencyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    Iter() = default;
    Iter(const Iter&) = default;
    Iter& operator=(const Iter&) = default;
    template <bool C = Const>
      requires C
    Iter(const Iter<false>& other) : map_(other.map_), at_(other.at_) {}
    reference operator*() const { return *map_->slot(at_); }
    pointer operator->() const { return map_->slot(at_); }
    Iter& operator++() {
      at_ = map_->next_live(at_ + 1);
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }

   private:
    friend class AdjacencyMap;
    friend class Iter<!Const>;
    using MapPtr = std::conditional_t<Const, const AdjacencyMap*, AdjacencyMap*>;
    Iter(MapPtr map, uint32_t at) : map_(map), at_(at) {}
    MapPtr map_ = nullptr;
    uint32_t at_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  AdjacencyMap() = default;
  AdjacencyMap(const AdjacencyMap& other);
  AdjacencyMap(AdjacencyMap&& other) noexcept;
  AdjacencyMap& operator=(const AdjacencyMap& other);
  AdjacencyMap& operator=(AdjacencyMap&& other) noexcept;
  ~AdjacencyMap();

  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // Room for `n` lists without growing the table.
  void reserve(std::size_t n);
  void clear();

  iterator begin() { return {this, next_live(0)}; }
  iterator end() { return {this, used_}; }
  const_iterator begin() const { return {this, next_live(0)}; }
  const_iterator end() const { return {this, used_}; }

  iterator find(const common::Uuid& node);
  const_iterator find(const common::Uuid& node) const;
  bool contains(const common::Uuid& node) const { return lookup(node) != kNone; }
  std::size_t count(const common::Uuid& node) const { return contains(node) ? 1 : 0; }
  // std::out_of_range when `node` has no list.
  AdjacencyList& at(const common::Uuid& node);
  const AdjacencyList& at(const common::Uuid& node) const;
  AdjacencyList& operator[](const common::Uuid& node) { return try_emplace(node).first->second; }

  // As std::unordered_map's: nothing changes when `node` has a list.
  std::pair<iterator, bool> try_emplace(const common::Uuid& node, AdjacencyList list = {});
  std::pair<iterator, bool> emplace(const common::Uuid& node, AdjacencyList list = {}) {
    return try_emplace(node, std::move(list));
  }
  std::pair<iterator, bool> insert_or_assign(const common::Uuid& node, AdjacencyList list);
  iterator erase(const_iterator at);
  std::size_t erase(const common::Uuid& node);

  // Takes `arena` (`n` entries) for lists to borrow from; valid until the
  // map is destroyed, cleared or compacted. The caller then adds the lists
  // with emplace_borrowed, each over its own range of the arena.
  AdjacencyEntry* adopt(AdjacencyArena arena, std::size_t n);
  // try_emplace of a list borrowing the `n` entries at `at` of an adopted
  // arena; false (and nothing borrowed) when `node` has a list already.
  bool emplace_borrowed(const common::Uuid& node, AdjacencyEntry* at, uint32_t n);
  // The same for a node the caller knows has no list (a load whose ids are
  // distinct, checked before): no lookup first.
  void add_borrowed(const common::Uuid& node, AdjacencyEntry* at, uint32_t n);

  // The table of slot numbers a map holds for `ids` in slots 0, 1, ...
  // (distinct ids, no slot free): what adopt_layout takes, so that a writer
  // can store it beside the ids and a load copies it instead of hashing
  // every id again.
  static std::vector<uint32_t> table_for(std::span<const common::Uuid> ids);
  // Fills an empty map with the lists of `ids` in slot order, list i
  // borrowing entries [offsets[i], offsets[i + 1]) of `entries`, and the
  // table `table` (table_for(ids)'s, which this checks only for its size
  // and bounds: the caller vouches for the rest, e.g. by a checksum).
  // `keep` holds the entries' storage (a mapping of a file) until the map
  // is destroyed, cleared or compacted; the lists change in place while
  // they fit their range, so the storage must be writable. False (the map
  // left empty) when the sizes do not fit together.
  bool adopt_layout(std::shared_ptr<void> keep, std::span<const common::Uuid> ids,
                    std::span<const uint64_t> offsets, AdjacencyEntry* entries, std::size_t entry_count,
                    std::span<const uint32_t> table);

  // Hands visit(i, list) the list of nodes[i] (null when it has none), for
  // each i in order. The lookups of the next few nodes are under way while
  // one list is handed over (its table cell, pair and first entries fetched
  // ahead), so that a pass over many nodes waits on memory for several at a
  // time rather than for each in turn.
  template <class Visit>
  void visit_lists(std::span<const common::Uuid> nodes, Visit&& visit) const;

  // Packs every list into one new arena, in slot order, and frees the old
  // arenas and the lists' own storage. Invalidates every pointer into a
  // list, not those to the pairs.
  void compact();
  // Entries held by arenas or lists' own storage that no list uses.
  std::size_t unused_entries() const;

  // Slot access for scans in parallel pieces: slots [0, slot_count()) hold
  // the pairs, a null pointer where a slot is free.
  std::size_t slot_count() const { return used_; }
  const value_type* slot_at(std::size_t i) const { return live(static_cast<uint32_t>(i)) ? slot(static_cast<uint32_t>(i)) : nullptr; }

  // Same nodes with equal lists, whatever the order.
  friend bool operator==(const AdjacencyMap& a, const AdjacencyMap& b);

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr unsigned kChunkBits = 14;
  static constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
  struct alignas(value_type) Raw {
    unsigned char bytes[sizeof(value_type)];
  };

  value_type* slot(uint32_t i) const {
    return std::launder(reinterpret_cast<value_type*>(chunks_[i >> kChunkBits][i & (kChunkSize - 1)].bytes));
  }
  bool live(uint32_t i) const { return (live_bits_[i >> 6] >> (i & 63)) & 1; }
  uint32_t next_live(uint32_t i) const;
  static std::size_t hash_of(const common::Uuid& node);
  // The slot of `node`, or kNone.
  uint32_t lookup(const common::Uuid& node) const;
  // A fresh slot for `node`'s pair (not yet in the table).
  uint32_t place(const common::Uuid& node, AdjacencyList&& list);
  void index(uint32_t slot_number);
  void unindex(uint32_t slot_number);
  void grow_table(std::size_t lists);
  void destroy_all() noexcept;
  void copy_from(const AdjacencyMap& other);
  // Takes `other`'s slots, table and arenas; leaves it empty.
  void take_from(AdjacencyMap& other) noexcept;

  std::vector<std::unique_ptr<Raw[]>> chunks_;
  std::vector<uint64_t> live_bits_;
  std::vector<uint32_t> free_;   // slots erased, reused last first
  std::vector<uint32_t> table_;  // slot numbers by hash, kNone where empty
  std::vector<AdjacencyArena> arenas_;
  std::vector<std::size_t> arena_sizes_;
  // Storage adopt_layout's lists borrow from, and its entry count (counted
  // as an arena's).
  std::shared_ptr<void> kept_;
  std::size_t kept_entries_ = 0;
  uint32_t used_ = 0;  // slots ever handed out: [0, used_)
  std::size_t live_ = 0;
};

inline std::size_t AdjacencyMap::hash_of(const common::Uuid& node) {
  // Ids are mostly random, but tests and callers may hand in patterned
  // ones: the words are mixed whole.
  uint64_t h = node.word(0) * 0x9E3779B97F4A7C15ull ^ node.word(1);
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

template <class Visit>
void AdjacencyMap::visit_lists(std::span<const common::Uuid> nodes, Visit&& visit) const {
  const std::size_t n = nodes.size();
  if (table_.empty()) {
    for (std::size_t i = 0; i < n; ++i) visit(i, static_cast<const AdjacencyList*>(nullptr));
    return;
  }
  // Three steps `kAhead` nodes apart: the table cell, then the pair it
  // names, then the list's first entries; the pair is the node's only when
  // its id sits in the first cell probed, else the lookup probes on.
  constexpr std::size_t kAhead = 4;
  const std::size_t mask = table_.size() - 1;
  auto cell = [&](std::size_t j) { return &table_[hash_of(nodes[j]) & mask]; };
  for (std::size_t j = 0; j < std::min(n, 3 * kAhead); ++j) __builtin_prefetch(cell(j));
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 3 * kAhead < n) __builtin_prefetch(cell(i + 3 * kAhead));
    if (i + 2 * kAhead < n) {
      if (const uint32_t s = *cell(i + 2 * kAhead); s != kNone) __builtin_prefetch(slot(s));
    }
    if (i + kAhead < n) {
      if (const uint32_t s = *cell(i + kAhead); s != kNone && slot(s)->first == nodes[i + kAhead])
        __builtin_prefetch(slot(s)->second.data());
    }
    const uint32_t s = lookup(nodes[i]);
    visit(i, s == kNone ? static_cast<const AdjacencyList*>(nullptr) : &slot(s)->second);
  }
}

// A list of `ids` with unknown ends.
inline AdjacencyList unknown_entries(const std::vector<common::Uuid>& ids) {
  AdjacencyList list;
  list.reserve(ids.size());
  for (const common::Uuid& id : ids) list.push_back({id, AdjacencyEntry::kUnknown});
  return list;
}

// The edge ids of `list`, in order. Under a shared lock this reads only the
// ids, which no reader writes.
inline std::vector<common::Uuid> edge_ids(const AdjacencyList& list) {
  std::vector<common::Uuid> ids;
  ids.reserve(list.size());
  for (const AdjacencyEntry& e : list) ids.push_back(e.edge);
  return ids;
}

}  // namespace zudizid::storage
