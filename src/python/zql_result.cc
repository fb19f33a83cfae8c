// ZqlResult, QueryResult and PyResultIterator. They never call the database:
// every member builds its answer from the object's own data with the
// interpreter lock held, and every property returns a new object.
#include "python/zql_result.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "python/args.h"
#include "python/graph_call.h"
#include "python/method_def.h"
#include "python/pyclass.h"

namespace zudizid::python {

namespace {

using query::zql::executor::ColumnRows;
using query::zql::executor::QueryResult;
using query::zql::executor::Row;
using query::zql::executor::StatementResult;

// Iteration reads the rows in place: neither result class ever changes its
// value once built (no method takes an exclusive borrow), so holding the
// owning object alive keeps `rows` valid without copying every row.
struct IteratorState {
  // For an iterator made from a QueryResult this is that QueryResult object, whose own `owner` is
  // the ZqlResult. The chain keeps the rows alive even when the script has dropped both names in
  // the middle of a loop.
  PyRef owner;
  const QueryResult* rows = nullptr;  // inside `owner`; null: no rows
  // Index of the next row to hand out. It moves on only after a row was built, and stops at the
  // row count.
  uint64_t position = 0;
  // The column names as str objects, made at the first row and shared by
  // every dict: a row then costs no key string of its own.
  std::vector<PyRef> keys;
};

// ZqlResult.query: a view of the owner's rows, not a copy of them (for the
// same reason as the iterator).
struct QueryView {
  // The ZqlResult whose StatementResult holds the rows.
  PyRef owner;
  // Never null: zql_query makes a view only after query_result() gave rows, so the methods of
  // QueryResult dereference it untested.
  const QueryResult* rows = nullptr;  // inside `owner`
};

// dict[key] = value (a new reference, consumed); false with an error set.
bool set_item(PyObject* dict, std::string_view key, PyObject* value) {
  // Taking ownership first means the value is released on each way out, since PyDict_SetItem adds
  // a reference of its own. A null value is accepted and gives false, so a caller can pass a
  // conversion's result straight in without testing it.
  PyRef v = PyRef::steal(value);
  PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  return v && k && PyDict_SetItem(dict, k.get(), v.get()) == 0;
}

// Row i of rows held by column, `keys` their str objects (or none: made
// here).
PyObject* column_row_to_py(const ColumnRows& by, size_t i, const std::vector<PyRef>* keys) {
  // The id has key 0 and cell column c has key c + 1, so `keys` must hold at least one entry more
  // than there are cell columns. With two cell columns the keys used are 0, 1 and 2.
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](size_t c, PyObject* value) {
    PyRef v = PyRef::steal(value);
    if (!v) return false;
    if (keys) return PyDict_SetItem(dict.get(), (*keys)[c].get(), v.get()) == 0;
    // set_item consumes its value, so `v` has to let go of it here; keeping it would release the
    // same reference twice.
    return set_item(dict.get(), by.keys[c], v.release());
  };
  // The id text written straight into the str: it is ASCII.
  PyObject* id = PyUnicode_New(36, 127);
  // The text is 36 characters, and a maximum character of 127 gives a str with one byte per
  // character, so it can be written as plain chars. Writing is allowed because nobody else holds
  // the new str yet. A failed allocation skips this and is caught by put.
  if (id) by.ids[i].write_text(static_cast<char*>(PyUnicode_DATA(id)));
  if (!put(0, id)) return nullptr;
  // One cell from each column at the same row index i, so each column must reach as far as the ids
  // do.
  for (size_t c = 0; c < by.cells.size(); ++c)
    if (!put(c + 1, property_value_to_py(by.cells[c][i]))) return nullptr;
  // Hands the reference to the caller; on the early returns above PyRef drops the half-filled dict
  // instead.
  return dict.release();
}

PyObject* row_to_py(const QueryResult& q, size_t i) {
  // A result holds its rows either by column or as Row objects, and `rows` is read only when there
  // is no column form.
  if (q.by_column) return column_row_to_py(*q.by_column, i, nullptr);
  const Row& row = q.rows[i];
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  auto put = [&](const std::string& key, const PropertyValue& value) {
    return set_item(dict.get(), key, property_value_to_py(value));
  };
  // A lone "*" takes the row's own keys, so the dicts of two rows may differ in their keys. The
  // test needs it to be the single column; beside others it is looked up as an ordinary name.
  if (q.columns.size() == 1 && q.columns[0] == "*") {
    for (const auto& [key, value] : row) {
      if (!put(key, value)) return nullptr;
    }
  } else {
    for (const std::string& column : q.columns) {
      if (column.ends_with(".*")) {
        // "v.*" stands for every key of the row under "v.".
        const std::string_view prefix = std::string_view(column).substr(0, column.size() - 1);
        for (const auto& [key, value] : row) {
          // The prefix keeps its dot: "v.*" gives "v.", which takes "v.name" but leaves "v2.name"
          // alone. The dict key is the full "v.name".
          if (key.starts_with(prefix) && !put(key, value)) return nullptr;
        }
        // The pattern text itself is not a key of the row, so the plain lookup below is skipped.
        continue;
      }
      const PropertyValue* value = row.get(column);
      // A column the row lacks is left out of the dict, while one holding a null value appears as
      // None. Callers can tell the two apart with `in`.
      if (value && !put(column, *value)) return nullptr;
    }
  }
  return dict.release();
}

// Whether every column names one key of a row (no "*" or "v.*").
bool plain_columns(const QueryResult& q) {
  // Such a column can stand for several keys, so no single str object could serve as its key. An
  // empty column list passes too; iterator_next tests for that itself.
  for (const std::string& column : q.columns)
    if (column == "*" || column.ends_with(".*")) return false;
  return true;
}

// row_to_py of a result with plain columns, `keys` their str objects.
PyObject* plain_row_to_py(const QueryResult& q, size_t i, const std::vector<PyRef>& keys) {
  // The iterator makes `keys` from q.columns, so those names must run in the same order as the id
  // and the cells.
  if (q.by_column) return column_row_to_py(*q.by_column, i, &keys);
  const Row& row = q.rows[i];
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t c = 0; c < q.columns.size(); ++c) {
    // Rows hold their columns in column order, so column c is usually entry c.
    const PropertyValue* cell = row.get(q.columns[c], c);
    // Same rule as in row_to_py: a missing column gives no key, so iterating and indexing yield
    // equal dicts.
    if (!cell) continue;
    PyRef value = PyRef::steal(property_value_to_py(*cell));
    if (!value || PyDict_SetItem(dict.get(), keys[c].get(), value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// `rows` must lie inside `owner`, or inside something `owner` keeps alive, because the iterator
// holds a reference to `owner` alone. Null rows are allowed and give an iterator that ends at
// once.
PyObject* new_iterator(PyObject* owner, const QueryResult* rows) {
  PyTypeObject* type = result_iterator_type();
  if (!type) return nullptr;
  return new_instance(type, IteratorState{PyRef::borrow(owner), rows, 0, {}});
}

// r[i] / q[i] after the kind test: the index protocol, the bound, the row.
PyObject* row_at(const QueryResult& q, PyObject* key) {
  // The index is unsigned, so q[-1] does not count back from the end.
  auto i = extract_u64(key, "index");
  if (!i) return nullptr;
  // Tested at 64 bits before the cast to size_t, so a huge index cannot be cut down to a small
  // valid one.
  if (*i >= q.row_count()) return raise(PyExc_IndexError, "Index out of range");
  return row_to_py(q, static_cast<size_t>(*i));
}

// ---- ZqlResult

const StatementResult* zql_of(PyObject* self) { return &value_of<StatementResult>(self); }

// Runs f on the result while a shared borrow is held; the borrow ends after f has built its
// answer. Null means failure, from the borrow or from f, so a getter with nothing to show must
// return None and not nullptr.
template <class F>
PyObject* with_zql(PyObject* self, F&& f) {
  auto borrow = SharedBorrow::take<StatementResult>(self);
  if (!borrow) return nullptr;
  return f(*zql_of(self));
}

PyObject* zql_kind(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) { return str_to_py(r.kind_name()); });
}
PyObject* zql_summary(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) { return str_to_py(r.summary()); });
}
PyObject* zql_query(PyObject* self, void*) {
  return with_zql(self, [self](const StatementResult& r) -> PyObject* {
    // A statement that yields no rows has None here, which also keeps a QueryView with null rows
    // from being made.
    if (!r.query_result()) return none_to_py();
    PyTypeObject* type = query_result_type();
    // Each read of `query` makes a new wrapper over the same rows, so `r.query is r.query` is
    // false in Python though both show the same data.
    return type ? new_instance(type, QueryView{PyRef::borrow(self), r.query_result()}) : nullptr;
  });
}
PyObject* zql_write(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) -> PyObject* {
    const auto* s = r.write_summary();
    if (!s) return none_to_py();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    // The order here is the order of the keys in the dict, with "created_ids" following as the
    // last one.
    const std::pair<const char*, uint64_t> counts[] = {
        {"nodes_created", s->nodes_created}, {"edges_created", s->edges_created},
        {"nodes_deleted", s->nodes_deleted}, {"edges_deleted", s->edges_deleted},
        {"nodes_updated", s->nodes_updated}, {"edges_updated", s->edges_updated},
        {"properties_changed", s->properties_changed},
    };
    for (const auto& [key, n] : counts) {
      if (!set_item(dict.get(), key, u64_to_py(n))) return nullptr;
    }
    // A list of str, unlike the counts before it, hence outside the loop.
    if (!set_item(dict.get(), "created_ids", strings_to_py(s->created_ids))) return nullptr;
    return dict.release();
  });
}
PyObject* zql_explain(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) {
    auto plan = r.plan();
    return plan ? str_to_py(*plan) : none_to_py();
  });
}
PyObject* zql_profile(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) {
    // Copied, so the profile does not depend on this object staying alive, unlike the view that
    // `query` returns.
    return r.profile_result() ? new_profile_result(*r.profile_result()) : none_to_py();
  });
}
// The rendered text of an export; None for every other kind.
PyObject* zql_content(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) {
    return r.export_outcome() ? str_to_py(r.export_outcome()->message) : none_to_py();
  });
}
PyObject* zql_message(PyObject* self, void*) {
  return with_zql(self, [](const StatementResult& r) {
    auto text = r.message_text();
    return text ? str_to_py(*text) : none_to_py();
  });
}

