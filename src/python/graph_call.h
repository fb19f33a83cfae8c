// The frame every blocking `Graph` method runs in, after its arguments are
// matched and converted: take the call's own handle reference, release the
// interpreter lock, run the body on the runtime from this thread, take the
// lock back, and turn the outcome into a Python value or exception.
//
//   return call_blocking(self, [&](graph::Graph& g) { return graph::get_labels(g); },
//                        [](std::vector<std::string>& v) { return to_py_list(v); });
//
// The body runs without the interpreter lock: it must not touch Python
// objects. It returns a DbResult<T>; an error becomes RuntimeError with the
// error's display text. `to_py` runs with the lock held and returns a new
// reference (or nullptr with an exception set).
//
// Long calls (statements, index fills, index builds, imports) run with
// `Wait::Interruptible`, so that Ctrl-C stops them. On the main thread, while
// Python's own SIGINT handler is in force (the one that raises
// KeyboardInterrupt), the body runs on the calling thread as any other, under
// a statement cancel token (common/cancel.h), and a SIGINT hook stands in
// front of the process's handler: it sets the token and passes the signal on
// to the handler it replaced. Once the body has stopped, a set token drops
// what the body returned and raises KeyboardInterrupt. The hook stays in
// place between calls, where it only passes the signal on (a call checks
// that it is still there and puts it back if not). Under any other
// Python-level handler, which may or may not raise, and in a call started by
// a signal handler that runs during a hooked call, the body runs on the runtime's blocking pool
// while the calling thread checks for signals every 50 ms; a check that raises
// cancels the token. Elsewhere (threads other than main, where Python handles
// no signals; SIGINT ignored or left at its default; `Wait::Plain`) the body
// runs on the calling thread with no signal handling of its own.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/cancel.h"
#include "common/runtime.h"
#include "graph/graph.h"
#include "python/graph.h"
#include "storage/db_error.h"

namespace zudizid::python {

// Raises RuntimeError with the error's display text; returns nullptr.
PyObject* raise_db_error(const DbError& error);

enum class Wait : uint8_t { Plain, Interruptible };

// How an interruptible call is stopped by Ctrl-C (see the file comment).
enum class Route : uint8_t { Plain, Hooked, Polled };

// The route of a call that waits with `wait`. Needs the interpreter lock.
Route route_for(Wait wait);

// The Hooked route: runs `work` on the calling thread with the interpreter
// lock released, behind the SIGINT hook, under the frame's token. Returns
// whether no signal cancelled it; when one did, KeyboardInterrupt (or the
// exception a pending handler raised) is set. When SIGINT turns out to be
// ignored or at its default, `work` runs without the hook. Called with the
// lock held, from the main thread.
bool run_behind_sigint_hook(const std::function<void()>& work);

// The Polled route: runs `work` on the blocking pool under `token` and waits
// for it with the interpreter lock released, checking for signals every
// 50 ms; a check that raises cancels `token` (the exception stays set) and
// the wait goes on until `work` returns. Returns whether no signal raised.
// Called with the lock held, from the main thread.
bool wait_checking_signals(const std::function<void()>& work, common::CancelToken& token);

// Runs `body` (which must not touch Python objects) with the interpreter
// lock released, through the runtime, and returns its result; a C++
// exception escaping it becomes a Python exception (raise_escaped:
// MemoryError for memory exhaustion, else the binding's fatal error) and
// nullopt, and so does an interrupt (its exception set, the result
// dropped). A forced unwind (the thread ended while taking the lock back,
// see GilRelease) passes through.
template <class Body>
std::optional<std::invoke_result_t<Body&>> run_unlocked(Body&& body, Wait wait = Wait::Plain) {
  std::optional<std::invoke_result_t<Body&>> result;
  std::exception_ptr escaped;  // kept until the lock is back; no allocation
  auto run = [&] {
    try {
      result.emplace(common::block_on(body));
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      escaped = std::current_exception();
    }
  };
  switch (route_for(wait)) {
    case Route::Hooked:
      if (!run_behind_sigint_hook(run)) return std::nullopt;
      break;
    case Route::Polled: {
      common::CancelToken token;
      if (!wait_checking_signals(run, token)) return std::nullopt;
      break;
    }
    case Route::Plain: {
      GilRelease unlocked;
      run();
      break;
    }
  }
  if (escaped) raise_escaped(escaped);
  return result;
}

// Runs `body` with the interpreter lock released on `handle` (already taken
// by the caller) and converts the result. See the file comment.
template <class Body, class ToPy>
PyObject* run_released(std::shared_ptr<graph::Graph> handle, Body&& body, ToPy&& to_py, Wait wait = Wait::Plain) {
  auto result = run_unlocked(
      [&] {
        auto r = body(*handle);
        handle.reset();  // the engine may be torn down here, still without the lock
        return r;
      },
      wait);
  if (!result) return nullptr;
  if (!result->has_value()) return raise_db_error(result->error());
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return std::forward<ToPy>(to_py)();
  } else {
    return std::forward<ToPy>(to_py)(**result);
  }
}

// The whole frame for a method of the `Graph` object `self` whose arguments
// are already converted: shared borrow, handle step, then `run_released`.
template <class Body, class ToPy>
PyObject* call_blocking(PyObject* self, Body&& body, ToPy&& to_py, Wait wait = Wait::Plain) {
  auto borrow = SharedBorrow::take<GraphSlot>(self);
  if (!borrow) return nullptr;
  std::shared_ptr<graph::Graph> handle = graph_handle(self);
  if (!handle) return nullptr;
  return run_released(std::move(handle), std::forward<Body>(body), std::forward<ToPy>(to_py), wait);
}

// The same for a method that writes: the handle step reopens a graph whose
// writes stopped (writable_graph_handle; `may_read` as there).
template <class Body, class ToPy>
PyObject* call_writing(PyObject* self, Body&& body, ToPy&& to_py, Wait wait = Wait::Plain, bool may_read = false) {
  auto borrow = SharedBorrow::take<GraphSlot>(self);
  if (!borrow) return nullptr;
  std::shared_ptr<graph::Graph> handle = writable_graph_handle(self, may_read);
  if (!handle) return nullptr;
  return run_released(std::move(handle), std::forward<Body>(body), std::forward<ToPy>(to_py), wait);
}

// A new list of `convert(item)` for each item (each a new reference or
// nullptr with an exception set, which ends the build).
template <class Range, class Convert>
PyObject* list_to_py(const Range& items, Convert convert) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* converted = convert(item);
    if (!converted) return nullptr;
    PyList_SET_ITEM(list.get(), i++, converted);
  }
  return list.release();
}

// Common result conversions (new references; nullptr with an exception set).
PyObject* none_to_py();
PyObject* str_to_py(std::string_view s);
PyObject* u64_to_py(std::uint64_t v);
PyObject* strings_to_py(const std::vector<std::string>& items);

}  // namespace zudizid::python
