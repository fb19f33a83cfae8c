// SideThread: one thread of its own that runs one job at a time beside its
// owner, for work that should overlap a blocking call the owner makes (the
// commit pipeline stages a run of commits while its log records are synced).
//
//   side.start([&] { stage(); });
//   fsync(fd);                // the owner's own blocking call
//   side.finish();            // returns once the job has run; rethrows what it threw
//
// The thread starts with the first job and sleeps on a futex word between
// jobs, so a start costs one wake and a job that is done by the time the
// owner calls finish() costs it no sleep at all. When no thread can be
// started, start() runs the job itself before it returns. Whatever the job
// reads or writes is ordered after start() and before finish() returns, so
// it may touch what the owner's locks guard while the owner holds them and
// waits.
//
// The job holds what its owner holds (common/visibility.h) while it runs.
//
// Rules: one owner at a time; every start() is followed by finish() before
// the next start() or the destructor. Not copyable or movable.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "common/visibility.h"

namespace zudizid::common {

class SideThread {
 public:
  explicit SideThread(std::string name) : name_(std::move(name)) {}
  ~SideThread();
  SideThread(const SideThread&) = delete;
  SideThread& operator=(const SideThread&) = delete;

  // Hands `job` to the thread (started now if it is not running yet).
  void start(std::move_only_function<void()> job);
  // Waits until the job given to start() has run, then rethrows what it threw.
  void finish();

 private:
  enum State : int { kIdle, kQueued, kDone, kStop };

  void run();
  // Runs job_, keeps what it threw, and marks it done.
  void run_job();

  std::string name_;
  std::atomic<int> state_{kIdle};
  std::move_only_function<void()> job_;  // written by the owner while idle
  HeldViews views_;                      // the owner's holds, for the job
  std::exception_ptr thrown_;            // written by the thread before kDone
  std::thread thread_;
};

}  // namespace zudizid::common
