// SortedIds: a set of ids kept in ascending order, in blocks.
//
// The ids live in sorted blocks of at most kMaxBlock ids, the blocks in
// order, none empty; a separate array holds each block's last id, so finding
// an id's block is a binary search over contiguous memory. An insert or
// erase moves at most one block's ids. Compared with a node per id, a large
// batch of inserts (a bulk flush of 10,000 ids into a set of a million)
// touches a few cache lines per id instead of one per tree level, and a
// million ids take a third of the memory.
//
//   SortedIds ids;
//   ids.insert(a);                   // no effect when present (false)
//   ids.insert_sorted(batch);        // batch ascending (repeats allowed)
//   ids.erase(a);                    // no effect when absent (false)
//   ids.contains(a);
//   ids.append_to(out);              // every id, ascending
//
// Not synchronized: its owner locks.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common/uuid.h"

namespace zudizid::graph {

using common::Uuid;

class SortedIds {
 public:
  static constexpr std::size_t kMaxBlock = 512;

  bool insert(const Uuid& id);
  void insert_sorted(std::span<const Uuid> ascending);
  bool erase(const Uuid& id);

  bool contains(const Uuid& id) const;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void append_to(std::vector<Uuid>& out) const;
  // Up to `max` ids above `after` (from the first when none), ascending.
  void append_after(const std::optional<Uuid>& after, std::size_t max, std::vector<Uuid>& out) const;

 private:
  // The block `id` belongs in: the first whose last id is not below it, or
  // the last block when `id` is above every id. Blocks must not be empty.
  std::size_t block_for(const Uuid& id) const;
  // Cuts block b into pieces of at most kMaxBlock ids when it outgrew them.
  void split_to_fit(std::size_t b);

  std::vector<std::vector<Uuid>> blocks_;
  std::vector<Uuid> lasts_;  // lasts_[b] == blocks_[b].back()
  std::size_t size_ = 0;
};

}  // namespace zudizid::graph
