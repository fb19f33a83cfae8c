// kelm::Node: the content of one tree page, and kelm::Link, the delta that
// changes it.
//
// A node covers the half-open key range [lo, hi) (hi empty: unbounded) and
// knows its right sibling. Every stored key (leaf key or index separator) is
// the full key without its first `prefix_len` bytes, which it shares with lo.
// A node installed in the page table is immutable: changes are made on a
// private copy (`clone` + `apply`) and published by the page cache.
//
// Invariant violations inside these operations are engine defects; they are
// reported through `NodeDefect` (see below) instead of ending the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kv/hot_alloc.h"
#include "kv/ivec.h"
#include "kv/public/disk_ptr.h"
#include "kv/tree/leaf.h"

namespace kelm {

using Bytes = std::span<const uint8_t>;


struct Index {
  HotVector<IVec> keys;         // encoded separators, ascending
  HotVector<PageId> pointers;   // child pid per separator
};

using Data = std::variant<Leaf, Index>;

namespace link {
struct Set {
  IVec key;  // encoded
  IVec value;
};
struct Del {
  IVec key;  // encoded
};
struct ParentMergeIntention {
  PageId pid;
};
struct ParentMergeConfirm {};
struct ChildMergeCap {};
}  // namespace link

// Tag order is the serialised tag byte: 0 Set, 1 Del, 2 ParentMergeIntention,
// 3 ParentMergeConfirm, 4 ChildMergeCap.
using Link = std::variant<link::Set, link::Del, link::ParentMergeIntention, link::ParentMergeConfirm, link::ChildMergeCap>;

std::string link_debug(const Link& l);

// Thrown only inside the engine by node operations that find a broken
// invariant; the tree and page-cache entry points catch it and return
// Error::ReportableBug with the defect text, so the host process keeps running.
struct NodeDefect {
  std::string text;
};

// A search aid kept with an index node: the first eight bytes of every
// separator (zero-padded, as one big-endian word) in one array, so a search
// compares words in a few cache lines instead of following a pointer per
// probe, and reads whole keys only where words tie. Order carries over: a
// word below another means a key below the other. (A leaf keeps these words
// in its own buffer, see leaf.h.)
//
// Built once by the first read that asks for it and freed with the node.
// A copy or move of a node starts without them, and the node's own changes
// drop them, so they describe the keys they were built from; a use also
// checks that the key array is still the one they were built over.
//
// The words of a node of at most kInline keys lie inside the node itself.
// One reader builds them, the one that claims the node first; readers that
// find them claimed but not yet published search without them. Larger nodes
// keep their words in a block of their own, published by compare-and-swap
// (readers may race to build it).
class KeyHeads {
 public:
  static constexpr size_t kInline = 17;

  KeyHeads() = default;
  KeyHeads(const KeyHeads&) noexcept {}
  KeyHeads(KeyHeads&&) noexcept {}
  KeyHeads& operator=(const KeyHeads&) noexcept {
    reset();
    return *this;
  }
  KeyHeads& operator=(KeyHeads&&) noexcept {
    reset();
    return *this;
  }
  ~KeyHeads() { reset(); }

  // The words of `keys`: built when `build` and missing; null when missing
  // and not built, or built over other keys.
  const uint64_t* words(std::span<const IVec> keys, bool build) const;
  // Drops the words (single-threaded owners only: private copies).
  void reset() noexcept;
  // Starts the loads of the built words of `n` keys that a search probes
  // first (the middles of its first three halvings).
  void prefetch(size_t n) const noexcept;

  // The word of a key.
  static uint64_t word(Bytes key) noexcept {
    uint8_t b[8] = {};
    if (!key.empty()) std::memcpy(b, key.data(), key.size() < 8 ? key.size() : 8);
    uint64_t w;
    std::memcpy(&w, b, 8);
    return __builtin_bswap64(w);
  }

 private:
  // The n words follow the block in the same allocation.
  struct Block {
    const IVec* keys;
    size_t n;
    uint64_t* words() noexcept { return reinterpret_cast<uint64_t*>(this + 1); }
  };
  const uint64_t* inline_words(std::span<const IVec> keys, bool build) const;

  mutable std::atomic<Block*> block_{nullptr};
  // Inline words: `claimed_` is set by the one reader that builds them,
  // which writes `n_` and `inline_`, then publishes the key array they
  // describe in `over_` (release). Null `over_`: none published.
  mutable std::atomic<bool> claimed_{false};
  mutable uint32_t n_ = 0;
  mutable std::atomic<const IVec*> over_{nullptr};
  mutable uint64_t inline_[kInline];
};

struct Node {
  uint8_t prefix_len = 0;
  PageId next = 0;           // 0: none
  PageId merging_child = 0;  // 0: none
  bool merging = false;
  IVec lo;
  IVec hi;  // empty: unbounded
  Data data = Leaf{};
  KeyHeads heads;

  bool is_index() const { return std::holds_alternative<Index>(data); }
  bool is_leaf() const { return std::holds_alternative<Leaf>(data); }
  const Leaf& leaf() const { return const_cast<Node*>(this)->leaf(); }
  const Index& index() const { return const_cast<Node*>(this)->index(); }
  Leaf& leaf() {
    if (auto* l = std::get_if<Leaf>(&data)) return *l;
    throw NodeDefect{"leaf data expected on an index node"};
  }
  Index& index() {
    if (auto* i = std::get_if<Index>(&data)) return *i;
    throw NodeDefect{"index data expected on a leaf node"};
  }
  size_t len() const { return is_leaf() ? leaf().size() : index().keys.size(); }
  // Stored key i (encoded), of either kind of node.
  Bytes stored_key(size_t i) const { return is_leaf() ? leaf().key(i) : index().keys[i].bytes(); }

  // A copy of a leaf shares its entry buffer until one of them changes.
  Node clone() const { return *this; }
  // A private copy with room for `extra` more entries, so that the one
  // change applied to it next does not reallocate its vectors.
  Node clone_with_room(size_t extra) const;

  // Applies one link in place (private copies only).
  void apply(const Link& l);

  // The position of a full key's entry in a leaf, or none.
  std::optional<size_t> leaf_find(Bytes key) const;
  // (encoded key, current value) for the insert and compare-and-swap paths.
  std::pair<IVec, std::optional<IVec>> node_kv_pair(Bytes key) const;
  // The same for a key held in an IVec: a key the node does not hold yet is
  // encoded as a slice of `key`, so a long key is not copied again.
  std::pair<IVec, std::optional<IVec>> node_kv_pair(const IVec& key) const;
  Bytes prefix_encode(Bytes key) const;
  // prefix ++ stored, without its first new_prefix_len bytes.
  static IVec prefix_decode(Bytes prefix, const IVec& stored, size_t new_prefix_len);
  // Position and child of the greatest separator <= encoded key.
  std::pair<size_t, PageId> index_next_node(Bytes key) const;
  // Starts the loads a descent through this node makes next (its fences'
  // bytes, a leaf's table, an index's separator words), so that they
  // overlap instead of following one another.
  void prefetch_for_descent() const noexcept;
  // Inserts a separator for a split; false when it is already there.
  bool parent_split(Bytes at, PageId to);

  // The full key of stored key i.
  IVec full_key(size_t i) const;

  std::string debug() const;
};

// Node that the tree creates for a fresh tree: an index root whose only
// separator is the empty key, pointing at `child`.
Node new_root(PageId child);
Node empty_leaf();

}  // namespace kelm
