// Starting the engine's threads, and reading the failure of one that could
// not start.
//
//   std::thread t = common::start_thread("log flusher", [&] { loop(); });
//
// std::thread throws std::system_error when no thread can be had: EAGAIN when
// there is no memory for the thread's stack or the thread limit is reached,
// ENOMEM when memory ran out. Every thread of ours starts through
// start_thread (or, for a raw pthread, asks thread_start_fault() first), so
// that a test can make starts fail on purpose (set_thread_start_fault;
// tests/support/thread_start_fault.h) and check
// that the owner copes: runs the work itself, or answers an error naming
// memory, never std::terminate and never a wait for a thread that is not
// there.
//
// A started thread first takes what it would otherwise allocate lazily:
// the C++ runtime's per-thread data (exception state), which the C library
// hands out with malloc on first use and aborts the process when that
// malloc fails. Taken at the start, while the new thread's memory is fresh,
// a later throw of std::bad_alloc on that thread finds it in place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/io_error.h"

namespace zudizid::common {

// Whether `e` means memory (or the thread limit) ran out.
bool is_out_of_memory(const std::system_error& e);

// The error for a thread that could not start: OutOfMemory with a text that
// names memory when is_out_of_memory, else the OS error.
IoError thread_start_error(const std::system_error& e);

// The test seam: 0 lets a start go ahead, an errno value makes it fail with
// that error as the OS would. Unset (the default) every start goes ahead.
// The hook is called on the starting thread and must be thread-safe.
void set_thread_start_fault(std::function<int()> hook);
// Asks the hook; 0 when there is none.
int thread_start_fault();

// The CPUs this process may run on (its affinity mask), at least 1.
size_t available_cpus();

// Sets up the calling thread as start_thread does for a new one (the C++
// runtime's per-thread data); for threads not started by start_thread.
void prepare_thread() noexcept;

// Starts a thread named `name` (at most 15 bytes kept) that runs `body`.
// Throws std::system_error, with nothing started, when the thread cannot
// start (or the test seam says so).
template <class F>
std::thread start_thread(std::string name, F&& body);

namespace thread_start_detail {
void enter_thread(const std::string& name) noexcept;
}  // namespace thread_start_detail

template <class F>
std::thread start_thread(std::string name, F&& body) {
  if (int err = thread_start_fault()) throw std::system_error(err, std::generic_category(), "thread start refused");
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    thread_start_detail::enter_thread(name);
    body();
  });
}

}  // namespace zudizid::common
