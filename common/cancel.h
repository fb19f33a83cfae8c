// Stopping a running statement: one cancel token per statement, set by the
// caller that waits for it, polled by the work done for it.
//
// The Python call frame gives each engine call it waits for a token and
// installs it on the thread that runs the body. When the user interrupts the
// call (Ctrl-C), the token is set (by the frame's SIGINT hook, or by the
// frame itself when it polls for signals), the frame waits for the body to
// return and raises KeyboardInterrupt; whatever the body returns is dropped.
//
//   CancelToken token;                       // the waiter's
//   { CancelScope scope(&token); run(); }    // on the thread doing the work
//   token.cancel();                          // from any thread, any time
//
// Rules for operators and kernels (future ones too):
//  - Poll `cancel_requested()` in every loop that can run long, often
//    enough that a cancel is seen within a few milliseconds: per source of a
//    search, per iteration or per block of nodes of a kernel, per batch of a
//    scan, per step of a path enumeration. A poll is a thread-local read and
//    a relaxed atomic load.
//  - On a cancel, stop and return at once. A kernel without an error channel
//    may return an incomplete result; whoever called it checks
//    `cancel_requested()` after it and turns the run into an error, so an
//    incomplete result is never stored, cached or returned as an answer.
//  - Writes: a statement that sees the cancel before its commit fails like
//    any failing statement (nothing of it is stored); once its commit has
//    begun it runs to the end. Nothing partial is ever written. The graph
//    sends every write under `CancelScope(nullptr)`, so nothing an apply
//    runs on the committing thread sees the token; a call that writes in
//    several steps (a Turtle import) polls only before its first.
//  - Work handed to other threads carries the token: `CancelScope` with
//    `current_cancel_token()` taken on the handing thread (the algorithms'
//    blocking tasks and data-parallel blocks do so).
#pragma once

#include <atomic>

namespace zudizid::common {

class CancelToken {
 public:
  void cancel() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return set_.load(std::memory_order_relaxed); }
  // Makes a token that lives across statements (the Python frame's Ctrl-C
  // token) ready for the next one. Only while no work holds it.
  void reset() noexcept { set_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

// The token of the statement the calling thread works for; null when none.
const CancelToken* current_cancel_token() noexcept;

// Whether the calling thread's statement has been cancelled.
inline bool cancel_requested() noexcept {
  const CancelToken* token = current_cancel_token();
  return token != nullptr && token->cancelled();
}

// Makes `token` (may be null) the calling thread's for the scope's life and
// puts the previous one back at its end.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelToken* previous_;
};

}  // namespace zudizid::common
