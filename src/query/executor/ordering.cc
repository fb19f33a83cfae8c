#include "query/executor/ordering.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/executor/aggregations/algorithm_cache.h"
#include "query/executor/ascii_lower.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

enum class Road { Query, Pattern, Source };

// The variable of a bare-variable expression.
const std::string* bare_variable(const Expr& e) {
  const auto* p = e.get_if<Expr::Property>();
  return p && p->property.empty() ? &p->variable : nullptr;
}

// The name one projection yields on `road`, if any.
std::optional<std::string> name_of(const ast::Projection& projection, Road road) {
  if (std::holds_alternative<ast::WildcardProjection>(projection)) {
    return road == Road::Source ? std::nullopt : std::optional<std::string>("*");
  }
  if (const auto* all = std::get_if<ast::AllProjection>(&projection)) return fmt::format("{}.*", all->variable);
  const auto& e = std::get<ast::ExpressionProjection>(projection);
  if (e.alias && road != Road::Source) return *e.alias;
  if (const auto* call = e.expr.get_if<Expr::FunctionCall>()) {
    const std::string* v = call->args.empty() ? nullptr : bare_variable(call->args[0]);
    if (ascii_lower(call->name) == "all" && call->args.size() == 1 && v) return fmt::format("{}.*", *v);
    if (road == Road::Pattern && v && aggregations::is_algorithm_name(call->name))
      return fmt::format("{}({})", ascii_lower(call->name), *v);
    return std::nullopt;
  }
  if (const auto* p = e.expr.get_if<Expr::Property>()) {
    return p->property.empty() ? p->variable : fmt::format("{}.{}", p->variable, p->property);
  }
  return std::nullopt;
}

std::optional<std::string> next_name(Projections& rest, Road road) {
  while (!rest.empty()) {
    auto name = name_of(rest.front(), road);
    rest = rest.subspan(1);
    if (name) return name;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The row key of an ORDER BY item ("v.p", or "v"); none for an item that is
// no property reference.
std::optional<std::string> order_key(const ast::OrderByItem& item) {
  const auto* p = item.expression.get_if<Expr::Property>();
  if (!p) return std::nullopt;
  return p->property.empty() ? p->variable : fmt::format("{}.{}", p->variable, p->property);
}

// Each row's values under the items' keys, looked up once: row i's value
// for item k at i * items + k (nullptr: absent or no property item).
class RowKeys {
 public:
  RowKeys(std::span<const ast::OrderByItem> items, const std::vector<Row>& rows) : items_(items) {
    std::vector<std::optional<std::string>> keys;
    for (const auto& item : items) keys.push_back(order_key(item));
    values_.reserve(rows.size() * items.size());
    for (const Row& row : rows)
      for (const auto& key : keys) {
        auto it = key ? row.find(*key) : row.end();
        values_.push_back(it == row.end() ? nullptr : &it->second);
      }
  }
  bool before(size_t a, size_t b) const {
    const size_t n = items_.size();
    for (size_t k = 0; k < n; ++k) {
      const int c = compare_order_keys(values_[a * n + k], values_[b * n + k],
                                       items_[k].order == ast::OrderDirection::Desc);
      if (c != 0) return c < 0;
    }
    return false;
  }

 private:
  std::span<const ast::OrderByItem> items_;
  std::vector<const PropertyValue*> values_;
};

// The rows at `order`, moved.
void take_rows(std::vector<Row>& rows, const std::vector<size_t>& order) {
  std::vector<Row> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

}  // namespace

int compare_order_keys(const PropertyValue* x, const PropertyValue* y, bool descending) {
  if (!x && !y) return 0;
  if (!x || !y) return (x != nullptr) != descending ? -1 : 1;  // absent sorts last ascending
  const auto order = PropertyValue::value_cmp(*x, *y);
  if (order == std::weak_ordering::equivalent) return 0;
  return (order == std::weak_ordering::less) != descending ? -1 : 1;
}

bool compare_rows_for_order(std::span<const ast::OrderByItem> items, const Row& a, const Row& b) {
  for (const auto& item : items) {
    const auto key = order_key(item);
    if (!key) continue;
    auto ia = a.find(*key);
    auto ib = b.find(*key);
    const int c = compare_order_keys(ia == a.end() ? nullptr : &ia->second, ib == b.end() ? nullptr : &ib->second,
                                     item.order == ast::OrderDirection::Desc);
    if (c != 0) return c < 0;
  }
  return false;
}

void sort_rows_for_order(std::span<const ast::OrderByItem> items, std::vector<Row>& rows) {
  const RowKeys keys(items, rows);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys.before(a, b); });
  take_rows(rows, order);
}

void top_rows_for_order(std::span<const ast::OrderByItem> items, std::vector<Row>& rows, uint64_t keep) {
  const RowKeys keys(items, rows);
  // A bounded heap whose top is the worst row kept; ties go to the earlier
  // row, as in a stable sort.
  auto worse = [&](size_t a, size_t b) {
    if (keys.before(a, b)) return true;
    if (keys.before(b, a)) return false;
    return a < b;
  };
  std::vector<size_t> heap;
  for (size_t i = 0; i < rows.size() && keep > 0; ++i) {
    if (heap.size() < keep) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), worse);
    } else if (keys.before(i, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      heap.back() = i;
      std::push_heap(heap.begin(), heap.end(), worse);
    }
  }
  std::sort(heap.begin(), heap.end(), worse);
  take_rows(rows, heap);
}

std::optional<std::string> query_column_names_next(Projections& rest) { return next_name(rest, Road::Query); }
std::optional<std::string> projection_column_names_next(Projections& rest) { return next_name(rest, Road::Pattern); }
std::optional<std::string> projection_source_columns_next(Projections& rest) { return next_name(rest, Road::Source); }

std::optional<AlgorithmProjection> algorithm_projections_next(Projections& rest) {
  while (!rest.empty()) {
    const ast::Projection& projection = rest.front();
    rest = rest.subspan(1);
    const auto* e = std::get_if<ast::ExpressionProjection>(&projection);
    if (!e) continue;
    const auto* call = e->expr.get_if<Expr::FunctionCall>();
    if (!call || call->args.empty() || !aggregations::is_algorithm_name(call->name)) continue;
    const std::string* v = bare_variable(call->args[0]);
    if (!v) continue;
    std::string column = e->alias ? *e->alias : fmt::format("{}({})", ascii_lower(call->name), *v);
    return AlgorithmProjection{std::move(column), call->name, *v};
  }
  return std::nullopt;
}

}  // namespace zudizid::query::zql::executor
