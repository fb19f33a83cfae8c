#include "common/parallel.h"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "common/thread_name.h"

#if !defined(__SANITIZE_THREAD__)
#include <tbb/task_arena.h>
#endif

namespace zudizid::common::parallel_detail {

namespace {

// Calls of parallel_for the calling thread is inside (nested ones count).
thread_local size_t calls_entered = 0;
thread_local bool named = false;

// Set in a forked child, by the handler registered below at load.
std::atomic<bool> forked_child{false};

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

[[maybe_unused]] const bool fork_handler_registered = [] {
  pthread_atfork(nullptr, nullptr, mark_forked_child);
  return true;
}();

}  // namespace

bool plain_threads() noexcept {
#if defined(__SANITIZE_THREAD__)
  return true;
#else
  return forked_child.load(std::memory_order_relaxed);
#endif
}

size_t pool_threads() {
#if !defined(__SANITIZE_THREAD__)
  if (!plain_threads()) return static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
#endif
  static const size_t n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

CallerScope::CallerScope() noexcept { ++calls_entered; }

CallerScope::~CallerScope() { --calls_entered; }

void name_if_worker() noexcept {
  if (named || calls_entered != 0) return;
  named = true;
  set_current_thread_name("zudizid-par");
}

}  // namespace zudizid::common::parallel_detail

namespace zudizid::common {

size_t small_team() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return n;
}

}  // namespace zudizid::common
