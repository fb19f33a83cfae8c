#include "common/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/thread_annotations.h"
#include "common/thread_start.h"

namespace zudizid::common::parallel_detail {

namespace {

using Clock = std::chrono::steady_clock;

// One call of run_pieces: its pieces are taken in order by the caller and by
// any worker that joins it.
struct Call {
  size_t n;
  size_t grain;
  void (*piece)(void*, size_t, size_t);
  void* context;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};  // a piece threw: start no more
  std::exception_ptr thrown;        // the first throw; written under Pool::mu
  size_t helpers = 0;               // workers inside the call; under Pool::mu
};

// The workers and the calls they may join. Workers never end (they are
// detached); a worker that cannot start leaves the pool smaller.
struct Pool {
  // After a failed start, no new start is tried for this long.
  static constexpr auto kRetryAfter = std::chrono::seconds(1);

  std::mutex mu;
  std::condition_variable work_cv;  // a call was opened
  std::condition_variable done_cv;  // a worker left a call
  std::vector<Call*> calls GUARDED_BY(mu);  // calls that may have pieces left
  size_t workers GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  Clock::time_point retry_at GUARDED_BY(mu){};

  // Starts the missing workers, at most `wanted`; keeps the ones started
  // when a start fails.
  void top_up(size_t wanted) REQUIRES(mu) {
    if (workers >= wanted || Clock::now() < retry_at) return;
    try {
      while (workers < wanted) {
        start_thread("zudizid-par", [this] { serve(); }).detach();
        ++workers;
      }
    } catch (const std::system_error&) {
      retry_at = Clock::now() + kRetryAfter;
    }
  }

  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [&]() REQUIRES(mu) { return !calls.empty(); });
      --idle;
      Call* call = calls.back();  // the newest: a nested call first
      ++call->helpers;
      lock.unlock();
      take(*call);
      lock.lock();
      // Whoever finds a call out of pieces stops others from joining it.
      if (auto it = std::find(calls.begin(), calls.end(), call); it != calls.end()) calls.erase(it);
      if (--call->helpers == 0) done_cv.notify_all();
    }
  }

  // Runs pieces of `call` until none is left (or one has thrown).
  void take(Call& call) {
    for (;;) {
      if (call.failed.load(std::memory_order_relaxed)) return;
      const size_t lo = call.next.fetch_add(call.grain, std::memory_order_relaxed);
      if (lo >= call.n) return;
      try {
        call.piece(call.context, lo, std::min(call.n, lo + call.grain));
      } catch (...) {
        std::lock_guard lock(mu);
        if (!call.thrown) call.thrown = std::current_exception();
        call.failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
};

// The pool of this process, null until first use. A forked child drops the
// parent's (its workers are gone; leaked, never joined) and builds its own.
std::atomic<Pool*> current{nullptr};
std::mutex build_mu;  // held across fork, so a child never inherits it held

void before_fork() { build_mu.lock(); }
void after_fork_in_parent() { build_mu.unlock(); }
void after_fork_in_child() {
  current.store(nullptr);
  build_mu.unlock();
}

Pool& pool() {
  if (Pool* p = current.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(build_mu);
  if (current.load(std::memory_order_relaxed) == nullptr) {
    static const bool fork_handlers = [] {
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return true;
    }();
    (void)fork_handlers;
    current.store(new Pool, std::memory_order_release);
  }
  return *current.load(std::memory_order_relaxed);
}

}  // namespace

size_t pool_threads() {
  static const size_t n = available_cpus();
  return n;
}

void run_pieces(size_t n, size_t grain, void (*piece)(void*, size_t, size_t), void* context) {
  Call call{n, grain, piece, context, {}, {}, {}, 0};
  Pool& p = pool();
  const size_t pieces = (n + grain - 1) / grain;
  bool shared = false;
  if (pieces > 1) {
    std::lock_guard lock(p.mu);
    p.top_up(pool_threads() - 1);
    if (p.workers > 0) {
      p.calls.push_back(&call);
      shared = true;
      if (pieces - 1 >= p.idle)
        p.work_cv.notify_all();
      else
        for (size_t i = 1; i < pieces; ++i) p.work_cv.notify_one();
    }
  }
  p.take(call);
  if (shared) {
    std::unique_lock lock(p.mu);
    if (auto it = std::find(p.calls.begin(), p.calls.end(), &call); it != p.calls.end()) p.calls.erase(it);
    p.done_cv.wait(lock, [&] { return call.helpers == 0; });
  }
  if (call.thrown) std::rethrow_exception(call.thrown);
}

}  // namespace zudizid::common::parallel_detail

namespace zudizid::common {

size_t small_team() {
  static const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  return n;
}

}  // namespace zudizid::common
