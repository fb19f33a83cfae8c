// The Python class `BulkLoader`.
//
// `add_node`, `add_edge`, `finish` and `__exit__` hold the object's exclusive
// borrow for their whole run; the interpreter lock is released only around
// a flush, after every Python value has been converted (an add that only
// buffers keeps it: releasing it would cost more than the append).
#include "python/bulk_loader.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "graph/bulk_load.h"
#include "python/args.h"
#include "python/blocking.h"
#include "python/convert.h"
#include "python/graph_call.h"
#include "python/method_def.h"
#include "python/pyclass.h"
#include "python/write_args.h"
#include "storage/node.h"

namespace zudizid::python {

namespace {

using LoaderSlot = std::unique_ptr<graph::BulkLoader>;

constexpr const char* kFinished = "BulkLoader already finished";

// Checks and converts every argument before the loader is touched, so a refused label or property
// leaves the buffer as it was. The id is made here and returned as text, for use as an edge
// endpoint.
PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"label", true}, {"properties", true}};
  PyObject* a[2];
  if (!bind_args("add_node", kParams, args, nargsf, kwnames, a)) return nullptr;
  // Converting the properties can run Python code, such as a value's __index__, which might call
  // this same object. Holding the borrow from here on keeps such a call from finishing the loader
  // while the reference below is in use.
  auto borrow = ExclusiveBorrow::take<LoaderSlot>(self);
  if (!borrow) return nullptr;
  std::string label;
  if (!extract_str(a[0], "label", label) || !check_dict(a[1], "properties")) return nullptr;
  LoaderSlot& loader = value_of<LoaderSlot>(self);
  // An empty slot is the mark of a finished loader; finish_loader empties it on success.
  if (!loader) return raise(PyExc_RuntimeError, "BulkLoader already finished. Create a new one.");
  const Uuid node_id = Uuid::new_v4();
  auto props = py_dict_to_properties(a[1], kLoaderValues);
  if (!props) return nullptr;

  // The label and properties are moved into the node, but the id is copied, so node_id can still
  // be returned below.
  Node node{node_id, std::move(label), std::move(*props), NodeKind::Individual};
  // Buffering is a vector append: only a flush is worth releasing the
  // interpreter lock for.
  if (!loader->add_node(std::move(node))) return str_to_py(node_id.to_string());
  auto added = run_unlocked([&]() -> DbResult<void> {
    auto flushed = loader->flush_due(/*nodes=*/true);
    // The batch stays buffered; only this call's node goes, as its id is
    // never handed out.
    if (!flushed) loader->drop_last_node();
    return flushed;
  });
  // Two layers of failure: an empty optional means a Python exception is already set, while an
  // error inside it comes from the engine and still has to be raised.
  if (!added) return nullptr;
  if (!*added) return raise_db_error(added->error());
  return str_to_py(node_id.to_string());
}

// Follows the same path as add_node, but the new edge's id is not given to the caller, and the
// edge carries no properties.
PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"source_id", true}, {"target_id", true}, {"label", true}};
  PyObject* a[3];
  if (!bind_args("add_edge", kParams, args, nargsf, kwnames, a)) return nullptr;
  auto borrow = ExclusiveBorrow::take<LoaderSlot>(self);
  if (!borrow) return nullptr;
  // Views are enough here because the caller keeps the arguments alive during the call and both
  // are parsed before the interpreter lock is released. The label is copied because the edge takes
  // it over.
  std::string_view source, target;  // the arguments' own text
  std::string label;
  if (!extract_str(a[0], "source_id", source) || !extract_str(a[1], "target_id", target) ||
      !extract_str(a[2], "label", label)) {
    return nullptr;
  }
  LoaderSlot& loader = value_of<LoaderSlot>(self);
  if (!loader) return raise(PyExc_RuntimeError, kFinished);
  auto from = parse_endpoint(source, "source");
  if (!from) return nullptr;
  auto to = parse_endpoint(target, "target");
  if (!to) return nullptr;

  Edge edge{Uuid::new_v4(), *from, *to, std::move(label), {}};
  // A false result means no flush is due, so the call ends without giving up the interpreter lock.
  if (!loader->add_edge(std::move(edge), /*new_id=*/true)) Py_RETURN_NONE;
  auto added = run_unlocked([&]() -> DbResult<void> {
    auto flushed = loader->flush_due(/*nodes=*/false);
    // The caller sees an exception and may add the edge again; leaving this one buffered would
    // then store it twice under different ids.
    if (!flushed) loader->drop_last_edge();
    return flushed;
  });
  if (!added) return nullptr;
  if (!*added) return raise_db_error(added->error());
  Py_RETURN_NONE;
}

