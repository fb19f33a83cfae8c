#include "python/py.h"

#include <new>
#include <system_error>

#include "common/thread_start.h"

namespace zudizid::python {

PyObject* raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  return nullptr;
}

void add_note_to_current(std::string_view note) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    if (text) {
      PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "O", text.get()));
      if (!r) PyErr_Clear();  // a note is best effort; keep the original error
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

PyObject* raise_fatal(const char* what) {
  // No C++ allocation: this runs in the frame that handles bad_alloc.
  PyErr_Format(PyExc_SystemError, "fatal error in the engine: %s", what);
  return nullptr;
}

PyObject* raise_escaped(const std::exception_ptr& escaped) {
  // No C++ allocation before the class is known: a bad_alloc is handled here.
  try {
    std::rethrow_exception(escaped);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory in the engine");
  } catch (const std::system_error& e) {
    if (common::is_out_of_memory(e)) {
      PyErr_Format(PyExc_MemoryError, "out of memory in the engine: could not start a thread (%s)", e.what());
    } else {
      raise_fatal(e.what());
    }
  } catch (const std::exception& e) {
    raise_fatal(e.what());
  } catch (...) {
    raise_fatal("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace zudizid::python
