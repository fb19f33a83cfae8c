// The process-wide IO thread pool of the key-value engine.
//
// One FIFO queue served by seven permanent threads ("kelm-io-0" .. "kelm-io-6",
// started on first use) and, while at least 8 jobs wait and fewer than 7
// threads are idle, by temporary threads that end again once they have run 5
// jobs and then seen 8 or more idle threads on three consecutive passes.
// Threads are detached; the pool lives until the process ends and every open
// engine shares it. A job reports only through its own completion slot.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/oneshot.h"

namespace kelm::threadpool {

struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;
};

// Queues a job; never fails.
void submit(std::unique_ptr<Job> job);

// Jobs of one owner, so the owner can wait until none of them is queued or
// running and none still holds what it captured (files, locks).
class JobGroup {
 public:
  void enter() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t n_ = 0;
};

// Runs work() on the pool; the returned slot receives its result. With a
// group, the job counts as the group's until its captures are destroyed.
template <class F>
auto spawn(F work, std::shared_ptr<JobGroup> group = nullptr) -> typename zudizid::common::OneShot<std::invoke_result_t<F&>>::Receiver {
  using R = std::invoke_result_t<F&>;
  auto [filler, waiter] = zudizid::common::OneShot<R>::make();
  struct Token {
    std::shared_ptr<JobGroup> group;
    explicit Token(std::shared_ptr<JobGroup> g) : group(std::move(g)) {
      if (group) group->enter();
    }
    ~Token() {
      if (group) group->leave();
    }
  };
  struct J final : Job {
    Token token;  // first member: destroyed last, after the captures
    F work;
    typename zudizid::common::OneShot<R>::Sender filler;
    J(std::shared_ptr<JobGroup> g, F w, typename zudizid::common::OneShot<R>::Sender f)
        : token(std::move(g)), work(std::move(w)), filler(std::move(f)) {}
    void run() override { filler.send(work()); }
  };
  submit(std::make_unique<J>(std::move(group), std::move(work), std::move(filler)));
  return std::move(waiter);
}

// Calls f(i) for every i in [0, n) on at most `threads` threads: the caller
// and up to threads - 1 jobs of the pool, each taking the next item until none
// is left. The caller takes items too, so every item runs even when no pool
// thread is free, and it returns once all are done; a job that starts later
// finds nothing left and touches nothing of the caller's. f must not throw.
template <class F>
void parallel_for(size_t n, size_t threads, F&& f) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;
  };
  using Fn = std::remove_reference_t<F>;
  auto take = [](Shared& s, Fn& fn, size_t count) {
    size_t mine = 0;
    for (size_t i; (i = s.next.fetch_add(1)) < count; ++mine) fn(i);
    if (mine == 0) return;
    std::lock_guard lock(s.mu);
    s.done += mine;
    if (s.done == count) s.cv.notify_all();
  };
  struct Helper final : Job {
    std::shared_ptr<Shared> shared;
    Fn* fn;
    size_t count;
    decltype(take) step;
    Helper(std::shared_ptr<Shared> s, Fn* f, size_t c, decltype(take) t)
        : shared(std::move(s)), fn(f), count(c), step(t) {}
    void run() override { step(*shared, *fn, count); }
  };
  if (n == 0) return;
  auto shared = std::make_shared<Shared>();
  for (size_t t = 1; t < std::min(threads, n); ++t) submit(std::make_unique<Helper>(shared, &f, n, take));
  take(*shared, f, n);
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done == n; });
}

// The thread count for parallel_for in the engine's own work: the caller and
// up to seven threads of the pool, fewer on fewer cores. (A bulk load of 1M
// nodes and 5M edges in batches of 10,000 ran 15% faster on eight cores with
// eight than with four; beyond that page writes mostly wait for the log's
// segment accountant lock.)
size_t small_team();

// Counters, for tests and diagnostics.
struct Stats {
  size_t total_threads;
  size_t idle_threads;
  size_t next_thread_number;
  size_t queued;
};
Stats stats();

// Starts the permanent threads if they are not running yet.
void ensure_started();

}  // namespace kelm::threadpool
