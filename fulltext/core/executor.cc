/*
 * Runs batches of tasks on a fixed set of threads fed by one locked queue. run_on_pool wraps each
 * index in a closure, queues it and blocks until a counter on its own stack reaches zero, which is
 * why the closures may borrow that stack frame. Releasing the pool lets the workers drain the
 * queue and then joins them.
 */
#include "fulltext/core/executor.h"

#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "common/thread_start.h"

namespace fendral::core {

// Worker threads taking closures from one queue until the pool is released.
class Executor::Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      // Set under mu_, so a worker that has just tested the wait condition cannot miss the
      // wake-up.
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Starts one more thread; the system's error text when it cannot.
  std::optional<std::string> start(std::string name) {
    try {
      threads_.reserve(threads_.size() + 1);  // a started thread is never dropped unjoined
      threads_.push_back(zudizid::common::start_thread(std::move(name), [this] { run(); }));
    } catch (const std::system_error& e) {
      return zudizid::common::thread_start_error(e).display();
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
    return std::nullopt;
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means the pool is stopping; while jobs remain they are still run,
        // even after stopping_ is set.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

Result<Executor> Executor::multi_thread(size_t n, std::string_view prefix) {
  auto pool = std::make_shared<Pool>();
  for (size_t i = 0; i < n; ++i) {
    if (auto error = pool->start(std::string(prefix) + std::to_string(i))) {
      // Returning drops the pool, which stops and joins the threads already started.
      return fail(FendralError::system_error(*error));
    }
  }
  return Executor(std::move(pool));
}

void Executor::run_on_pool(size_t n, const std::function<void(size_t)>& task) const {
  std::mutex mu;
  std::condition_variable done;
  size_t pending = n;
  for (size_t i = 0; i < n; ++i) {
    pool_->push([&, i] {
      try {
        task(i);
      } catch (...) {
        // The task's slot stays empty; map reports it.
      }
      // The count drops for a task that threw as well, and the notify happens under the lock, so
      // the waiting caller cannot return and destroy mu and done while they are in use here.
      std::lock_guard lock(mu);
      if (--pending == 0) done.notify_one();
    });
  }
  std::unique_lock lock(mu);
  done.wait(lock, [&] { return pending == 0; });
}

}  // namespace fendral::core
