// FailingStaging: staging hooks (commit/staging_hooks.h) that make the n-th
// edge put the apply step stages throw std::bad_alloc, once, as an
// allocation failure would. Each object arms only the graphs opened with
// its hooks; nothing is shared between graphs or tests.
//
//   FailingStaging failing;
//   auto g = graph::open_graph(dir, graph::Profile::Default,
//                              graph::directory_config(dir, graph::Profile::Default), failing.hooks());
//   failing.fail_edge_at(30);   // the 30th edge staged from now on fails
//   ...                         // a commit of 100 edges fails, nothing of it stays
//   failing.fail_edge_at(0);    // disarmed
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "commit/staging_hooks.h"

namespace zudizid::testing {

class FailingStaging {
 public:
  // From now on the `n`-th edge put staged (counting from 1) fails; 0
  // disarms.
  void fail_edge_at(std::uint64_t n) { left_->store(n, std::memory_order_relaxed); }

  // Hooks that share this object's count (they may outlive it).
  commit::StagingHooks hooks() const {
    return {.before_edge_staged = [left = left_] {
      if (left->load(std::memory_order_relaxed) == 0) return;
      if (left->fetch_sub(1, std::memory_order_relaxed) == 1) throw std::bad_alloc();
    }};
  }

 private:
  // Edge puts left until the failing one; 0: none armed.
  std::shared_ptr<std::atomic<std::uint64_t>> left_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace zudizid::testing
