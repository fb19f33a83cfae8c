/*
 * Enforces the borrow rules of wrapped instances and creates their heap types on demand. A borrow
 * first compares the owner with the cached process id, then changes the counter, which the
 * returned guard restores when destroyed. Counters and type cells are plain memory, so callers
 * must hold the interpreter lock.
 */
#include "python/pyclass.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

namespace zudizid::python {

namespace {

std::atomic<pid_t> cached_pid{0};

void refresh_pid() { cached_pid.store(::getpid(), std::memory_order_relaxed); }

// False with the forked-process RuntimeError raised when `owner` is another
// process than this one.
bool owned_here(pid_t owner) {
  if (owner == 0) return true;
  const pid_t here = process_id();
  if (owner == here) return true;
  raise(PyExc_RuntimeError,
        fmt::format("Graph was opened in process {}; it cannot be used in a forked process (pid {})", owner, here));
  return false;
}

}  // namespace

pid_t process_id() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    refresh_pid();
    // Only the child handler is given: the parent's id does not change, while the child would
    // otherwise keep the parent's cached id and pass as the owner.
    pthread_atfork(nullptr, nullptr, refresh_pid);
  });
  return cached_pid.load(std::memory_order_relaxed);
}

std::optional<SharedBorrow> SharedBorrow::take_counter(Py_ssize_t* counter, pid_t owner) {
  if (!owned_here(owner)) return std::nullopt;
  if (*counter < 0) {
    raise(PyExc_RuntimeError, "Already mutably borrowed");
    return std::nullopt;
  }
  ++*counter;
  return SharedBorrow(counter);
}

std::optional<ExclusiveBorrow> ExclusiveBorrow::take_counter(Py_ssize_t* counter, pid_t owner) {
  if (!owned_here(owner)) return std::nullopt;
  if (*counter != 0) {
    raise(PyExc_RuntimeError, "Already borrowed");
    return std::nullopt;
  }
  *counter = -1;
  return ExclusiveBorrow(counter);
}

PyTypeObject* cached_type(PyObject*& cell, PyType_Spec* spec) {
  // A failed creation leaves the cell null, so the next call tries again.
  if (!cell) cell = PyType_FromSpec(spec);
  return reinterpret_cast<PyTypeObject*>(cell);
}

}  // namespace zudizid::python
