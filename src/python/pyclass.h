// Heap types for the module's classes and the instances that wrap a C++ value.
//
// Every instance is laid out as the object header, the binding's borrow
// counter (0 free, n > 0 shared borrows, -1 exclusive), the owning process
// and the wrapped value.
//
// Objects that hold engine state (Graph, Transaction, BulkLoader) are bound
// to the process that made them (bind_to_process). The engine's threads,
// locks and files belong to that process alone: in a forked child every
// borrow of such an object fails at once with RuntimeError
//   "Graph was opened in process <pid>; it cannot be used in a forked
//    process (pid <pid>)"
// and freeing it there leaves the wrapped value untouched (no commit, no
// rollback, no flush, no close), so the child never writes the parent's
// files.
// Type objects are created from their specifications on first use, with the
// interpreter lock held, and live for the rest of the process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <utility>

#include "python/py.h"

namespace zudizid::python {

// The calling process's id: getpid() without its system call, read once
// and again in the child of every fork() (an atfork handler).
pid_t process_id();

template <class T>
struct Instance {
  PyObject_HEAD
  Py_ssize_t borrow;
  pid_t owner;  // 0: not bound to a process
  T value;
};

template <class T>
T& value_of(PyObject* self) {
  return reinterpret_cast<Instance<T>*>(self)->value;
}

// Binds an instance to the calling process (see the file comment).
template <class T>
void bind_to_process(PyObject* self) {
  reinterpret_cast<Instance<T>*>(self)->owner = process_id();
}

// Whether the instance is bound to another process than the caller's.
template <class T>
bool foreign_to_process(PyObject* self) {
  const pid_t owner = reinterpret_cast<Instance<T>*>(self)->owner;
  return owner != 0 && owner != process_id();
}

// Frees an instance: drops the wrapped value (not in a process the value is
// foreign to), then the memory through the type's own free slot, then the
// heap type's reference.
template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (!foreign_to_process<T>(self)) reinterpret_cast<Instance<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Allocates an instance of `type` holding `value`; on failure the value is
// dropped and nullptr returned with the interpreter's error set.
template <class T>
PyObject* new_instance(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  inst->borrow = 0;
  inst->owner = 0;
  new (&inst->value) T(std::move(value));
  return self;
}

// The same for values built in place (e.g. holding a mutex): the instance's
// value is default-constructed, then `init(value)` fills it.
template <class T, class Init>
PyObject* new_instance_with(PyTypeObject* type, Init&& init) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  inst->borrow = 0;
  inst->owner = 0;
  new (&inst->value) T();
  std::forward<Init>(init)(inst->value);
  return self;
}

// A shared borrow of an instance for the duration of a method.
class SharedBorrow {
 public:
  // nullopt with RuntimeError "Already mutably borrowed" while an exclusive
  // borrow is held, or the forked-process error (file comment).
  template <class T>
  static std::optional<SharedBorrow> take(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    return take_counter(&inst->borrow, inst->owner);
  }
  SharedBorrow(SharedBorrow&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  ~SharedBorrow() {
    if (counter_) --*counter_;
  }

 private:
  explicit SharedBorrow(Py_ssize_t* c) : counter_(c) {}
  static std::optional<SharedBorrow> take_counter(Py_ssize_t* counter, pid_t owner);
  Py_ssize_t* counter_;
};

// An exclusive borrow (methods that change the wrapped value).
class ExclusiveBorrow {
 public:
  // nullopt with RuntimeError "Already borrowed" while any borrow is held,
  // or the forked-process error (file comment).
  template <class T>
  static std::optional<ExclusiveBorrow> take(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    return take_counter(&inst->borrow, inst->owner);
  }
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  ~ExclusiveBorrow() {
    if (counter_) *counter_ = 0;
  }

 private:
  explicit ExclusiveBorrow(Py_ssize_t* c) : counter_(c) {}
  static std::optional<ExclusiveBorrow> take_counter(Py_ssize_t* counter, pid_t owner);
  Py_ssize_t* counter_;
};

// Creates the heap type from `spec` once; later calls return the same object.
// Returns nullptr with the interpreter's error set when creation fails.
PyTypeObject* cached_type(PyObject*& cell, PyType_Spec* spec);

// The type objects of the module's classes (created on first call).
PyTypeObject* graph_type();
PyTypeObject* zql_result_type();
PyTypeObject* profile_result_type();
PyTypeObject* query_result_type();
PyTypeObject* transaction_type();
PyTypeObject* bulk_loader_type();
PyTypeObject* el_reasoner_type();
PyTypeObject* inference_type();
PyTypeObject* result_iterator_type();

}  // namespace zudizid::python
