// Pull operators: the building blocks of FIND, pattern and write pipelines.
//
//   NodeStream scan = std::make_unique<NodeScanOperator>(graph, "Person");
//   NodeStream people = std::make_unique<NodePropertyFilter>(std::move(scan), props);
//   while (auto item = people->next()) {
//     if (!*item) return std::unexpected(item->error());
//     use(**item);
//   }
//
// Rules:
// - next() yields one item, an error, or nothing at the end of the stream.
//   Once it has yielded nothing it keeps yielding nothing.
// - An error is one item: where an operator says so (WhereFilterStream,
//   TraverseStream) the next call goes on past it; the executors stop at the
//   first error they see.
// - Every operator owns its input and keeps all of its state in itself; one
//   thread drives it at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "storage/db_error.h"
#include "storage/node.h"
#include "query/executor/statement_result.h"

namespace zudizid::query::zql::executor::operators {

// One binding of a hop as its ids: the node it starts from, the edge (its
// type, and whether it leaves `source`) and the id of the node at the far end,
// with that node's number in the graph's node table when the adjacency gave
// it (graph::HopEntry::far_number; none for an edge read from its record).
struct FarEnd {
  const Node& source;
  const Uuid& edge;
  const Uuid& far;
  std::string_view type;
  bool outgoing;
  std::optional<uint32_t> far_number;
};
using FarEndVisit = std::function<void(const FarEnd&)>;

template <class T>
class Operator {
 public:
  virtual ~Operator() = default;
  virtual std::optional<DbResult<T>> next() = 0;
  // A stream of hop bindings whose far nodes and edges are bound by id
  // alone may be drained without building them: each binding next() would
  // give, in its order, handed to `visit` as its ids. True when drained so;
  // false, the default, when the operator cannot (nothing is consumed). An
  // error ends the drain and is the result.
  virtual DbResult<bool> visit_far_ends(const FarEndVisit& /*visit*/) { return false; }
};

// One hop of a relationship pattern: the node it starts from, the node at
// the edge's other end and the edge (always present in traversals; absent,
// consumers produce no edge values and touch no edge).
struct Binding {
  Node source;
  Node target;
  std::optional<Edge> edge;
};
using RelationshipBinding = Binding;

using NodeOperator = Operator<Node>;
using BindingOperator = Operator<Binding>;
using RowOperator = Operator<Row>;
using NodeStream = std::unique_ptr<NodeOperator>;
using BindingStream = std::unique_ptr<BindingOperator>;
using RowStream = std::unique_ptr<RowOperator>;

// A stream over items already in hand, in their order.
template <class T>
class ListOperator final : public Operator<T> {
 public:
  explicit ListOperator(std::vector<T> items) : items_(std::move(items)) {}
  std::optional<DbResult<T>> next() override {
    if (i_ == items_.size()) return std::nullopt;
    return DbResult<T>(std::move(items_[i_++]));
  }

 private:
  std::vector<T> items_;
  size_t i_ = 0;
};
using NodeListOperator = ListOperator<Node>;

// Drains a stream; the first error is the result. `expected`: room made
// up front (a node's map makes its move a copy, so growing the list would
// copy every node).
template <class T>
DbResult<std::vector<T>> drain(Operator<T>& op, size_t expected = 0) {
  std::vector<T> out;
  out.reserve(expected);
  while (auto item = op.next()) {
    if (!*item) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor::operators
