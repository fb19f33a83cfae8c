#include "kv/io_pool/io_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "common/io_error.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "common/thread_start.h"

namespace kelm::io_pool {

namespace {

constexpr const char* kTarget = "kelm::threadpool";
constexpr size_t kPermanent = 7;
constexpr size_t kGrowQueueLen = 8;
constexpr size_t kMaxThreads = 128;
constexpr size_t kMaxIdleForGrowth = 6;
constexpr size_t kExitIdle = 8;
constexpr size_t kExitMinJobs = 5;
constexpr size_t kExitOvershoots = 3;
constexpr size_t kStackSize = 2 * 1024 * 1024;

std::atomic<size_t> total_threads{0};
// Threads blocked waiting for a job. Busy threads are not counted, so the
// growth rule sees a small number exactly when the pool is saturated.
std::atomic<size_t> idle_threads{0};
std::atomic<bool> spawn_in_progress{false};
std::atomic<size_t> next_thread_number{0};
std::atomic<bool> spawn_warning_given{false};

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Job>> jobs;
};

// False when the thread could not start.
bool spawn_new_thread(Queue& q, bool permanent);

// The running pool, null until first use. A forked child has none of the
// parent's threads, so its fork handler drops the parent's queue unread
// (leaked: its jobs belong to the parent's engines and must neither run nor
// be destroyed in the child) and the child starts a pool of its own on use.
std::atomic<Queue*> current{nullptr};
// Serializes starting the pool; held across fork so the child never inherits
// it locked by a thread it does not have.
std::mutex start_mu;

void before_fork() { start_mu.lock(); }
void after_fork_in_parent() { start_mu.unlock(); }
void after_fork_in_child() {
  current.store(nullptr);
  total_threads.store(0);
  idle_threads.store(0);
  spawn_in_progress.store(false);
  next_thread_number.store(0);
  start_mu.unlock();
}

Queue& queue() {
  if (Queue* q = current.load(std::memory_order_acquire)) return *q;
  std::lock_guard lock(start_mu);
  Queue* q = current.load(std::memory_order_relaxed);
  if (q == nullptr) {
    static const bool fork_handlers = [] {
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return true;
    }();
    (void)fork_handlers;
    q = new Queue();  // never destroyed: detached threads use it until exit
    current.store(q, std::memory_order_release);
    for (size_t i = 0; i < kPermanent; ++i) spawn_new_thread(*q, true);
  }
  return *q;
}

// An exception escaping a job would end the process. Jobs report their own
// errors; what still escapes (an allocation failing while one is reported)
// drops the job, and its waiter sees it end without an answer.
void run_job(std::unique_ptr<Job> job) {
  try {
    job->run();
  } catch (const std::exception& e) {
    try {
      ZLOG(Error, "kelm::io_pool", "a job ended with an exception and was dropped: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void perform_work(Queue& q, bool permanent) {
  spawn_in_progress.store(false);
  size_t performed = 0;
  size_t overshoots = 0;
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(q.mu);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (q.jobs.empty()) {
        idle_threads.fetch_add(1);
        auto st = q.cv.wait_until(lock, deadline);
        idle_threads.fetch_sub(1);
        if (st == std::cv_status::timeout) break;
      }
      if (!q.jobs.empty()) {
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
    }
    if (job) {
      run_job(std::move(job));
      ++performed;
    }
    for (;;) {
      {
        std::lock_guard lock(q.mu);
        if (q.jobs.empty()) break;
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
      run_job(std::move(job));
      ++performed;
    }
    if (idle_threads.load() >= kExitIdle)
      ++overshoots;
    else
      overshoots = 0;
    if (permanent || performed < kExitMinJobs || overshoots < kExitOvershoots) continue;
    total_threads.fetch_sub(1);
    return;
  }
}

struct ThreadArg {
  Queue* queue;
  bool permanent;
  size_t number;
};

void* thread_main(void* raw) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(raw));
  zudizid::common::prepare_thread();
  zudizid::common::set_current_thread_name("kelm-io-" + std::to_string(arg->number));
  perform_work(*arg->queue, arg->permanent);
  return nullptr;
}

bool spawn_new_thread(Queue& q, bool permanent) {
  size_t n = next_thread_number.fetch_add(1);
  total_threads.fetch_add(1);
  int rc = zudizid::common::thread_start_fault();
  if (rc == 0) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackSize);
    auto* arg = new (std::nothrow) ThreadArg{&q, permanent, n};
    pthread_t tid;
    rc = arg ? pthread_create(&tid, &attr, thread_main, arg) : ENOMEM;
    pthread_attr_destroy(&attr);
    if (rc != 0) delete arg;
  }
  if (rc != 0) {
    total_threads.fetch_sub(1);
    spawn_in_progress.store(false);
    bool expected = false;
    if (spawn_warning_given.compare_exchange_strong(expected, true))
      ZLOG(Warn, kTarget, "Failed to dynamically increase the threadpool size: {}.",
           zudizid::common::IoError::from_os(rc).display());
    return false;
  }
  return true;
}

}  // namespace

void submit(std::unique_ptr<Job> job) {
  Queue& q = queue();
  if (total_threads.load() == 0) {
    // No thread could be started (memory or the thread limit): one more
    // try, else the job runs here, since nobody else would ever run it.
    bool expected = false;
    const bool started = spawn_in_progress.compare_exchange_strong(expected, true) && spawn_new_thread(q, true);
    if (!started && total_threads.load() == 0) return run_job(std::move(job));
  }
  size_t len;
  {
    std::lock_guard lock(q.mu);
    q.jobs.push_back(std::move(job));
    len = q.jobs.size();
  }
  // One job wakes one idle thread: waking them all for it costs the
  // submitter a wake-up per thread. A thread that finishes a job drains the
  // queue before it waits, so no job is left behind sleeping threads.
  q.cv.notify_one();
  if (len >= kGrowQueueLen && total_threads.load() < kMaxThreads && idle_threads.load() <= kMaxIdleForGrowth) {
    bool expected = false;
    if (spawn_in_progress.compare_exchange_strong(expected, true)) spawn_new_thread(q, false);
  }
}

Stats stats() {
  Queue& q = queue();
  size_t queued;
  {
    std::lock_guard lock(q.mu);
    queued = q.jobs.size();
  }
  return {total_threads.load(), idle_threads.load(), next_thread_number.load(), queued};
}

void ensure_started() { (void)queue(); }

}  // namespace kelm::io_pool
