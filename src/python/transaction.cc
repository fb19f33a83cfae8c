// The Python class `Transaction`.
//
// Every method but the repr holds the object's exclusive borrow for its whole
// run, so a second call on the same object from another thread fails at once
// with "Already borrowed". Arguments are converted before the closed check;
// `commit` and `rollback` take the core transaction out first, so the object
// is closed whatever their outcome.
#include "python/transaction.h"

#include <string>

#include "python/args.h"
#include "python/blocking.h"
#include "python/convert.h"
#include "python/graph_call.h"
#include "python/method_def.h"
#include "python/pyclass.h"
#include "python/write_args.h"
#include "storage/node.h"
#include "transaction/transaction.h"

namespace zudizid::python {

namespace {

using TxSlot = std::unique_ptr<transaction::Transaction>;

constexpr const char* kClosed = "Transaction already committed or rolled back";

// Checks the label and the dict's type before the closed check but converts the property values
// after it, so a closed transaction is reported as closed even if a value could not be converted.
PyObject* add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"label", true}, {"properties", true}};
  PyObject* a[2];
  if (!bind_args("add_node", kParams, args, nargsf, kwnames, a)) return nullptr;
  // Held until return, including the unlocked run below, so no other thread can take the
  // transaction out of the slot while the engine is using it.
  auto borrow = ExclusiveBorrow::take<TxSlot>(self);
  if (!borrow) return nullptr;
  std::string label;
  if (!extract_str(a[0], "label", label) || !check_dict(a[1], "properties")) return nullptr;
  TxSlot& tx = value_of<TxSlot>(self);
  if (!tx) return raise(PyExc_RuntimeError, kClosed);
  auto props = py_dict_to_properties(a[1], kTransactionValues);
  if (!props) return nullptr;

  Node node{Uuid::new_v4(), std::move(label), std::move(*props), NodeKind::Individual};
  // The id is made here rather than by the engine, and its text is saved before the node is moved
  // away.
  const std::string id = node.id.to_string();
  // At Serializable this may wait for the node's write lock.
  auto added = run_unlocked([&] { return tx->add_node(std::move(node)); });
  // Two layers of failure: an empty outer result means the Python error is already set, while an
  // inner error comes from the engine and still has to be raised.
  if (!added) return nullptr;
  if (!*added) return raise_db_error(added->error());
  return str_to_py(id);
}

PyObject* add_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static constexpr Param kParams[] = {{"source", true}, {"target", true}, {"edge_type", true}, {"properties", false}};
  PyObject* a[4];
  if (!bind_args("add_edge", kParams, args, nargsf, kwnames, a)) return nullptr;
  auto borrow = ExclusiveBorrow::take<TxSlot>(self);
  if (!borrow) return nullptr;
  // The views point into the caller's str objects, which live for the whole call. The edge type is
  // an owned string because it is moved into the edge.
  std::string_view source, target;  // the arguments' own text
  std::string edge_type;
  if (!extract_str(a[0], "source", source) || !extract_str(a[1], "target", target) ||
      !extract_str(a[2], "edge_type", edge_type)) {
    return nullptr;
  }
  // None becomes null, so it takes the same path as an absent dict and the edge gets empty
  // properties.
  PyObject* dict = a[3] == Py_None ? nullptr : a[3];
  if (dict && !check_dict(dict, "properties")) return nullptr;
  TxSlot& tx = value_of<TxSlot>(self);
  if (!tx) return raise(PyExc_RuntimeError, kClosed);
  // The source is parsed first, so when both ids are malformed the error names the source. Nothing
  // here looks the nodes up.
  auto from = parse_endpoint(source, "source");
  if (!from) return nullptr;
  auto to = parse_endpoint(target, "target");
  if (!to) return nullptr;

  Edge edge{Uuid::new_v4(), *from, *to, std::move(edge_type), {}};
  if (dict) {
    auto props = py_dict_to_properties(dict, kTransactionValues);
    if (!props) return nullptr;
    edge.properties = std::move(*props);
  }
  // Saved before the move below, as in add_node. That call keeps the interpreter lock, so its
  // result has a single layer of failure.
  const std::string id = edge.id.to_string();
  // Buffering only: no lock, no runtime.
  if (auto added = tx->add_edge(std::move(edge)); !added) return raise_db_error(added.error());
  return str_to_py(id);
}

