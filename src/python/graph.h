// The Python class `Graph`: a handle slot guarded by a mutex. Open methods
// fill the slot; close empties it for good.
#pragma once

#include <memory>
#include <mutex>

#include "common/thread_annotations.h"
#include "python/pyclass.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::python {

struct GraphSlot {
  std::mutex mu;
  bool poisoned GUARDED_BY(mu) = false;
  std::shared_ptr<graph::Graph> handle GUARDED_BY(mu);  // empty once closed
};

using PyGraph = Instance<GraphSlot>;

// The call's own reference to the engine handle, or nullptr with
// RuntimeError "Graph is closed" / "Graph mutex poisoned" raised.
std::shared_ptr<graph::Graph> graph_handle(PyObject* self);

// The same for a method that writes. When the graph's writes stopped, this
// object's handle is the only one and no call is in progress, the graph is
// first reopened from its files (graph/reopen.h), the interpreter lock
// released meanwhile, and the call gets the new handle. When it cannot be
// reopened: nullptr with RuntimeError saying why and what to do (the graph
// stays as it was, readable and closable, unless the open itself failed:
// then it is closed); with `may_read`, for a call that may only read (a ZQL
// statement), the stopped graph's handle instead.
std::shared_ptr<graph::Graph> writable_graph_handle(PyObject* self, bool may_read = false);

}  // namespace zudizid::python
