// The split and merge rules of the B-link tree, shared by the per-key path
// (blink.cc) and the bulk install (bulk_install.cc), which must shape nodes
// exactly alike.
#pragma once

#include "kv/tree/tree.h"

namespace kelm::tree {

// When a node is split on the next descent through it, and when a descent
// merges it into its left sibling.
bool should_split(const Node& n);
bool should_merge(const Node& n);

// The two halves of a split of `old` and the separator between them:
// `left` keeps `old`'s lo and its next is still `old.next` (the caller links
// it to where `right` is installed), `right` covers [at, old.hi).
struct SplitHalves {
  Node left;
  Node right;
  IVec at;
};
SplitHalves split_halves(const Node& old);
// The same split of a private copy, taken apart instead of copied: the
// halves hold `old`'s entries themselves. Equal halves either way.
SplitHalves split_halves(Node&& old);

}  // namespace kelm::tree
