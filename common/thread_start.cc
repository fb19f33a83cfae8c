#include "common/thread_start.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <string>

#include "common/thread_name.h"

namespace zudizid::common {

namespace {

std::mutex hook_mu;
std::function<int()> hook;  // guarded by hook_mu
std::atomic<bool> hook_set{false};

}  // namespace

bool is_out_of_memory(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

IoError thread_start_error(const std::system_error& e) {
  if (is_out_of_memory(e))
    return IoError(IoErrorKind::OutOfMemory, std::string("out of memory: could not start a thread (") + e.what() + ")");
  return IoError::from_os(e.code().value());
}

void set_thread_start_fault(std::function<int()> h) {
  std::lock_guard lock(hook_mu);
  hook = std::move(h);
  hook_set.store(static_cast<bool>(hook), std::memory_order_release);
}

int thread_start_fault() {
  if (!hook_set.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(hook_mu);
  return hook ? hook() : 0;
}

size_t available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

void prepare_thread() noexcept {
  // Reads the thread's exception state, which makes the C++ runtime take
  // its per-thread block now. The library declares the read pure, so a
  // result left unused would let the compiler drop the call: it goes to a
  // volatile.
  volatile int uncaught = std::uncaught_exceptions();
  (void)uncaught;
}

namespace thread_start_detail {

void enter_thread(const std::string& name) noexcept {
  prepare_thread();
  set_current_thread_name(name);
}

}  // namespace thread_start_detail

}  // namespace zudizid::common
