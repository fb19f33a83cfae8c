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
// side of the concurrency control) only while one leaf is read.
#pragma once

#include <functional>
#include <optional>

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
// reference is taken). Each leaf is read under the shared side of the
// concurrency control, as one step of an `Iter` is, and visited after it is
// released, under an epoch guard only: `visit` sees the leaf as it was when
// read and may use the tree itself.
Result<void> visit_range(const Tree& tree, const Bound& lo, const Bound& hi, const RangeVisitor& visit);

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
// it lives nothing retired anywhere is freed. A returned value lives as
// long as the reader.
class PinnedAscendingReader {
 public:
  explicit PinnedAscendingReader(Tree tree);
  ~PinnedAscendingReader();
  PinnedAscendingReader(const PinnedAscendingReader&) = delete;
  PinnedAscendingReader& operator=(const PinnedAscendingReader&) = delete;
  // The stored value of `key`; nullptr when the key is absent.
  Result<const IVec*> get(Bytes key);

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

}  // namespace kelm
