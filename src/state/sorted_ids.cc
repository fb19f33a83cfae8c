/*
 * Keeps a sorted set of ids as a run of sorted blocks, with a parallel array of each block's last
 * id. Lookups and edits first search that array for the block, then search inside it. Whatever
 * changes a block also restores its last id and the total count, since the next search relies on
 * both arrays matching. Inserts finish by cutting a block that outgrew the limit, while an erase
 * drops a block it emptied.
 */
#include "state/sorted_ids.h"

#include <algorithm>
#include <iterator>

namespace zudizid::graph {

std::size_t SortedIds::block_for(const Uuid& id) const {
  auto it = std::lower_bound(lasts_.begin(), lasts_.end(), id);
  // With no blocks this subtraction would wrap around, so callers test for an empty set first.
  if (it == lasts_.end()) return lasts_.size() - 1;
  return static_cast<std::size_t>(it - lasts_.begin());
}

bool SortedIds::contains(const Uuid& id) const {
  if (blocks_.empty()) return false;
  const std::vector<Uuid>& block = blocks_[block_for(id)];
  return std::binary_search(block.begin(), block.end(), id);
}

void SortedIds::split_to_fit(std::size_t b) {
  const std::size_t n = blocks_[b].size();
  if (n <= kMaxBlock) return;
  // Pieces of nearly equal length, each within the limit.
  const std::size_t pieces = (n + kMaxBlock - 1) / kMaxBlock;
  // For n = 1025, pieces is 3 and the cuts fall at 341 and 683, giving lengths 341, 342 and 342.
  // The right-hand pieces are copied out before the block is shortened, because they read from it.
  std::vector<std::vector<Uuid>> right(pieces - 1);
  std::vector<Uuid> right_lasts(pieces - 1);
  const std::vector<Uuid>& whole = blocks_[b];
  for (std::size_t p = 1; p < pieces; ++p) {
    right[p - 1].assign(whole.begin() + static_cast<std::ptrdiff_t>(n * p / pieces),
                        whole.begin() + static_cast<std::ptrdiff_t>(n * (p + 1) / pieces));
    right_lasts[p - 1] = right[p - 1].back();
  }
  blocks_[b].resize(n / pieces);
  blocks_[b].shrink_to_fit();  // gives back the room the whole block had grown to
  lasts_[b] = blocks_[b].back();
  const auto at = static_cast<std::ptrdiff_t>(b) + 1;
  blocks_.insert(blocks_.begin() + at, std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
  lasts_.insert(lasts_.begin() + at, right_lasts.begin(), right_lasts.end());
}

bool SortedIds::insert(const Uuid& id) {
  if (blocks_.empty()) {
    blocks_.push_back({id});
    lasts_.push_back(id);
    size_ = 1;
    return true;
  }
  const std::size_t b = block_for(id);
  std::vector<Uuid>& block = blocks_[b];
  auto at = std::lower_bound(block.begin(), block.end(), id);
  if (at != block.end() && *at == id) return false;
  block.insert(at, id);
  lasts_[b] = block.back();
  ++size_;
  // The split may reallocate blocks_, so the block reference must not be used after it.
  split_to_fit(b);
  return true;
}

void SortedIds::insert_sorted(std::span<const Uuid> ascending) {
  // Each block takes its share of the batch in one merge; the blocks after
  // it are found from where the share ended.
  for (std::size_t i = 0; i < ascending.size();) {
    if (blocks_.empty()) {
      insert(ascending[i++]);
      continue;
    }
    const std::size_t b = block_for(ascending[i]);
    std::size_t end = i + 1;
    // The share runs up to this block's last id. With last ids 10 and 20 and a batch of 5, 10, 15,
    // 25, the first block takes 5 and 10, the second 15 and 25.
    if (b + 1 < blocks_.size()) {
      while (end < ascending.size() && !(lasts_[b] < ascending[end])) ++end;
    } else {
      end = ascending.size();  // the last block takes everything above it
    }
    std::vector<Uuid>& block = blocks_[b];
    const std::size_t before = block.size();
    block.insert(block.end(), ascending.begin() + static_cast<std::ptrdiff_t>(i),
                 ascending.begin() + static_cast<std::ptrdiff_t>(end));
    // Both halves must already be ascending, which is why the batch has to be.
    std::inplace_merge(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(before), block.end());
    block.erase(std::unique(block.begin(), block.end()), block.end());
    // Counted after repeats are dropped, so ids already present add nothing.
    size_ += block.size() - before;
    lasts_[b] = block.back();
    i = end;
    split_to_fit(b);
  }
}

bool SortedIds::erase(const Uuid& id) {
  if (blocks_.empty()) return false;
  const std::size_t b = block_for(id);
  std::vector<Uuid>& block = blocks_[b];
  auto at = std::lower_bound(block.begin(), block.end(), id);
  if (at == block.end() || *at != id) return false;
  block.erase(at);
  --size_;
  // An empty block has no last id and would break the search, so it leaves both arrays together.
  if (block.empty()) {
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
    lasts_.erase(lasts_.begin() + static_cast<std::ptrdiff_t>(b));
  } else {
    lasts_[b] = block.back();
  }
  return true;
}

void SortedIds::append_to(std::vector<Uuid>& out) const {
  out.reserve(out.size() + size_);
  for (const auto& block : blocks_) out.insert(out.end(), block.begin(), block.end());
}

void SortedIds::append_after(const std::optional<Uuid>& after, std::size_t max, std::vector<Uuid>& out) const {
  if (blocks_.empty() || max == 0) return;
  std::size_t b = 0;
  std::size_t i = 0;
  if (after) {
    // Strictly above: with last ids 10 and 20, an `after` of 10 starts in the second block. The id
    // itself need not be present.
    b = static_cast<std::size_t>(std::upper_bound(lasts_.begin(), lasts_.end(), *after) - lasts_.begin());
    if (b == blocks_.size()) return;
    const auto& block = blocks_[b];
    i = static_cast<std::size_t>(std::upper_bound(block.begin(), block.end(), *after) - block.begin());
  }
  // The offset i applies to the first block alone; later ones start at 0.
  for (; b < blocks_.size() && max > 0; ++b, i = 0) {
    const auto& block = blocks_[b];
    const std::size_t n = std::min(max, block.size() - i);
    out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(i),
               block.begin() + static_cast<std::ptrdiff_t>(i + n));
    max -= n;
  }
}

}  // namespace zudizid::graph
