// StagingHooks: what the apply step calls while it stages a run, handed to
// one open graph (graph/open.h, GraphParts) and kept by its committer. Tests
// use them to make staging fail part way, as an allocation failure would
// (tests/support/failing_staging.h), to show that a commit whose staging
// fails leaves nothing of itself behind. A graph opened without them pays
// one test of an empty function per staged edge.
#pragma once

#include <functional>

namespace zudizid::commit {

struct StagingHooks {
  // Called before the apply step stages each edge put; may throw
  // std::bad_alloc, which the apply step treats as an allocation failure.
  std::function<void()> before_edge_staged;
};

}  // namespace zudizid::commit
