/*
 * Sorts a vectorcall's positional and keyword arguments into one slot per parameter, then converts
 * single slots to text, paths or unsigned integers. A method calls bind_args first and hands the
 * filled slots to the extractors. Failure is reported as a false or empty return with the Python
 * exception already set, so the caller just returns nullptr.
 */
#include "python/args.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace zudizid::python {

bool bind_args(const char* function, std::span<const Param> params, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, PyObject** out) {
  const size_t n = params.size();
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;

  // nargsf may carry a flag bit beside the count, so the raw value must not be used as a number of
  // arguments.
  Py_ssize_t npos = PyVectorcall_NARGS(nargsf);
  if (static_cast<size_t>(npos) > n) {
    raise(PyExc_TypeError, fmt::format("{}() takes {} positional argument{} but {} were given", function, n,
                                       n == 1 ? "" : "s", npos));
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = args[i];

  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) return false;
    size_t i = 0;
    while (i < n && std::strcmp(params[i].name, name) != 0) ++i;
    if (i == n) {
      raise(PyExc_TypeError, fmt::format("{}() got an unexpected keyword argument '{}'", function, name));
      return false;
    }
    // A slot filled by position or by an earlier keyword counts as a repeat: with parameters (a,
    // b), the call f(1, a=2) finds out[0] set.
    if (out[i]) {
      raise(PyExc_TypeError, fmt::format("{}() got multiple values for argument '{}'", function, name));
      return false;
    }
    // Keyword values follow the positional ones in args, in kwnames order: after two positionals
    // the first keyword's value is args[2].
    out[i] = args[npos + k];
  }

  for (size_t i = 0; i < n; ++i) {
    if (params[i].required && !out[i]) {
      raise(PyExc_TypeError,
            fmt::format("{}() missing 1 required positional argument: '{}'", function, params[i].name));
      return false;
    }
  }
  return true;
}

bool extract_str(PyObject* obj, const char* param, std::string& out) {
  std::string_view text;
  if (!extract_str(obj, param, text)) return false;
  out.assign(text);
  return true;
}

bool extract_str(PyObject* obj, const char* param, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", type_name(obj)));
    add_note_to_current(fmt::format("while processing '{}'", param));
    return false;
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!utf8) {  // e.g. lone surrogates
    add_note_to_current(fmt::format("while processing '{}'", param));
    return false;
  }
  out = std::string_view(utf8, static_cast<size_t>(len));
  return true;
}

bool extract_path(PyObject* obj, const char* param, std::string& out) {
  PyRef fspath;
  if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
      PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) {
    fspath = PyRef::steal(PyOS_FSPath(obj));
    if (!fspath) {
      add_note_to_current(fmt::format("while processing '{}'", param));
      return false;
    }
    // fspath keeps the converted object alive, since text below only points into it until the copy
    // into out.
    obj = fspath.get();
  }
  std::string_view text;
  if (!extract_str(obj, param, text)) return false;
  if (text.find('\0') != std::string_view::npos) {
    raise(PyExc_ValueError, "embedded null byte");
    add_note_to_current(fmt::format("while processing '{}'", param));
    return false;
  }
  out.assign(text);
  return true;
}

std::optional<std::uint64_t> extract_u64(PyObject* obj, const char* param) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (index) {
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // All ones is both the largest valid value, 18446744073709551615, and the error mark; only a
    // pending exception tells them apart.
    if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
  }
  add_note_to_current(fmt::format("while processing '{}'", param));
  return std::nullopt;
}

}  // namespace zudizid::python
