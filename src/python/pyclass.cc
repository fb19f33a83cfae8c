#include "python/pyclass.h"

#include <fmt/format.h>

namespace zudizid::python {

namespace {

// False with the forked-process RuntimeError raised when `owner` is another
// process than this one.
bool owned_here(pid_t owner) {
  if (owner == 0) return true;
  const pid_t here = ::getpid();
  if (owner == here) return true;
  raise(PyExc_RuntimeError,
        fmt::format("Graph was opened in process {}; it cannot be used in a forked process (pid {})", owner, here));
  return false;
}

}  // namespace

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
  if (!cell) cell = PyType_FromSpec(spec);
  return reinterpret_cast<PyTypeObject*>(cell);
}

}  // namespace zudizid::python