// Plain numbers copied out of the loader, so they outlive it and can be turned into Python objects
// once the interpreter lock is held again.
struct LoadStats {
  std::uint64_t nodes;
  std::uint64_t edges;
  double seconds;
  double nodes_per_second;
};

// Finishes the load (durable once it returns), then drops the loader. On failure
// the loader stays in its slot, still holding what was not written, so that
// a later `finish` can write it; nothing buffered is thrown away.
std::optional<DbResult<LoadStats>> finish_loader(LoaderSlot& slot) {
  return run_unlocked([&]() -> DbResult<LoadStats> {
    graph::BulkLoader& loader = *slot;
    if (auto r = loader.finish(); !r) return std::unexpected(std::move(r.error()));
    // Read after finish() so that the duration includes the last write. It counts from
    // start_time(), so time the caller spent between adds is included too.
    auto elapsed = std::max(std::chrono::steady_clock::now() - loader.start_time(),
                            std::chrono::steady_clock::duration::zero());
    LoadStats stats{loader.total_nodes(), loader.total_edges(), std::chrono::duration<double>(elapsed).count(), 0.0};
    // Counts nodes only: 5000 nodes and 9000 edges in 2.5 s give 2000.0. With a duration of zero
    // the rate stays 0.0 instead of dividing by zero.
    if (stats.seconds > 0) stats.nodes_per_second = static_cast<double>(stats.nodes) / stats.seconds;
    // Must come after the totals are copied, and inside the unlocked section because joining
    // engine threads can block. The empty slot is also what tells the other methods that the load
    // is over.
    slot.reset();  // may drop the last clone of the engine handle
    return stats;
  });
}