// -1 is how a length slot reports an error. A result without rows has length 0, and since the type
// defines no truth test of its own, Python treats it as false: `if r:` does not run for a write.
Py_ssize_t zql_len(PyObject* self) {
  auto borrow = SharedBorrow::take<StatementResult>(self);
  if (!borrow) return -1;
  const QueryResult* q = zql_of(self)->query_result();
  return q ? static_cast<Py_ssize_t>(q->row_count()) : 0;
}

PyObject* zql_getitem(PyObject* self, PyObject* key) {
  return with_zql(self, [&](const StatementResult& r) -> PyObject* {
    // The index is read before the kind is looked at, so a key that is no index fails as such even
    // on a result without rows.
    auto i = extract_u64(key, "index");
    if (!i) return nullptr;
    const QueryResult* q = r.query_result();
    // Indexing a result without rows is a TypeError naming the kind, although its length is 0 and
    // iterating it just ends: an IndexError would read as an empty query.
    if (!q) {
      return raise(PyExc_TypeError,
                   fmt::format("ZqlResult of kind '{}' has no rows \u2014 use .write / .summary", r.kind_name()));
    }
    if (*i >= q->row_count()) return raise(PyExc_IndexError, "Index out of range");
    return row_to_py(*q, static_cast<size_t>(*i));
  });
}

