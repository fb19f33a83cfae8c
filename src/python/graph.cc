/*
 * Hands out the engine handle behind a Python Graph object and builds the Python type. Each call
 * works on its own shared_ptr copy, taken under the slot's mutex, so the engine outlives a slot
 * emptied meanwhile. Writing calls go through writable_graph_handle, which can replace a stopped
 * graph in the same slot with a reopened one. The type's method table is joined from the groups'
 * tables before the type is created.
 */
#include "python/graph.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "graph/reopen.h"
#include "python/graph_call.h"
#include "python/graph_methods.h"
#include "python/method_def.h"

namespace zudizid::python {

std::shared_ptr<graph::Graph> graph_handle(PyObject* self) {
  GraphSlot& slot = value_of<GraphSlot>(self);
  std::lock_guard lock(slot.mu);
  if (slot.poisoned) {
    raise(PyExc_RuntimeError, "Graph mutex poisoned");
    return nullptr;
  }
  if (!slot.handle) {
    raise(PyExc_RuntimeError, "Graph is closed");
    return nullptr;
  }
  return slot.handle;
}

std::shared_ptr<graph::Graph> writable_graph_handle(PyObject* self, bool may_read) {
  std::shared_ptr<graph::Graph> handle = graph_handle(self);
  if (!handle || !handle->write_stop()) return handle;
  // Our own copy has to go before the use count is read below. With it the count would be at least
  // 2, and the graph would look in use by another call.
  handle.reset();
  GraphSlot& slot = value_of<GraphSlot>(self);
  // Under the slot's lock, so that no call takes the old handle meanwhile;
  // the reopen needs no interpreter lock, and a caller waiting for the
  // slot's lock holds no lock the reopen takes.
  auto reopened = run_unlocked([&]() -> DbResult<std::shared_ptr<graph::Graph>> {
    std::lock_guard lock(slot.mu);
    if (!slot.handle || !slot.handle->write_stop()) return slot.handle;  // closed, or reopened by another call
    if (auto refused = graph::reopen_refusal(*slot.handle, slot.handle.use_count() != 1)) {
      if (may_read) return slot.handle;
      return std::unexpected(std::move(*refused));
    }
    // Empties the slot before the reopen, so if that fails the slot stays empty and later calls
    // report a closed graph.
    std::shared_ptr<graph::Graph> old = std::move(slot.handle);
    auto fresh = graph::reopen_stopped(std::move(*old));
    old.reset();
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    slot.handle = std::make_shared<graph::Graph>(std::move(*fresh));
    return slot.handle;
  });
  // Three outcomes are unpacked in turn: no result at all, where the Python error is already set;
  // a database error, raised here; and a null handle, meaning the graph was closed meanwhile.
  if (!reopened) return nullptr;
  if (!*reopened) {
    raise_db_error(reopened->error());
    return nullptr;
  }
  if (!**reopened) raise(PyExc_RuntimeError, "Graph is closed");
  return std::move(**reopened);
}

namespace {

PyObject* graph_repr(PyObject* self) {
  auto borrow = SharedBorrow::take<GraphSlot>(self);
  if (!borrow) {
    // The error from the refused borrow must be cleared, since CPython raises SystemError when a
    // function returns a value with an exception set.
    PyErr_Clear();
    return PyUnicode_FromString("<ZudizID Graph (closed)>");
  }
  GraphSlot& slot = value_of<GraphSlot>(self);
  bool open;
  {
    std::lock_guard lock(slot.mu);
    open = !slot.poisoned && slot.handle != nullptr;
  }
  return PyUnicode_FromString(open ? "<ZudizID Graph>" : "<ZudizID Graph (closed)>");
}

// The class's method order (what `Graph.__dict__` shows).
constexpr std::string_view kMethodOrder[] = {
    "open", "open_with_profile", "open_with_options", "in_memory", "in_memory_with_profile",
    "in_memory_with_options", "execute_zql", "begin_transaction", "node_count", "to_arrow", "edges_to_arrow",
    "to_arrow_complete", "bulk_loader", "get_labels", "get_edge_types", "get_schema", "get_label_properties",
    "get_label_count", "get_edge_type_properties", "get_edge_type_count", "rebuild_schema", "create_index",
    "drop_index", "list_indexes", "get_stats", "close", "__enter__", "__exit__", "add_node_embedding",
    "add_edge_embedding", "add_path_reference_embedding", "get_node_embedding", "knn_nodes", "import_turtle",
    "upsert", "upsert_many", "search_hybrid", "delete",
};

// "open" ranks 0 and "to_arrow" 9. A name missing from the list ranks past its end, so it sorts
// last, and the stable sort keeps such names in group order.
size_t method_rank(const char* name) {
  auto it = std::find(std::begin(kMethodOrder), std::end(kMethodOrder), std::string_view(name));
  return static_cast<size_t>(it - std::begin(kMethodOrder));
}

// The groups' tables joined in the class's method order, with the sentinel;
// built once, under the interpreter lock, before the type is created.
PyMethodDef* graph_method_table() {
  // Static because the type keeps pointers into these entries for its whole life.
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> all;
    for (auto group : {graph_open_methods(), graph_txn_methods(), graph_stats_methods(), graph_upsert_methods(),
                       graph_embedding_methods(), graph_vector_methods(), graph_schema_methods(),
                       graph_index_methods(), graph_arrow_methods(), graph_ontology_methods(), graph_zql_methods()}) {
      all.insert(all.end(), group.begin(), group.end());
    }
    std::stable_sort(all.begin(), all.end(), [](const PyMethodDef& a, const PyMethodDef& b) {
      return method_rank(a.ml_name) < method_rank(b.ml_name);
    });
    // Added after the sort, as method_rank cannot take its null name.
    all.push_back({nullptr, nullptr, 0, nullptr});
    return all;
  }();
  return table.data();
}

PyType_Slot graph_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for ZudizID Graph")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<GraphSlot>)},
    {Py_tp_repr, slot_fn<graph_repr>()},
    {Py_tp_methods, nullptr},  // filled by graph_type()
    {0, nullptr},
};

PyType_Spec graph_spec = {
    "builtins.Graph",
    static_cast<int>(sizeof(PyGraph)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    graph_slots,
};

PyObject* g_graph_type = nullptr;

}  // namespace

PyTypeObject* graph_type() {
  // Must run before cached_type reads the slots; repeated calls store the same pointer again.
  for (PyType_Slot& slot : graph_slots) {
    if (slot.slot == Py_tp_methods) slot.pfunc = graph_method_table();
  }
  return cached_type(g_graph_type, &graph_spec);
}

}  // namespace zudizid::python
