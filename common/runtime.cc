#include "common/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/thread_start.h"

namespace zudizid::common {

// A queue of tasks served by threads. A fixed pool starts its threads when it
// is built (those it can: it serves with fewer when some cannot start, and
// tries again with its next task); an elastic pool starts a thread
// whenever a task finds none idle and retires threads that stay idle for
// `kIdleTimeout`.
struct Runtime::Pool {
  static constexpr auto kIdleTimeout = std::chrono::seconds(10);
  static constexpr size_t kMaxElastic = 512;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;  // guarded by mu
  size_t threads = 0;                       // guarded by mu
  size_t idle = 0;                          // guarded by mu
  bool elastic = false;
  size_t size = 0;  // a fixed pool's threads

  // mu held. Throws std::system_error when the thread cannot start (no
  // memory for its stack, or the thread limit); nothing is counted then.
  void start_thread() {
    common::start_thread("zudizid-rt", [this] { run(); }).detach();
    ++threads;
  }

  // mu held. Starts a fixed pool's missing threads; false when one could
  // not start (the ones that did are kept).
  bool top_up() {
    try {
      while (threads < size) start_thread();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Throws what start_thread throws, before the task is queued: a task that
  // needed a new thread and got none is not left waiting, so its caller
  // learns of the failure instead of waiting for a reply that never comes.
  void push(std::function<void()> task) {
    std::lock_guard lock(mu);
    if (elastic) {
      if (idle == 0 && threads < kMaxElastic) start_thread();
    } else if (!top_up() && threads == 0) {
      start_thread();  // throws the start's error: no thread would serve the task
    }
    queue.push_back(std::move(task));
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool have_work = elastic ? cv.wait_for(lock, kIdleTimeout, [&] { return !queue.empty(); })
                               : (cv.wait(lock, [&] { return !queue.empty(); }), true);
      --idle;
      if (!have_work) {
        --threads;
        return;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // drop captured state outside the lock
      lock.lock();
    }
  }
};

namespace {

// The runtime of this process, null until first use. In a forked child the
// fork handler drops the parent's (leaked: its detached threads are gone and
// its queued tasks belong to the parent) so that the child builds its own.
std::atomic<Runtime*> g_runtime{nullptr};
// Serializes building the runtime; held across fork so the child never
// inherits it locked by a thread it does not have.
std::mutex g_build_mu;

void before_fork() { g_build_mu.lock(); }
void after_fork_in_parent() { g_build_mu.unlock(); }
void after_fork_in_child() {
  g_runtime.store(nullptr);
  g_build_mu.unlock();
}

}  // namespace

Runtime::Runtime() : workers_pool_(new Pool), blocking_pool_(new Pool), workers_(available_cpus()) {
  blocking_pool_->elastic = true;
  workers_pool_->size = workers_;
  std::lock_guard lock(workers_pool_->mu);
  workers_pool_->top_up();
}

Runtime& Runtime::get() {
  // A runtime lives for the rest of its process: its threads are detached
  // and must never see it destroyed.
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return *rt;
  std::lock_guard lock(g_build_mu);
  if (g_runtime.load(std::memory_order_relaxed) == nullptr) {
    static const bool fork_handlers = [] {
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return true;
    }();
    (void)fork_handlers;
    g_runtime.store(new Runtime(), std::memory_order_release);
  }
  return *g_runtime.load(std::memory_order_relaxed);
}

bool Runtime::started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

void Runtime::spawn(std::function<void()> task) { workers_pool_->push(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { blocking_pool_->push(std::move(task)); }

}  // namespace zudizid::common
