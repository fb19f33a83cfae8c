// The level-by-level dump of a tree's pages (the Debug form of a handle).
#pragma once

#include <string>

#include "kv/tree/tree.h"

namespace kelm::tree {

// The dump, read by a caller that already holds the shared side of the
// concurrency control (Tree::debug takes it; the shared side is never taken
// twice by one thread).
std::string dump_holding_shared(TreeInner& t);

}  // namespace kelm::tree
