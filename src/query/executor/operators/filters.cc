/*
 * Passes on the stream items that satisfy a test, one for each pull. The three next() methods
 * differ just in the test they give to first_passing, which pulls from the input until an item
 * passes, an error appears or the input ends. No items are buffered, so input order is kept.
 */
#include "query/executor/operators/filters.h"

#include "query/executor/operators/binding_scope.h"
#include "query/executor/where/scopes.h"

namespace zudizid::query::zql::executor::operators {

namespace {

// The shared loop of every filter: the first item that `test` passes, an
// error of `test` as an item, or what the input ends with.
template <class T, class Test>
std::optional<DbResult<T>> first_passing(Operator<T>& input, Test&& test) {
  // An input error is returned before the test sees it, because there is no value to test.
  while (auto item = input.next()) {
    if (!*item) return item;
    DbResult<bool> passes = test(**item);
    if (!passes) return DbResult<T>(std::unexpected(std::move(passes.error())));
    if (*passes) return item;
  }
  return std::nullopt;
}

}  // namespace

// Extra properties on the node do not matter, but a required name that is missing fails: {a: 1}
// accepts a node with a = 1 and b = 2 and rejects one with b alone.
bool has_properties(const PropertyMap& properties, const ast::PropertyMap& required) {
  for (const auto& [name, value] : required) {
    auto it = properties.find(name);
    if (it == properties.end() || !PropertyValue::same_value(it->second, value)) return false;
  }
  return true;
}

std::optional<DbResult<Node>> NodePropertyFilter::next() {
  return first_passing(*input_, [&](const Node& n) -> DbResult<bool> { return has_properties(n.properties, properties_); });
}

std::optional<DbResult<Node>> NodeIdSetFilter::next() {
  return first_passing(*input_, [&](const Node& n) -> DbResult<bool> { return ids_.contains(n.id); });
}

std::optional<DbResult<Binding>> WhereFilterStream::next() {
  return first_passing(*input_, [&](const Binding& b) {
    // Points to the filter's own graph, which lives as long as the filter; null when none was
    // given.
    return eval_binding_condition(b, *condition_, source_var_, target_var_, graph_ ? &*graph_ : nullptr);
  });
}

}  // namespace zudizid::query::zql::executor::operators
