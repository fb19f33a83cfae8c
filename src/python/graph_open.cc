// Opening and closing: the six static open methods, close and the context
// manager protocol of `Graph`.
#include <fmt/format.h>

#include <string>

#include "common/log.h"
#include "graph/close.h"
#include "graph/open.h"
#include "graph/profile.h"
#include "python/args.h"
#include "python/graph_call.h"
#include "python/graph_methods.h"
#include "python/method_def.h"

namespace zudizid::python {

// ASCII capitals folded to lower case; nothing else changes, no trimming.
static std::string fold_ascii(std::string_view text) {
  // Works on a copy, so callers still have the text as typed for their error messages.
  std::string folded(text);
  for (char& c : folded) {
    // 'S' is 83, so 83 - 65 + 97 gives 115, which is 's'. The bytes of multi-byte UTF-8 characters
    // lie outside 'A' to 'Z' and pass unchanged, and the locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The profile named by `text`, or nullopt with ValueError raised.
std::optional<graph::Profile> parse_profile(std::string_view text) {
  // Folding first makes "SERVER" and "server" the same name, while " server" keeps its leading
  // space. The message below quotes the text as given, not the folded form.
  if (auto p = graph::parse_profile(fold_ascii(text))) return p;
  raise(PyExc_ValueError, fmt::format("Invalid profile '{}'. Use 'default', 'mobile', or 'server'", text));
  return std::nullopt;
}

// True for the one engine there is; false with ValueError raised otherwise.
bool check_engine(std::string_view text) {
  // "KELM" and "Kelm" pass as well; an empty string does not match and raises.
  if (fold_ascii(text) == "kelm") return true;
  raise(PyExc_ValueError, fmt::format("Invalid engine '{}'. Use 'kelm'", text));
  return false;
}

namespace {

// Steps 3-8 of an open: the engine open with the interpreter lock released,
// then a fresh `Graph` owning the only reference to the handle.
template <class Open>
PyObject* open_graph_object(Open&& open) {
  // The callable runs without the interpreter lock, so it must not touch Python objects. That is
  // why the open methods convert their arguments to std::string and Profile values before they get
  // here.
  auto opened = run_unlocked(std::forward<Open>(open));
  // Two layers of failure are told apart. An empty outer value means the run itself failed and an
  // exception is expected to be set already; a failed inner result carries a database error, which
  // still has to be turned into a Python exception.
  if (!opened) return nullptr;
  if (!*opened) return raise_db_error(opened->error());
  // The first dereference reaches the database result, the second the Graph inside it, which is
  // moved to the heap so that it can be shared by reference count.
  auto handle = std::make_shared<graph::Graph>(std::move(**opened));
  opened.reset();
  PyTypeObject* type = graph_type();
  // On this path the local handle holds the last reference, so returning destroys the graph that
  // was just opened.
  if (!type) return nullptr;
  // The initializer moves the handle into the slot, which leaves the Python object as its sole
  // owner; closing can then take it out again.
  PyObject* graph = new_instance_with<GraphSlot>(type, [&](GraphSlot& slot) { slot.handle = std::move(handle); });
  // Creation may have failed, and then there is no instance to bind; the null is passed on to the
  // interpreter.
  if (graph) bind_to_process<GraphSlot>(graph);
  return graph;
}

// Binds `params` and converts each given argument to text (the one named
// "path" as a filesystem path); omitted ones keep the defaults already in
// `out`.
template <size_t N>
bool bind_texts(const char* function, const Param (&params)[N], PyObject* const* args, Py_ssize_t nargsf,
                PyObject* kwnames, std::string (&out)[N]) {
  // Left uninitialised: the loop below relies on bind_args having written each entry, with null
  // for an omitted argument.
  PyObject* given[N];
  if (!bind_args(function, params, args, nargsf, kwnames, given)) return false;
  for (size_t i = 0; i < N; ++i) {
    // Only a null pointer counts as omitted. An explicit None is a real object and goes on to the
    // conversion below.
    if (!given[i]) continue;
    // The name is wrapped in a string_view so that characters are compared; comparing the two
    // const char pointers would compare addresses.
    const bool ok = std::string_view(params[i].name) == "path" ? extract_path(given[i], params[i].name, out[i])
                                                               : extract_str(given[i], params[i].name, out[i]);
    // Earlier entries of out may already be overwritten here, so callers must discard the whole
    // array on failure.
    if (!ok) return false;
  }
  return true;
}

// The unnamed first parameter is ignored because the table registers the method as static: it
// creates a graph instead of acting on one.
PyObject* open(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"path", true}};
  std::string a[1];
  if (!bind_texts("open", kParams, args, nargsf, kwnames, a)) return nullptr;
  return open_graph_object([&] { return graph::open_graph(a[0], graph::Profile::Default); });
}

PyObject* open_with_profile(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"path", true}, {"profile", false}};
  // Defaults match kParams by position. The path is required, so its empty entry is always
  // replaced before use; an omitted profile leaves "default", which is then parsed like a given
  // one.
  std::string a[2] = {"", "default"};
  if (!bind_texts("open_with_profile", kParams, args, nargsf, kwnames, a)) return nullptr;
  // Parsed before the open, so a bad profile name raises ValueError without the database being
  // touched.
  auto profile = parse_profile(a[1]);
  if (!profile) return nullptr;
  return open_graph_object([&] { return graph::open_graph(a[0], *profile); });
}

