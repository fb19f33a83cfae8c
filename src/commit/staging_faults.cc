#include "commit/staging_faults.h"

#include <atomic>
#include <new>

namespace zudizid::commit {

namespace {
// Edge puts left until the failing one; 0: none armed.
std::atomic<uint64_t> edges_until_failure{0};
}  // namespace

void fail_edge_staging_at(uint64_t n) { edges_until_failure.store(n, std::memory_order_relaxed); }

void before_edge_staged() {
  if (edges_until_failure.load(std::memory_order_relaxed) == 0) return;
  if (edges_until_failure.fetch_sub(1, std::memory_order_relaxed) == 1) throw std::bad_alloc();
}

}  // namespace zudizid::commit
