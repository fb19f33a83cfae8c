// Reads that visit a tree a leaf at a time instead of a key at a time.
//
//   auto n = kelm::count_keys(tree, as_bytes("node:"), as_bytes("node;"));
//
//   size_t bytes = 0;
//   kelm::visit_range(tree, Bound::unbounded(), Bound::unbounded(), [&](Bytes key, Bytes value) {
//     bytes += value.size();
//     return true;  // false stops the scan
//   });
//
//   kelm::AscendingReader reader(tree);
//   for (const std::string& key : sorted_keys) auto value = reader.get(Tree::as_bytes(key));
//
// All of them read each leaf once, step from a leaf to its right sibling
// without descending from the root again, and hold off writers (the shared
// side of the concurrency control) only while one leaf is read (visit_range
// and visit_leaves: a few leaves, read one after another).
#pragma once

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <memory>

#include "kv/error.h"
#include "kv/ivec.h"
#include "kv/public/tree.h"

namespace kelm {

// Accepts a full key (the leaf's prefix restored).
using KeyFilter = std::function<bool(Bytes key)>;

// The number of keys k with lo <= k < hi (hi empty: to the end of the tree)
// that `keep` accepts, every such key without a filter. Without a filter a
// leaf wholly inside the range is counted without visiting its keys.
Result<uint64_t> count_keys(const Tree& tree, Bytes lo, Bytes hi, const KeyFilter& keep = {});

// Sees a full key and its stored value; returns false to stop the scan.
using RangeVisitor = std::function<bool(Bytes key, Bytes value)>;

// Visits the pairs of the range in ascending key order, in place: the views
// handed to `visit` live only during that call (nothing is copied and no
// reference is taken). The leaves are read under the shared side of the
// concurrency control, as steps of an `Iter` are, up to eight in a row
// under one hold (one at first, then more), and visited after it is
// released, under an epoch guard only: `visit` sees each leaf as it was when
// read (which may be before the visits of the leaves left of it) and may
// use the tree itself.
Result<void> visit_range(const Tree& tree, const Bound& lo, const Bound& hi, const RangeVisitor& visit);

// The pairs of one leaf that lie in a range, handed out by visit_leaves.
// value(i) lives during the visit; key(i) restores entry i's full key into
// a buffer shared by the whole walk, so it lives until the next key() call.
class LeafEntries {
 public:
  size_t size() const { return size_; }
  Bytes value(size_t i) const { return values_[i]; }
  Bytes key(size_t i) {
    const Bytes stored = keys_[i];
    const size_t n = prefix_len_ + stored.size();
    if (full_->size() < n) full_->resize(n);
    if (!stored.empty()) std::memcpy(full_->data() + prefix_len_, stored.data(), stored.size());
    return {full_->data(), n};
  }

  // For the walk: entries [0, size) of `keys`/`values` (views of the
  // leaf's stored keys and values), whose full keys are `full`'s first
  // prefix_len bytes followed by the stored key.
  LeafEntries(const Bytes* keys, const Bytes* values, size_t size, size_t prefix_len, std::vector<uint8_t>* full)
      : keys_(keys), values_(values), size_(size), prefix_len_(prefix_len), full_(full) {}

 private:
  const Bytes* keys_;
  const Bytes* values_;
  size_t size_;
  size_t prefix_len_;
  std::vector<uint8_t>* full_;
};

// Sees the pairs of one leaf in the range (at least one); returns false to
// stop the scan.
using LeafVisitor = std::function<bool(LeafEntries& entries)>;

// visit_range a leaf at a time: one call per leaf instead of one per pair,
// for a reader whose work per pair is small. The same pairs in the same
// order, with the same lifetimes and locking.
Result<void> visit_leaves(const Tree& tree, const Bound& lo, const Bound& hi, const LeafVisitor& visit);

// Point reads in ascending key order: the leaf found by one read serves the
// reads after it while their keys fall in its range. Reads served by a kept
// leaf see it as it was when it was read (as an iterator does); keys asked
// for out of order are still answered, with a fresh descent.
class AscendingReader {
 public:
  explicit AscendingReader(Tree tree);
  ~AscendingReader();
  AscendingReader(AscendingReader&&) noexcept;
  AscendingReader& operator=(AscendingReader&&) noexcept;
  Result<std::optional<IVec>> get(Bytes key);

 private:
  struct Kept;  // the copy of the last leaf read
  Tree tree_;
  std::unique_ptr<Kept> kept_;
};

// AscendingReader without its copy of each leaf: the kept leaf is the
// installed node itself, which stays readable while the reader keeps its
// thread pinned (epoch.h), and values are handed out in place. It sees what
// AscendingReader sees (a kept leaf as it was when read).
//
// For a bounded walk on one thread: the reader pins the thread that makes
// it for its whole life (so it must be dropped on that thread), and while
// it lives nothing retired anywhere is freed. A returned view lives as
// long as the reader.
class PinnedAscendingReader {
 public:
  explicit PinnedAscendingReader(Tree tree);
  ~PinnedAscendingReader();
  PinnedAscendingReader(const PinnedAscendingReader&) = delete;
  PinnedAscendingReader& operator=(const PinnedAscendingReader&) = delete;
  // The stored value of `key`, in place; none when the key is absent.
  Result<std::optional<Bytes>> get(Bytes key);
  // The same value as a string that outlives the reader: a slice of the
  // leaf's buffer (one reference to it, no bytes copied), inline when short.
  Result<std::optional<IVec>> get_shared(Bytes key);

 private:
  struct Kept;  // the pin and the installed leaf last read
  Tree tree_;
  std::unique_ptr<Kept> kept_;
};

// While it lives, the leaves that reads of `tree`'s engine on the calling
// thread bring into memory from the store leave memory again a few such
// reads later (the rest when it ends), instead of staying cached until the
// cache is full: for data read once, such as lists read back at an open.
// Leaves already in memory stay, as do the index pages above the leaves;
// values handed out meanwhile stay valid. What is read is the same with or
// without it. Made and dropped on one thread; scopes nest.
//
//   { kelm::ReadOnce once(tree); for (...) tree.get(key); }
class ReadOnce {
 public:
  explicit ReadOnce(const Tree& tree);
  ~ReadOnce();
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  struct Scope;  // the page cache's mark on this thread
  std::unique_ptr<Scope> scope_;
};

// Frees what the engine's writers and page outs retired that no thread can
// still read: the calling thread's own and that of threads that have ended
// (freed otherwise only as later retirements come). For the end of a phase
// that paged out much, such as an open's reads under ReadOnce.
void collect_retired();

// Returns to the system the free memory the engine's allocator keeps for
// reuse (that of every thread). Buffers of values read and dropped, such
// as the pieces an open reads once, stay resident in those caches
// otherwise: hundreds of MB on a large store. For the end of such a phase;
// the next allocations are slower until the caches fill again.
void release_free_memory();

}  // namespace kelm