PyObject* open_with_options(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"path", true}, {"engine", false}, {"profile", false}};
  // bind_texts deduces one N from both arrays, so a parameter added to kParams without a matching
  // default here does not compile.
  std::string a[3] = {"", "kelm", "default"};
  if (!bind_texts("open_with_options", kParams, args, nargsf, kwnames, a)) return nullptr;
  // The engine is checked before the profile: with engine="x" and profile="y" the caller sees only
  // the message about 'x'.
  if (!check_engine(a[1])) return nullptr;
  auto profile = parse_profile(a[2]);
  if (!profile) return nullptr;
  return open_graph_object([&] { return graph::open_graph(a[0], *profile); });
}

PyObject* in_memory(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // There is nothing to receive, so only the verdict on the passed arguments matters.
  if (!bind_args("in_memory", {}, args, nargsf, kwnames, nullptr)) return nullptr;
  return open_graph_object([] { return graph::open_in_memory(graph::Profile::Default); });
}

PyObject* in_memory_with_profile(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"profile", false}};
  std::string a[1] = {"default"};
  if (!bind_texts("in_memory_with_profile", kParams, args, nargsf, kwnames, a)) return nullptr;
  auto profile = parse_profile(a[0]);
  if (!profile) return nullptr;
  return open_graph_object([&] { return graph::open_in_memory(*profile); });
}

PyObject* in_memory_with_options(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"engine", false}, {"profile", false}};
  // Without a path the positions shift by one against open_with_options: engine is entry 0 and
  // profile entry 1.
  std::string a[2] = {"kelm", "default"};
  if (!bind_texts("in_memory_with_options", kParams, args, nargsf, kwnames, a)) return nullptr;
  if (!check_engine(a[0])) return nullptr;
  auto profile = parse_profile(a[1]);
  if (!profile) return nullptr;
  return open_graph_object([&] { return graph::open_in_memory(*profile); });
}

// Takes the handle out of the slot (the object is closed from here on) and
// runs the close steps without the interpreter lock. A second close finds
// the slot empty and returns None. A failed close raises RuntimeError with
// the close's error, which says itself what was left undone
// (graph/close.h).
PyObject* close_object(PyObject* self) {
  // Taken before the slot is touched, and in scope until the function returns, so it also spans
  // the close itself.
  auto borrow = SharedBorrow::take<GraphSlot>(self);
  if (!borrow) return nullptr;
  std::shared_ptr<graph::Graph> handle;
  {
    GraphSlot& slot = value_of<GraphSlot>(self);
    // The mutex covers only the check and the move. The inner block ends before the close runs, so
    // a slow close does not hold up other users of the mutex.
    std::lock_guard lock(slot.mu);
    if (slot.poisoned) return raise(PyExc_RuntimeError, "Graph mutex poisoned");
    // Moving from a shared_ptr leaves it null. Of two racing closes one gets the handle; the other
    // sees null and can return None while the first is still closing.
    handle = std::move(slot.handle);
  }
  if (!handle) Py_RETURN_NONE;
  // The handle is moved on, so this function keeps no reference that would prolong the graph's
  // life.
  return run_released(
      std::move(handle), [](graph::Graph& g) { return graph::close_graph(g); }, [] { return none_to_py(); });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // Binding comes first, so a call with wrong arguments fails and leaves the graph open.
  if (!bind_args("close", {}, args, nargsf, kwnames, nullptr)) return nullptr;
  return close_object(self);
}

