// A test seam into the apply step: makes the staging of one edge fail as an
// allocation failure would, to show that a commit whose staging fails part
// way leaves nothing of itself behind. Costs one relaxed atomic load per
// staged edge when unset.
#pragma once

#include <cstdint>

namespace zudizid::commit {

// From now on, the `n`-th edge put staged (counting from 1) throws
// std::bad_alloc, once; 0 clears it.
void fail_edge_staging_at(uint64_t n);

// Called by the apply step before it stages an edge put.
void before_edge_staged();

}  // namespace zudizid::commit