// commit and rollback: take the transaction out (closed from here on), then
// run `end` on it without the interpreter lock.
template <class End>
PyObject* finish_with(PyObject* self, const char* name, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                      End end) {
  if (!bind_args(name, {}, args, nargsf, kwnames, nullptr)) return nullptr;
  auto borrow = ExclusiveBorrow::take<TxSlot>(self);
  if (!borrow) return nullptr;
  // Moving the pointer out leaves the slot null, and a null slot is what closed means here. A
  // failed commit therefore cannot be retried: the next call raises the closed error. On a slot
  // that is already null the move changes nothing.
  TxSlot tx = std::move(value_of<TxSlot>(self));
  if (!tx) return raise(PyExc_RuntimeError, kClosed);
  // The borrow counter stays at -1 during this run, so an add_node from another thread gets
  // "Already borrowed", and the closed error only once this call has returned.
  auto done = run_unlocked([&] { return end(std::move(tx)); });
  if (!done) return nullptr;
  if (!*done) return raise_db_error(done->error());
  Py_RETURN_NONE;
}

PyObject* commit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return finish_with(self, "commit", args, nargsf, kwnames,
                     [](TxSlot tx) { return transaction::Transaction::commit(std::move(tx)); });
}

PyObject* rollback(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return finish_with(self, "rollback", args, nargsf, kwnames,
                     [](TxSlot tx) { return transaction::Transaction::rollback_sync(std::move(tx)); });
}

// Needs only a shared borrow, but still fails with "Already mutably borrowed" while another thread
// is inside a commit, since the counter is then -1.
PyObject* repr(PyObject* self) {
  auto borrow = SharedBorrow::take<TxSlot>(self);
  if (!borrow) return nullptr;
  return PyUnicode_FromString(value_of<TxSlot>(self) ? "<Transaction: active>" : "<Transaction: closed>");
}

// The interpreter takes the docstring part before `--` and the blank line as the text signature,
// and only the rest appears as `__doc__`. A changed parameter must be changed there too, as well
// as in the method's Param list.
PyMethodDef methods[] = {
    method_def<add_node>("add_node",
                         "add_node($self, label, properties)\n--\n\n"
                         "Add a node to the graph\n\n"
                         "Args:\n"
                         "    label: Node label (e.g., \"Person\")\n"
                         "    properties: Dict of node properties\n\n"
                         "Returns:\n"
                         "    str: The new node's UUID"),
    method_def<add_edge>("add_edge",
                         "add_edge($self, source, target, edge_type, properties=None)\n--\n\n"
                         "Add an edge between two nodes\n\n"
                         "Args:\n"
                         "    source: Source node UUID\n"
                         "    target: Target node UUID\n"
                         "    edge_type: Edge type (e.g., \"KNOWS\")\n"
                         "    properties: Optional dict of edge properties\n\n"
                         "Returns:\n"
                         "    str: The new edge's UUID"),
    method_def<commit>("commit", "commit($self)\n--\n\nCommit the transaction"),
    method_def<rollback>("rollback", "rollback($self)\n--\n\nRollback the transaction"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for Transaction")},
    // freeing an open transaction rolls it back: its node locks go, nothing is written
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_unique_unlocked<transaction::Transaction>)},
    {Py_tp_repr, slot_fn<repr>()},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// The part of the name before the dot becomes the class's `__module__`. Instances cannot be made
// from Python; wrap_transaction makes them around a core transaction.
PyType_Spec spec = {
    "builtins.Transaction",
    static_cast<int>(sizeof(Instance<TxSlot>)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

PyObject* g_type = nullptr;

}  // namespace

PyTypeObject* transaction_type() { return cached_type(g_type, &spec); }

PyObject* wrap_transaction(std::unique_ptr<transaction::Transaction> tx) {
  return wrap_unique(transaction_type(), std::move(tx));
}

}  // namespace zudizid::python
