#include "python/graph_call.h"

#include <fmt/format.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zudizid::python {

PyObject* raise_db_error(const DbError& error) { return raise(PyExc_RuntimeError, error.display()); }

namespace {

// The Hooked route's state. Only the main thread, holding the interpreter
// lock, installs or removes the hook; the hook itself may run on any thread
// that takes the signal, at any moment, so it touches only `hook_token` (an
// atomic store, kept in static storage so that a late signal never writes
// into a finished call) and the copy of the handler it stands in front of.
//
// Once installed, the hook stays between calls: it only passes the signal
// on then (the token it sets is reset when the next call begins), so Python
// sees every Ctrl-C as before, and a call costs one system call (is the hook
// still in place?) instead of two (install, remove). Whoever installs
// another action in the meantime replaces it, and the next call puts it
// back in front of theirs.
common::CancelToken hook_token;
struct sigaction replaced_handler;
bool hook_standing = false;  // a hooked call is running

void sigint_hook(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  hook_token.cancel();
  const struct sigaction next = replaced_handler;
  if (next.sa_flags & SA_SIGINFO) {
    next.sa_sigaction(signo, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signo);
  }
  errno = saved_errno;
}

// The Python-level SIGINT handler: the interpreter's own
// (`signal.default_int_handler`, which raises KeyboardInterrupt), none
// (SIG_IGN or SIG_DFL: nothing in Python runs on Ctrl-C; a process started in
// the background has SIGINT ignored), or another, which may return without
// raising, and then the call must not be cancelled.
enum class PythonSigint : uint8_t { Default, None, Other };

PythonSigint python_sigint() {
  static PyObject* getsignal = nullptr;
  static PyObject* default_handler = nullptr;
  static PyObject* signo = nullptr;
  if (!getsignal) {
    PyRef module = PyRef::steal(PyImport_ImportModule("_signal"));
    if (!module) {
      PyErr_Clear();
      return PythonSigint::Other;
    }
    PyRef get = PyRef::steal(PyObject_GetAttrString(module.get(), "getsignal"));
    PyRef handler = PyRef::steal(PyObject_GetAttrString(module.get(), "default_int_handler"));
    PyRef number = PyRef::steal(PyLong_FromLong(SIGINT));
    if (!get || !handler || !number) {
      PyErr_Clear();
      return PythonSigint::Other;
    }
    // Kept for the life of the process, as the interpreter keeps the module.
    default_handler = handler.release();
    signo = number.release();
    getsignal = get.release();
  }
  PyRef current = PyRef::steal(PyObject_CallOneArg(getsignal, signo));
  if (!current) {
    PyErr_Clear();
    return PythonSigint::Other;
  }
  if (current.get() == default_handler) return PythonSigint::Default;
  // getsignal gives SIG_IGN and SIG_DFL as the ints 1 and 0.
  return PyLong_Check(current.get()) ? PythonSigint::None : PythonSigint::Other;
}

// Whether the process's SIGINT action is the hook.
bool hook_in_place() {
  struct sigaction current;
  if (sigaction(SIGINT, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == sigint_hook;
}

// Puts the replaced handler back, unless someone installed another in the
// meantime: theirs stays.
void remove_hook() {
  struct sigaction found;
  sigaction(SIGINT, &replaced_handler, &found);
  if (!(found.sa_flags & SA_SIGINFO) || found.sa_sigaction != sigint_hook) sigaction(SIGINT, &found, nullptr);
}

}  // namespace

Route route_for(Wait wait) {
  if (wait != Wait::Interruptible || !_PyOS_IsMainThread()) return Route::Plain;
  // A call made by a signal handler that runs while a hook stands (during
  // the hooked call's check for pending signals) waits the polled way.
  if (hook_standing) return Route::Polled;
  switch (python_sigint()) {
    case PythonSigint::Default:
      return Route::Hooked;
    case PythonSigint::None:
      // Ctrl-C is ignored or ends the process: nothing to poll for, and no
      // thread to hand the body to.
      return Route::Plain;
    case PythonSigint::Other:
      break;
  }
  return Route::Polled;
}

bool run_behind_sigint_hook(const std::function<void()>& work) {
  hook_token.reset();
  if (!hook_in_place()) {
    struct sigaction hook {};
    hook.sa_sigaction = sigint_hook;
    sigemptyset(&hook.sa_mask);
    // SA_RESTART: the body's system calls go on after the hook has run.
    hook.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    if (sigaction(SIGINT, &hook, &replaced_handler) != 0) {
      // Nothing installed: the body runs unhooked.
      GilRelease unlocked;
      work();
      return true;
    }
  }
  if (!(replaced_handler.sa_flags & SA_SIGINFO) &&
      (replaced_handler.sa_handler == SIG_DFL || replaced_handler.sa_handler == SIG_IGN)) {
    // Ctrl-C is ignored or ends the process: nothing to stop.
    remove_hook();
    GilRelease unlocked;
    work();
    return true;
  }
  hook_standing = true;
  // A SIGINT that came before the call is pending with Python; one that
  // comes from here on sets the token.
  if (PyErr_CheckSignals() != 0) {
    hook_standing = false;
    return false;
  }
  {
    common::CancelScope scope(&hook_token);
    GilRelease unlocked;
    work();
  }
  hook_standing = false;
  if (!hook_token.cancelled()) return true;
  // The hook passed the signal on, so Python's handler raises here; should
  // the signal have gone elsewhere, it still was a Ctrl-C.
  if (PyErr_CheckSignals() == 0 && !PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return false;
}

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
