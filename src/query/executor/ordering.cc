#include "query/executor/ordering.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "common/parallel.h"
#include "query/executor/where/algorithm_cache.h"
#include "query/executor/ascii_lower.h"
#include "query/executor/row_keys.h"
#include "query/executor/row_expressions.h"
#include "query/functions/function_registry.h"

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
    if (const functions::FunctionDef* f = functions::function_of(*call);
        f && f->all_properties && call->args.size() == 1 && v)
      return fmt::format("{}.*", *v);
    if (road == Road::Pattern && v && functions::is_algorithm_call(e.expr))
      return fmt::format("{}({})", ascii_lower(call->name), *v);
    return std::nullopt;
  }
  if (const auto* p = e.expr.get_if<Expr::Property>()) {
    return property_key(*p);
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

// The row key of an ORDER BY item: "v.p", or "v"; for any other expression
// the key its computed value is kept under (row_expressions.h).
std::optional<std::string> order_key(const ast::OrderByItem& item) {
  const auto* p = item.expression.get_if<Expr::Property>();
  if (!p) return order_expression_key(item.expression);
  return property_key(*p);
}

// Each row's values under the items' keys, looked up once: row i's value
// for item k at i * items + k (nullptr: absent or no property item), with
// its order prefix beside it (PropertyValue::order_prefix; absent above
// every value), so that most comparisons read neither the row nor the
// value.
class RowKeys {
 public:
  RowKeys(std::span<const ast::OrderByItem> items, const std::vector<Row>& rows) : items_(items) {
    std::vector<std::optional<std::string>> keys;
    for (const auto& item : items) {
      keys.push_back(order_key(item));
      descending_.push_back(item.order == ast::OrderDirection::Desc);
    }
    values_.reserve(rows.size() * items.size());
    prefixes_.reserve(rows.size() * items.size());
    for (const Row& row : rows)
      for (const auto& key : keys) {
        const PropertyValue* v = key ? row.get(*key) : nullptr;
        values_.push_back(v);
        prefixes_.push_back(!key ? 0 : v ? v->order_prefix() : UINT64_MAX);
      }
  }
  // Negative when row a sorts before row b, positive after, 0 when tied.
  int compare(size_t a, size_t b) const {
    const size_t n = items_.size();
    for (size_t k = 0; k < n; ++k) {
      const uint64_t pa = prefixes_[a * n + k], pb = prefixes_[b * n + k];
      if (pa != pb) return (pa < pb) != descending_[k] ? -1 : 1;
      const int c = compare_order_keys(values_[a * n + k], values_[b * n + k], descending_[k]);
      if (c != 0) return c;
    }
    return 0;
  }
  // The first item's prefix, to sort by in place (0 without items).
  uint64_t first_prefix(size_t row) const { return items_.empty() ? 0 : prefixes_[row * items_.size()]; }
  bool first_descending() const { return !descending_.empty() && descending_[0]; }

 private:
  std::span<const ast::OrderByItem> items_;
  std::vector<bool> descending_;
  std::vector<const PropertyValue*> values_;
  std::vector<uint64_t> prefixes_;
};

// A row's place in a sort: its first prefix held inline, so that most
// comparisons touch only the entries being sorted.
struct SortEntry {
  uint64_t prefix;
  size_t row;
};

// Strict order on entries: ORDER BY's, ties by arrival, as a stable sort
// leaves them.
struct EntryBefore {
  const RowKeys& keys;
  bool descending;
  bool operator()(const SortEntry& a, const SortEntry& b) const {
    if (a.prefix != b.prefix) return (a.prefix < b.prefix) != descending;
    const int c = keys.compare(a.row, b.row);
    return c != 0 ? c < 0 : a.row < b.row;
  }
};

std::vector<SortEntry> sort_entries(const RowKeys& keys, size_t rows) {
  std::vector<SortEntry> out(rows);
  for (size_t i = 0; i < rows; ++i) out[i] = {keys.first_prefix(i), i};
  return out;
}

// The rows at `order`, moved.
void take_rows(std::vector<Row>& rows, const std::vector<SortEntry>& order) {
  std::vector<Row> out;
  out.reserve(order.size());
  for (const SortEntry& e : order) out.push_back(std::move(rows[e.row]));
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
  std::vector<SortEntry> order = sort_entries(keys, rows.size());
  // Ties are broken by arrival, a total order: an unstable sort in blocks on
  // several threads gives the stable order.
  common::parallel_sort(order, EntryBefore{keys, keys.first_descending()});
  take_rows(rows, order);
}

void top_rows_for_order(std::span<const ast::OrderByItem> items, std::vector<Row>& rows, uint64_t keep) {
  const RowKeys keys(items, rows);
  const EntryBefore before{keys, keys.first_descending()};
  // A bounded heap whose top is the worst row kept; ties go to the earlier
  // row, as in a stable sort.
  std::vector<SortEntry> heap;
  for (size_t i = 0; i < rows.size() && keep > 0; ++i)
    keep_best(heap, SortEntry{keys.first_prefix(i), i}, keep, before);
  std::sort(heap.begin(), heap.end(), before);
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
    if (!call || call->args.empty() || !functions::is_algorithm_call(e->expr)) continue;
    const std::string* v = bare_variable(call->args[0]);
    if (!v) continue;
    std::string column = e->alias ? *e->alias : fmt::format("{}({})", ascii_lower(call->name), *v);
    return AlgorithmProjection{std::move(column), functions::function_of(*call), *v};
  }
  return std::nullopt;
}

}  // namespace zudizid::query::zql::executor
