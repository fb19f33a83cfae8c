// Makes thread starts fail, through the seam of common/thread_start.h.
//
//   ThreadStartFault fault(2);   // two more starts go ahead, then EAGAIN
//   ... exercise the owner ...
//   EXPECT_GT(fault.refused(), 0);
//
// One at a time; the seam is cleared when the object goes.
#pragma once

#include <cerrno>
#include <atomic>
#include <memory>

#include "common/thread_start.h"

namespace zudizid::testing {

class ThreadStartFault {
 public:
  explicit ThreadStartFault(int allowed = 0) : state_(std::make_shared<State>()) {
    state_->allowed.store(allowed);
    common::set_thread_start_fault([s = state_] {
      if (s->allowed.fetch_sub(1) > 0) return 0;
      s->refused.fetch_add(1);
      return EAGAIN;
    });
  }
  ~ThreadStartFault() { common::set_thread_start_fault(nullptr); }
  ThreadStartFault(const ThreadStartFault&) = delete;
  ThreadStartFault& operator=(const ThreadStartFault&) = delete;
  // Starts refused so far.
  int refused() const { return state_->refused.load(); }

 private:
  struct State {
    std::atomic<int> allowed{0};
    std::atomic<int> refused{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace zudizid::testing