PyObject* enter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (!bind_args("__enter__", {}, args, nargsf, kwnames, nullptr)) return nullptr;
  auto borrow = SharedBorrow::take<GraphSlot>(self);
  if (!borrow) return nullptr;
  // self arrives as a borrowed reference, while a method must return one the caller owns. Without
  // the increment the object could be freed while still in use.
  Py_INCREF(self);
  return self;
}

PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
  PyObject* given[3];
  if (!bind_args("__exit__", kParams, args, nargsf, kwnames, given)) return nullptr;
  // The three exception arguments are bound but not read: the graph is closed whether or not the
  // with body failed. PyRef owns the returned None and drops it.
  PyRef closed = PyRef::steal(close_object(self));
  // An error from the close leaves __exit__ as an exception, which Python then raises in place of
  // one from the body.
  if (!closed) return nullptr;
  // A false result tells Python not to swallow an exception raised in the with body.
  Py_RETURN_FALSE;
}

// Macros, because the compiler joins adjacent string literals; a constant variable could not be
// spliced into the docstrings below.
#define PROFILE_LINE "profile: \"default\" | \"mobile\" | \"server\""
#define ENGINE_LINE "engine: \"kelm\""

// CPython reads the part of each docstring before "--" as the text signature. The defaults shown
// there are text only and must be kept in step with the arrays in the functions. The static
// methods have no $self.
const PyMethodDef kOpenMethods[] = {
    method_def<open>("open", "open(path)\n--\n\nOpen a graph database", Binding::Static),
    method_def<open_with_profile>(
        "open_with_profile",
        "open_with_profile(path, profile=\"default\")\n--\n\nOpen a graph database with runtime profile.\n\n" PROFILE_LINE,
        Binding::Static),
    method_def<open_with_options>("open_with_options",
                                  "open_with_options(path, engine=\"kelm\", profile=\"default\")\n--\n\n"
                                  "Open a graph database with explicit storage options.\n\n" ENGINE_LINE
                                  "\n" PROFILE_LINE,
                                  Binding::Static),
    method_def<in_memory>("in_memory", "in_memory()\n--\n\nCreate in-memory graph", Binding::Static),
    method_def<in_memory_with_profile>(
        "in_memory_with_profile",
        "in_memory_with_profile(profile=\"default\")\n--\n\nCreate in-memory graph with runtime profile.\n\n" PROFILE_LINE,
        Binding::Static),
    method_def<in_memory_with_options>("in_memory_with_options",
                                       "in_memory_with_options(engine=\"kelm\", profile=\"default\")\n--\n\n"
                                       "Create in-memory graph with explicit storage options.\n\n" ENGINE_LINE
                                       "\n" PROFILE_LINE,
                                       Binding::Static),
    method_def<close>("close",
                      "close($self)\n--\n\nClose the database\n\n"
                      "Takes the inner shared handle out of this object and releases it, so the\n"
                      "key-value engine can release its lock while the Python object is still\n"
                      "alive. Any later method call raises RuntimeError(\"Graph is closed\").\n\n"
                      "    graph = zudizid.Graph.open(\"my.db\")\n"
                      "    ...\n"
                      "    graph.close()"),
    method_def<enter>("__enter__", "__enter__($self)\n--\n\nEnter context manager"),
    method_def<exit>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nExit context manager"),
};

}  // namespace

std::span<const PyMethodDef> graph_open_methods() { return kOpenMethods; }

}  // namespace zudizid::python
