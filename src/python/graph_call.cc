#include "python/graph_call.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zudizid::python {

PyObject* raise_db_error(const DbError& error) { return raise(PyExc_RuntimeError, error.display()); }

bool waits_for_signals(Wait wait) { return wait == Wait::Interruptible && _PyOS_IsMainThread(); }

bool wait_checking_signals(const std::function<void()>& work, common::CancelToken& token) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool interrupted = false;
  PyThreadState* state = PyEval_SaveThread();
  common::Runtime::get().spawn_blocking([&] {
    {
      common::CancelScope scope(&token);
      work();
    }
    // Notified under the lock: the waiter may return, and take `cv` with
    // it, as soon as it sees `done`.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; })) {
    if (interrupted) continue;
    lock.unlock();
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      token.cancel();
    }
    state = PyEval_SaveThread();
    lock.lock();
  }
  lock.unlock();
  PyEval_RestoreThread(state);
  return !interrupted;
}

PyObject* none_to_py() { Py_RETURN_NONE; }

PyObject* str_to_py(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* u64_to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

PyObject* strings_to_py(const std::vector<std::string>& items) {
  return list_to_py(items, [](const std::string& s) { return str_to_py(s); });
}

}  // namespace zudizid::python
