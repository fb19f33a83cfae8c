#include "common/side_thread.h"

#include <system_error>
#include <utility>

#include "common/thread_start.h"
#include "common/visibility.h"

namespace zudizid::common {

SideThread::~SideThread() {
  if (!thread_.joinable()) return;
  state_.store(kStop, std::memory_order_release);
  state_.notify_one();
  thread_.join();
}

void SideThread::start(std::move_only_function<void()> job) {
  job_ = std::move(job);
  // The job works for its owner, which waits for it in finish(): it holds
  // what the owner holds (a publish of the commits it stages).
  views_ = held_views();
  thrown_ = nullptr;
  if (!thread_.joinable()) {
    try {
      thread_ = start_thread(name_, [this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the job runs here and now, and finish() finds
      // it done (a later start tries again).
      run_job();
      return;
    }
  }
  state_.store(kQueued, std::memory_order_release);
  state_.notify_one();
}

void SideThread::finish() {
  for (int s = state_.load(std::memory_order_acquire); s != kDone; s = state_.load(std::memory_order_acquire)) {
    state_.wait(s, std::memory_order_acquire);
  }
  state_.store(kIdle, std::memory_order_relaxed);
  job_ = nullptr;
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
}

void SideThread::run() {
  for (;;) {
    int s = state_.load(std::memory_order_acquire);
    if (s == kStop) return;
    if (s != kQueued) {
      state_.wait(s, std::memory_order_acquire);
      continue;
    }
    run_job();
    state_.notify_one();
  }
}

void SideThread::run_job() {
  InheritViews inherited(views_);
  try {
    job_();
  } catch (...) {
    thrown_ = std::current_exception();
  }
  state_.store(kDone, std::memory_order_release);
}

}  // namespace zudizid::common