PyObject* zql_iter(PyObject* self) {
  // For a kind without rows query_result() is null and the iterator is empty, so list(r) gives []
  // and does not raise.
  return with_zql(self, [&](const StatementResult& r) { return new_iterator(self, r.query_result()); });
}

PyObject* zql_repr(PyObject* self) {
  return with_zql(self, [](const StatementResult& r) { return str_to_py(fmt::format("<ZqlResult: {}>", r.kind_name())); });
}

// The third entry is the setter; null makes each attribute read-only. The all-null row ends the
// table.
PyGetSetDef zql_getset[] = {
    {"kind", reinterpret_cast<getter>(guarded<zql_kind>), nullptr, nullptr, nullptr},
    {"summary", reinterpret_cast<getter>(guarded<zql_summary>), nullptr, nullptr, nullptr},
    {"query", reinterpret_cast<getter>(guarded<zql_query>), nullptr, nullptr, nullptr},
    {"write", reinterpret_cast<getter>(guarded<zql_write>), nullptr, nullptr, nullptr},
    {"explain", reinterpret_cast<getter>(guarded<zql_explain>), nullptr, nullptr, nullptr},
    {"profile", reinterpret_cast<getter>(guarded<zql_profile>), nullptr, nullptr, nullptr},
    {"message", reinterpret_cast<getter>(guarded<zql_message>), nullptr, nullptr, nullptr},
    {"content", reinterpret_cast<getter>(guarded<zql_content>), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Subscripting is given only as a mapping slot, so the key reaches zql_getitem as the Python
// object itself. With a sequence item slot the interpreter would add the length to a negative
// index first.
PyType_Slot zql_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for unified ZQL result")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<StatementResult>)},
    {Py_tp_repr, slot_fn<zql_repr>()},
    {Py_tp_iter, slot_fn<zql_iter>()},
    {Py_tp_getset, zql_getset},
    {Py_sq_length, slot_fn<zql_len>()},
    {Py_mp_length, slot_fn<zql_len>()},
    {Py_mp_subscript, slot_fn<zql_getitem>()},
    {0, nullptr},
};
// The size must be that of the whole Instance, since the C++ value lives inside the Python object.
// Instantiation from Python is disallowed because such an object would have no value built in it;
// instances come from new_instance.
PyType_Spec zql_spec = {"builtins.ZqlResult", static_cast<int>(sizeof(Instance<StatementResult>)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, zql_slots};
PyObject* g_zql_type = nullptr;

// ---- QueryResult

template <class F>
PyObject* with_query(PyObject* self, F&& f) {
  // The borrow is on the view object, not on the ZqlResult behind it; the rows stay put because
  // the view holds its owner.
  auto borrow = SharedBorrow::take<QueryView>(self);
  if (!borrow) return nullptr;
  return f(*value_of<QueryView>(self).rows);
}

PyObject* query_columns(PyObject* self, void*) {
  return with_query(self, [](const QueryResult& q) { return strings_to_py(q.columns); });
}
Py_ssize_t query_len(PyObject* self) {
  auto borrow = SharedBorrow::take<QueryView>(self);
  if (!borrow) return -1;
  return static_cast<Py_ssize_t>(value_of<QueryView>(self).rows->row_count());
}
PyObject* query_getitem(PyObject* self, PyObject* key) {
  return with_query(self, [&](const QueryResult& q) { return row_at(q, key); });
}
PyObject* query_iter(PyObject* self) {
  // The iterator's owner is this view, which in turn holds the ZqlResult.
  return with_query(self, [&](const QueryResult& q) { return new_iterator(self, &q); });
}
PyObject* query_repr(PyObject* self) {
  return with_query(self, [](const QueryResult& q) {
    // Counts the columns as the result lists them, so a lone "*" is one column however many keys
    // its rows have.
    return str_to_py(fmt::format("<QueryResult: {} rows, {} columns>", q.row_count(), q.columns.size()));
  });
}

PyGetSetDef query_getset[] = {
    {"columns", reinterpret_cast<getter>(guarded<query_columns>), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot query_slots[] = {
    {Py_tp_doc, const_cast<char*>("Python wrapper for QueryResult")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<QueryView>)},
    {Py_tp_repr, slot_fn<query_repr>()},
    {Py_tp_iter, slot_fn<query_iter>()},
    {Py_tp_getset, query_getset},
    {Py_sq_length, slot_fn<query_len>()},
    {Py_mp_length, slot_fn<query_len>()},
    {Py_mp_subscript, slot_fn<query_getitem>()},
    {0, nullptr},
};
PyType_Spec query_spec = {"builtins.QueryResult", static_cast<int>(sizeof(Instance<QueryView>)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, query_slots};
PyObject* g_query_type = nullptr;

// ---- PyResultIterator

PyObject* iterator_self(PyObject* self) {
  // The caller receives a reference of its own, as with a new object, so the count must go up even
  // though the iterator returns itself.
  Py_INCREF(self);
  return self;
}

PyObject* iterator_next(PyObject* self) {
  // Exclusive, since this call changes both the position and the keys, unlike the methods of the
  // two result classes.
  auto borrow = ExclusiveBorrow::take<IteratorState>(self);
  if (!borrow) return nullptr;
  IteratorState& it = value_of<IteratorState>(self);
  // Null without an error set is how an iterator signals its end. The position stays at the row
  // count, so further calls end the same way.
  if (!it.rows || it.position >= it.rows->row_count()) return nullptr;  // StopIteration
  const QueryResult& q = *it.rows;
  // Tried on the first row. With "*" or "v.*" columns the keys stay empty, and the rows are built
  // by row_to_py instead.
  if (it.keys.empty() && !q.columns.empty() && plain_columns(q)) {
    // Filled aside and moved in only when complete. After a failure halfway it.keys is still
    // empty, and the next call starts over instead of using a short list.
    std::vector<PyRef> keys;
    for (const std::string& column : q.columns) {
      PyObject* key = PyUnicode_FromStringAndSize(column.data(), static_cast<Py_ssize_t>(column.size()));
      if (!key) return nullptr;
      // Interning may replace the object with an equal str that already exists, so the pointer is
      // wrapped in a PyRef only afterwards.
      PyUnicode_InternInPlace(&key);
      keys.push_back(PyRef::steal(key));
    }
    it.keys = std::move(keys);
  }
  PyObject* row = it.keys.empty() ? row_to_py(q, static_cast<size_t>(it.position))
                                  : plain_row_to_py(q, static_cast<size_t>(it.position), it.keys);
  // A row that failed to convert does not advance the position, so the next call tries the same
  // row again.
  if (row) ++it.position;
  return row;
}

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<IteratorState>)},
    {Py_tp_iter, slot_fn<iterator_self>()},
    {Py_tp_iternext, slot_fn<iterator_next>()},
    {0, nullptr},
};
PyType_Spec iterator_spec = {"builtins.PyResultIterator", static_cast<int>(sizeof(Instance<IteratorState>)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};
PyObject* g_iterator_type = nullptr;

}  // namespace

// The accessors give the type for their class from its cached slot; each may return null, which
// callers test before making an instance.
PyTypeObject* zql_result_type() { return cached_type(g_zql_type, &zql_spec); }
PyTypeObject* query_result_type() { return cached_type(g_query_type, &query_spec); }
PyTypeObject* result_iterator_type() { return cached_type(g_iterator_type, &iterator_spec); }

PyObject* new_zql_result(StatementResult result) {
  PyTypeObject* type = zql_result_type();
  // The result is moved in, rows included. Without a type it is simply destroyed with the
  // parameter.
  return type ? new_instance(type, std::move(result)) : nullptr;
}

PyObject* property_value_to_py(const PropertyValue& v) {
  using Kind = PropertyValue::Kind;
  // No default case, so a compiler that warns about unhandled enumerators can point here when a
  // kind is added.
  switch (v.kind()) {
    case Kind::Null: return none_to_py();
    case Kind::Bool: return PyBool_FromLong(v.as_bool());
    case Kind::Int: return PyLong_FromLongLong(v.as_int());
    case Kind::Float: return PyFloat_FromDouble(v.as_float());
    // The size is passed along, so a zero byte inside the text does not cut it short. The bytes
    // are decoded as UTF-8, and text that is not valid UTF-8 gives an error.
    case Kind::String: return PyUnicode_FromStringAndSize(v.as_string().data(), static_cast<Py_ssize_t>(v.as_string().size()));
    case Kind::Bytes: {
      const auto& b = v.as_bytes();
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
    }
    case Kind::Object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [name, item] : v.as_object()) {
        // A nested value that fails comes back as null, set_item turns that into false, and the
        // error travels up through each level while the partial dicts are released.
        if (!set_item(dict.get(), name, property_value_to_py(item))) return nullptr;
      }
      return dict.release();
    }
    case Kind::List: return list_to_py(v.as_list(), [](const PropertyValue& item) { return property_value_to_py(item); });
  }
  // Reached only by a kind value that matches no case above.
  return none_to_py();
}

}  // namespace zudizid::python
