// ORDER BY over result rows, and the names FIND derives from its
// projections.
//
// Each *_next step takes the projections not yet used (advancing `rest`
// past the ones it reads) and gives the next derived item, or none when the
// projections are used up. Names by projection:
//
//   projection               query columns  pattern columns  source columns
//   *                        "*"            "*"              -
//   v.* / all(v)             "v.*"          "v.*"            "v.*"
//   with an alias            the alias      the alias        (as without)
//   algorithm call f(v, ..)  -              "f(v)" lower f   -
//   other calls              -              -                -
//   v.p                      "v.p"          "v.p"            "v.p"
//   bare v                   "v"            "v"              "v"
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "query/executor/statement_result.h"
#include "query/functions/function_registry.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// Whether row a sorts strictly before row b. A key is "v.p" (or "v"), for
// another expression its computed column (row_expressions.h); an absent key
// sorts after every value (Null included) ascending, first descending.
// Use with a stable sort.
bool compare_rows_for_order(std::span<const ast::OrderByItem> items, const Row& a, const Row& b);

// One item of that order: negative when key x (nullptr: absent) sorts
// before y, positive after, 0 when tied.
int compare_order_keys(const PropertyValue* x, const PropertyValue* y, bool descending);

// The rows in compare_rows_for_order's order, stably: the whole list, or
// only the first `keep` rows of it (the rest dropped). Each row's keys are
// looked up once, not once per comparison.
void sort_rows_for_order(std::span<const ast::OrderByItem> items, std::vector<Row>& rows);
void top_rows_for_order(std::span<const ast::OrderByItem> items, std::vector<Row>& rows, uint64_t keep);

using Projections = std::span<const ast::Projection>;

std::optional<std::string> query_column_names_next(Projections& rest);
std::optional<std::string> projection_column_names_next(Projections& rest);
std::optional<std::string> projection_source_columns_next(Projections& rest);

struct AlgorithmProjection {
  std::string column;    // the alias, else "f(v)" with f lower-cased
  const functions::FunctionDef* function;  // the call's
  std::string variable;
};
std::optional<AlgorithmProjection> algorithm_projections_next(Projections& rest);

// Every item of a step, in order.
template <class Step>
auto collect_names(Projections projections, Step step) {
  std::vector<typename decltype(step(projections))::value_type> out;
  while (auto item = step(projections)) out.push_back(std::move(*item));
  return out;
}

// Offers `item` to `heap`, which keeps the best `keep` items offered so far
// as a heap under `before` (its top the worst kept): taken while fewer are
// kept, else in place of the top when it sorts strictly before it, so of
// equal items the first offered stay.
template <class T, class Before>
void keep_best(std::vector<T>& heap, T item, size_t keep, Before before) {
  if (heap.size() < keep) {
    heap.push_back(std::move(item));
    std::push_heap(heap.begin(), heap.end(), before);
  } else if (keep > 0 && before(item, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), before);
    heap.back() = std::move(item);
    std::push_heap(heap.begin(), heap.end(), before);
  }
}

}  // namespace zudizid::query::zql::executor