PyObject* stats_to_py(const LoadStats& s) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Takes over the new reference in value and releases it after the insert, as the dict holds its
  // own. A null value from a failed constructor gives false with the exception already set.
  auto put = [&](const char* key, PyObject* value) {
    PyRef owned = PyRef::steal(value);
    return owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  };
  if (!put("nodes", PyLong_FromUnsignedLongLong(s.nodes)) || !put("edges", PyLong_FromUnsignedLongLong(s.edges)) ||
      !put("duration_secs", PyFloat_FromDouble(s.seconds)) ||
      !put("nodes_per_second", PyFloat_FromDouble(s.nodes_per_second))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* finish(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // With no parameters there are no slots to fill, so a null output array is fine; passing an
  // argument raises TypeError.
  if (!bind_args("finish", {}, args, nargsf, kwnames, nullptr)) return nullptr;
  auto borrow = ExclusiveBorrow::take<LoaderSlot>(self);
  if (!borrow) return nullptr;
  LoaderSlot& slot = value_of<LoaderSlot>(self);
  // A second finish after a successful one raises, whereas __exit__ accepts a finished loader
  // silently.
  if (!slot) return raise(PyExc_RuntimeError, kFinished);
  auto done = finish_loader(slot);
  if (!done) return nullptr;
  if (!*done) return raise_db_error(done->error());
  return stats_to_py(**done);
}

PyObject* enter(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (!bind_args("__enter__", {}, args, nargsf, kwnames, nullptr)) return nullptr;
  // The borrow is a temporary that ends with this statement; keeping it would block the exclusive
  // borrows that adds inside the with block need. The slot is not looked at, so a finished loader
  // can be entered as well.
  if (!SharedBorrow::take<LoaderSlot>(self)) return nullptr;  // refused in a forked child
  // The caller receives its own reference to the returned object.
  Py_INCREF(self);
  return self;
}

// Finishes an active loader whatever the block raised; returns False so that
// the block's exception propagates.
PyObject* exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The with statement passes these three; they are bound to check the call's shape, but their
  // values are not read.
  static constexpr Param kParams[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
  PyObject* given[3];
  if (!bind_args("__exit__", kParams, args, nargsf, kwnames, given)) return nullptr;
  auto borrow = ExclusiveBorrow::take<LoaderSlot>(self);
  if (!borrow) return nullptr;
  LoaderSlot& slot = value_of<LoaderSlot>(self);
  // The block may have called finish() itself; then the slot is empty and there is nothing left to
  // do.
  if (slot) {
    auto done = finish_loader(slot);
    if (!done) return nullptr;
    // An error raised here replaces the block's own exception, which Python keeps as its context.
    if (!*done) return raise_db_error(done->error());
  }
  Py_RETURN_FALSE;
}

PyObject* repr(PyObject* self) {
  auto borrow = SharedBorrow::take<LoaderSlot>(self);
  if (!borrow) return nullptr;
  return PyUnicode_FromString(value_of<LoaderSlot>(self) ? "<BulkLoader: active>" : "<BulkLoader: finished>");
}

// The text up to the "--" line is the signature that the interpreter splits off for inspect and
// help(), so its layout matters. The null entry ends the table.
PyMethodDef methods[] = {
    method_def<add_node>("add_node",
                         "add_node($self, label, properties)\n--\n\n"
                         "Add a node to the bulk load buffer\n\n"
                         "Args:\n"
                         "    label: Node label (e.g., \"Person\", \"Company\")\n"
                         "    properties: Dict of node properties\n\n"
                         "Returns:\n"
                         "    str: Node UUID (can be used for building edges)"),
    method_def<add_edge>("add_edge",
                         "add_edge($self, source_id, target_id, label)\n--\n\n"
                         "Add an edge to the bulk load buffer\n\n"
                         "Args:\n"
                         "    source_id: Source node UUID\n"
                         "    target_id: Target node UUID\n"
                         "    label: Edge type (e.g., \"KNOWS\")"),
    method_def<finish>("finish",
                       "finish($self)\n--\n\n"
                       "Finish bulk load and flush all pending data\n\n"
                       "Returns:\n"
                       "    dict: Statistics with keys \"nodes\", \"edges\", \"duration_secs\",\n"
                       "          \"nodes_per_second\""),
    method_def<enter>("__enter__", "__enter__($self)\n--\n\nEnter context manager"),
    method_def<exit>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nExit context manager"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kDoc =
    "Python wrapper for high-performance BulkLoader\n"
    "\n"
    "BulkLoader buffers nodes and edges in memory and flushes them\n"
    "in batches to the database, providing 100-1000x speedup.\n"
    "\n"
    "Example:\n"
    "    loader = graph.bulk_loader(10000)\n"
    "    node_id = loader.add_node(\"Person\", {\"name\": \"Alice\"})\n"
    "    stats = loader.finish()\n";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    // freeing an unfinished loader discards its buffers; earlier batches stay written
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_unique_unlocked<graph::BulkLoader>)},
    {Py_tp_repr, slot_fn<repr>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The instance size includes the slot that holds the loader. Calling the type from Python raises
// TypeError, so objects are made through wrap_bulk_loader.
PyType_Spec spec = {
    "builtins.BulkLoader",
    static_cast<int>(sizeof(Instance<LoaderSlot>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* bulk_loader_type() { return cached_type(g_type, &spec); }

// Takes ownership whatever the outcome: if the type or the object cannot be made, wrap_unique
// destroys the loader with the interpreter lock released.
PyObject* wrap_bulk_loader(std::unique_ptr<graph::BulkLoader> loader) {
  return wrap_unique(bulk_loader_type(), std::move(loader));
}

}  // namespace zudizid::python
