// Aggregation over the bindings of one hop (hop_query.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/find/find_helpers.h"
#include "query/executor/operators/node_presence.h"
#include "query/executor/operators/projections.h"
#include "query/executor/ordering.h"
#include "query/parser/expr_walk.h"
#include "query/executor/aggregations/precompute.h"
#include "query/executor/paths/hop_query.h"
#include "query/executor/paths/record_needs.h"
#include "query/executor/row_expressions.h"
#include "query/executor/where/analysis.h"
#include "query/executor/where/scopes.h"
#include "storage/node_fields.h"

namespace zudizid::query::zql::executor {

namespace {

// Far node id -> its slot in first-seen order, for the one pass that counts
// a hop's bindings per far node: one flat array probed linearly (a binding
// per edge looks its far node up, so the lookups dominate the pass).
class FarSlots {
 public:
  // The slot of `id`, a new one (== size() before the call) when unseen.
  std::pair<size_t, bool> find_or_add(const Uuid& id) {
    if ((ids_.size() + 1) * 2 > cells_.size()) grow();
    size_t at = std::hash<Uuid>{}(id) & (cells_.size() - 1);
    while (cells_[at] != kEmpty) {
      if (ids_[cells_[at]] == id) return {cells_[at], false};
      at = (at + 1) & (cells_.size() - 1);
    }
    cells_[at] = static_cast<uint32_t>(ids_.size());
    ids_.push_back(id);
    return {ids_.size() - 1, true};
  }
  // The same for a far node the adjacency numbered (graph::HopEntry::
  // far_number): one number is one node, so after its first sight a number
  // finds its slot in a flat table without hashing the id.
  std::pair<size_t, bool> find_or_add(const Uuid& id, uint32_t number) {
    // The table grows only as far as the lookups so far pay for (16 bytes
    // each): a few far nodes of a large graph keep to the ids' hash.
    ++asked_;
    if (number >= by_number_.size()) {
      if (size_t{number} + 1 > asked_ * 16) return find_or_add(id);
      by_number_.resize(std::max<size_t>(size_t{number} + 1, by_number_.size() * 2), kEmpty);
    }
    uint32_t& slot = by_number_[number];
    if (slot != kEmpty) return {slot, false};
    auto found = find_or_add(id);
    slot = static_cast<uint32_t>(found.first);
    return found;
  }
  // The ids in slot order.
  const std::vector<Uuid>& ids() const { return ids_; }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  void grow() {
    cells_.assign(std::max<size_t>(64, cells_.size() * 2), kEmpty);
    for (size_t i = 0; i < ids_.size(); ++i) {
      size_t at = std::hash<Uuid>{}(ids_[i]) & (cells_.size() - 1);
      while (cells_[at] != kEmpty) at = (at + 1) & (cells_.size() - 1);
      cells_[at] = static_cast<uint32_t>(i);
    }
  }
  std::vector<uint32_t> cells_;
  std::vector<Uuid> ids_;
  std::vector<uint32_t> by_number_;  // far number -> slot, kEmpty when unseen
  size_t asked_ = 0;                 // lookups by number
};

// Group keys (GroupKeyBuffer's bytes) numbered in the order they are first
// met, all kept in one buffer: one flat table of numbers probed linearly,
// each key's hash kept to skip unequal keys and to grow without rehashing.
class KeyNumbers {
 public:
  // The number of `key`, a new one (== size() before the call) when unseen.
  std::pair<uint32_t, bool> find_or_add(std::string_view key) {
    if ((hashes_.size() + 1) * 2 > cells_.size()) grow();
    const size_t hash = std::hash<std::string_view>{}(key);
    const size_t mask = cells_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint32_t n = cells_[at];
      if (n == kEmpty) {
        cells_[at] = static_cast<uint32_t>(hashes_.size());
        hashes_.push_back(hash);
        bytes_.append(key);
        ends_.push_back(bytes_.size());
        return {cells_[at], true};
      }
      if (hashes_[n] == hash && view(n) == key) return {n, false};
    }
  }
  size_t size() const { return hashes_.size(); }

 private:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  std::string_view view(uint32_t n) const {
    const size_t begin = n == 0 ? 0 : ends_[n - 1];
    return std::string_view(bytes_).substr(begin, ends_[n] - begin);
  }
  void grow() {
    cells_.assign(std::max<size_t>(64, cells_.size() * 2), kEmpty);
    const size_t mask = cells_.size() - 1;
    for (size_t n = 0; n < hashes_.size(); ++n) {
      size_t at = hashes_[n] & mask;
      while (cells_[at] != kEmpty) at = (at + 1) & mask;
      cells_[at] = static_cast<uint32_t>(n);
    }
  }
  std::vector<uint32_t> cells_;
  std::vector<size_t> hashes_;
  std::vector<size_t> ends_;  // key n ends at ends_[n] in bytes_
  std::string bytes_;
};

using ast::Expr;
using ast::Walk;

// Every group call of the projections and HAVING, each with its
// accumulator slot. Calls are told apart by their place in the query.
struct CallPlan {
  std::vector<const Expr*> calls;

  std::optional<size_t> slot(const Expr::FunctionCall& call) const {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i]->get_if<Expr::FunctionCall>() == &call) return i;
    return std::nullopt;
  }
};

struct Group {
  std::vector<PropertyValue> key_values;
  std::optional<Binding> first;
  std::vector<BindingAggregate> aggregates;
};

// The key of a group, built in one buffer reused for every binding: each
// value's kind, then its bytes (a text's length first), so that no value
// runs into the next and two keys are equal when their values are of one
// kind and equal as stored (Int 1 and Float 1.0 differ; every NaN is one).
// A list, map or bytes value is keyed by its debug text.
class GroupKeyBuffer {
 public:
  void clear() { key_.clear(); }
  void append(const PropertyValue* v) {
    if (v == nullptr) {
      key_.push_back(static_cast<char>(PropertyValue::Kind::Null));
      return;
    }
    key_.push_back(static_cast<char>(v->kind()));
    switch (v->kind()) {
      case PropertyValue::Kind::Null: return;
      case PropertyValue::Kind::Bool: key_.push_back(v->as_bool() ? 1 : 0); return;
      case PropertyValue::Kind::Int: raw(v->as_int()); return;
      case PropertyValue::Kind::Float: {
        const double d = v->as_float();
        raw(std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d);
        return;
      }
      case PropertyValue::Kind::String: text(v->as_string()); return;
      default: text(v->debug_string()); return;
    }
  }
  // The same bytes as append() of a String holding `t`.
  void append_text(std::string_view t) {
    key_.push_back(static_cast<char>(PropertyValue::Kind::String));
    text(t);
  }
  std::string_view view() const { return key_; }

 private:
  template <class T>
  void raw(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    key_.append(bytes, sizeof(T));
  }
  void text(std::string_view t) {
    raw(static_cast<uint64_t>(t.size()));
    key_.append(t);
  }
  std::string key_;
};

// Hashes keys as views, so a lookup builds no string.
struct HopKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

// The value of a GROUP BY expression in a binding: a pointer into the
// binding's node for a property of an end (null when absent), else the
// expression's value kept in `scratch`.
const PropertyValue* hop_group_value(const Binding& b, const Expr& e, const EndNames& names, MaybeValue& scratch) {
  if (const auto* p = e.get_if<Expr::Property>();
      p != nullptr && !p->property.empty() && p->property != "id" && p->property != "label") {
    const PropertyMap* properties = p->variable == names.source   ? &b.source.properties
                                    : p->variable == names.target ? &b.target.properties
                                                                  : nullptr;
    if (properties != nullptr) {
      auto it = properties->find(p->property);
      return it == properties->end() ? nullptr : &it->second;
    }
  }
  scratch = eval_binding_expr(b, e, names);
  return scratch ? &*scratch : nullptr;
}

std::string column_of(const ast::Projection& projection, size_t i) {
  if (std::holds_alternative<ast::WildcardProjection>(projection)) return "*";
  if (const auto* all = std::get_if<ast::AllProjection>(&projection)) return fmt::format("all({})", all->variable);
  const auto& e = std::get<ast::ExpressionProjection>(projection);
  if (e.alias) return *e.alias;
  if (const auto* call = e.expr.get_if<Expr::FunctionCall>()) return call->name;
  if (const auto* p = e.expr.get_if<Expr::Property>()) return property_key(*p);
  return fmt::format("col_{}", i);
}

// The rows of groups whose first binding nothing reads (every column a
// count of bound names or a key value), in group order; `cell(g, i)` is
// column i's value in group g: the projections', then those of the ORDER BY
// items no projection gives (group_order_columns). Under ORDER BY ... LIMIT kept to the
// groups the finishing top-k can keep: the first limit + offset in ORDER
// BY's order, ties by group order, so that the top-k over these rows gives
// what it gives over every group's.
template <class Cell>
std::vector<Row> unread_first_rows(const QueryContext& context, const ast::Query& query,
                                   const std::vector<std::string>& columns, size_t group_count, Cell&& cell) {
  // The limit and offset of the finishing top-k (finish_planned's operators
  // above the aggregate; ORDER BY and LIMIT without a plan), when no
  // DISTINCT runs before it. None: every row is needed.
  std::optional<std::pair<uint64_t, uint64_t>> top;
  if (query.order_by && !query.find.distinct) {
    if (context.plan == nullptr) {
      if (query.limit) top.emplace(query.limit->limit, query.limit->offset.value_or(0));
    } else {
      for (const planner::PlanNode* n = context.plan->root.get(); n != nullptr; n = n->input.get()) {
        // A DISTINCT anywhere, or a LIMIT applied before the top-k, sees
        // rows the top-k would not keep.
        if (n->as<planner::Distinct>() || (top && n->as<planner::Limit>())) {
          top.reset();
          break;
        }
        if (const auto* k = n->as<planner::TopK>()) top.emplace(k->limit, k->offset);
        if (!n->as<planner::Sort>() && !n->as<planner::TopK>() && !n->as<planner::Limit>()) break;
      }
    }
  }
  const std::optional<uint64_t> keep =
      top && top->first < group_count && top->second < group_count ? std::optional(top->first + top->second)
                                                                     : std::nullopt;
  std::vector<size_t> chosen;
  if (keep && *keep < group_count) {
    // Each ORDER BY item's column (a row holds the last projection's value
    // under a repeated name); an item no column gives is absent in every row.
    const auto& items = query.order_by->items;
    const size_t n = items.size();
    std::vector<std::optional<size_t>> item_column(n);
    std::vector<bool> descending(n);
    for (size_t k = 0; k < n; ++k) {
      descending[k] = items[k].order == ast::OrderDirection::Desc;
      const auto* p = items[k].expression.get_if<Expr::Property>();
      const std::string key = p != nullptr ? property_key(*p) : order_expression_key(items[k].expression);
      for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == key) item_column[k] = i;
    }
    // Strict order on groups: ORDER BY's, ties by group order.
    auto before = [&](size_t a, size_t b) {
      for (size_t k = 0; k < n; ++k) {
        if (!item_column[k]) continue;
        const int c = compare_order_keys(&cell(a, *item_column[k]), &cell(b, *item_column[k]), descending[k]);
        if (c != 0) return c < 0;
      }
      return a < b;
    };
    // A bounded heap whose top is the worst group kept.
    for (size_t g = 0; g < group_count && *keep > 0; ++g) keep_best(chosen, g, *keep, before);
    std::sort(chosen.begin(), chosen.end());
  } else {
    chosen.resize(group_count);
    for (size_t g = 0; g < group_count; ++g) chosen[g] = g;
  }

  std::vector<Row> rows;
  rows.reserve(chosen.size());
  for (size_t g : chosen) {
    Row row;
    row.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = cell(g, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

bool counts_bindings_only(const ast::Query& query) {
  if (query.group_by || query.having || query.find.projections.empty()) return false;
  for (const auto& p : query.find.projections) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&p);
    if (e == nullptr || !BindingAggregate::counts_all(e->expr)) return false;
  }
  return true;
}

QueryResult hop_count_result(const ast::Query& query, int64_t bindings) {
  QueryResult result;
  const auto& projections = query.find.projections;
  Row row;
  for (size_t i = 0; i < projections.size(); ++i) {
    result.columns.push_back(column_of(projections[i], i));
    row[result.columns.back()] = PropertyValue::integer(bindings);
  }
  result.rows.push_back(std::move(row));
  finish_rows(result, query);
  return result;
}

bool groups_by_far_end(const ast::Query& query, const EndNames& names) {
  if (!query.group_by || names.source == names.target || aggregations::named_algorithms(query).any()) return false;
  // Reads only far-end properties; counts of bound names are let through
  // where `counts` allows them.
  auto far_only = [&](const Expr& root, bool counts) {
    bool ok = true;
    walk_expr(root, [&](const Expr& e) {
      if (e.kind() == Expr::Kind::FunctionCall) {
        ok = counts && BindingAggregate::counts_bound(e);
        return ok ? Walk::Skip : Walk::Stop;
      }
      const auto* p = e.get_if<Expr::Property>();
      if (e.kind() == Expr::Kind::Wildcard || (p != nullptr && (p->variable != names.target || p->property.empty()))) {
        ok = false;
        return Walk::Stop;
      }
      return Walk::Descend;
    });
    return ok;
  };
  for (const Expr& g : query.group_by->expressions)
    if (!far_only(g, false)) return false;
  for (const auto& p : query.find.projections) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&p);
    if (e == nullptr) return false;
    if (e->expr.kind() == Expr::Kind::FunctionCall ? !BindingAggregate::counts_bound(e->expr)
                                                   : !far_only(e->expr, false))
      return false;
  }
  return !query.having || far_only(query.having->condition, true);
}

ast::Query far_grouping_match(const ast::Query& query) {
  ast::Query match;
  match.from = query.from;
  match.filter = query.filter;
  return match;
}

DbResult<QueryResult> aggregate_hop_bindings(QueryContext& context, operators::BindingOperator& bindings,
                                             const ast::Query& query, const EndNames& names,
                                             const std::optional<ast::Expr>& algorithm_part,
                                             const ast::NodePattern* far_by_id) {
  auto cache = query_algorithm_cache(context.graph, query);
  if (!cache) return std::unexpected(std::move(cache.error()));

  // Every call standing as a projection is a group call: another name
  // fails here ("Unsupported aggregation for relationship patterns: {}")
  // rather than giving a column of Nulls.
  const auto& projections = query.find.projections;
  CallPlan plan;
  for (const auto& p : query.find.projections) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&p);
    if (e != nullptr && e->expr.kind() == Expr::Kind::FunctionCall) plan.calls.push_back(&e->expr);
  }
  // The group calls inside HAVING, inside projections that hold them
  // (count(*) + 1) and inside ORDER BY items no column gives, each with a
  // slot of its own.
  auto lift = [&](const Expr& expr) {
    walk_expr(expr, [&](const Expr& e) {
      if (!is_group_call(e)) return Walk::Descend;
      plan.calls.push_back(&e);
      return Walk::Skip;
    });
  };
  if (query.having) lift(query.having->condition);
  for (const auto& p : query.find.projections) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&p);
    if (e != nullptr && e->expr.kind() != Expr::Kind::FunctionCall) lift(e->expr);
  }
  const auto order_columns = aggregations::group_order_columns(query);
  for (const auto& [key, e] : order_columns) lift(*e);
  std::vector<BindingAggregate> fresh;
  for (const Expr* call : plan.calls) {
    auto aggregate = BindingAggregate::create(*call, &*cache);
    if (!aggregate) return std::unexpected(std::move(aggregate.error()));
    fresh.push_back(std::move(*aggregate));
  }

  // Without GROUP BY, the projections that hold no group call are the
  // keys, as on the node road.
  const std::vector<Expr> implicit =
      query.group_by ? std::vector<Expr>() : aggregations::implicit_group_keys(query, [](const Expr& e) {
        return walk_expr(e, [](const Expr& x) { return is_group_call(x) ? Walk::Stop : Walk::Descend; });
      });
  const std::span<const Expr> group_exprs =
      query.group_by ? std::span<const Expr>(query.group_by->expressions) : std::span<const Expr>(implicit);
  const bool keyed = !group_exprs.empty();
  // A far-end property projected as it is grouped: its column is the key
  // value (the first binding's far node gives the same value, Null when
  // absent).
  std::vector<std::optional<size_t>> key_column(projections.size());
  for (size_t i = 0; i < projections.size(); ++i) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&projections[i]);
    const auto* p = e != nullptr ? e->expr.get_if<Expr::Property>() : nullptr;
    if (p == nullptr || p->variable != names.target || p->property.empty() || p->property == "id" ||
        p->property == "label")
      continue;
    for (size_t k = 0; k < group_exprs.size(); ++k) {
      const auto* g = group_exprs[k].get_if<Expr::Property>();
      if (g != nullptr && g->variable == p->variable && g->property == p->property) key_column[i] = k;
    }
  }
  // Grouped by the far end with every column and every ORDER BY item no
  // column gives a count of bound names or a key, and no HAVING: nothing
  // reads a group's first binding, so none is kept.
  bool first_unread = far_by_id != nullptr && !query.having;
  for (const auto& [key, e] : order_columns)
    first_unread = first_unread && e->kind() == Expr::Kind::FunctionCall && BindingAggregate::counts_bound(*e);
  for (size_t i = 0; i < projections.size() && first_unread; ++i) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&projections[i]);
    first_unread = e != nullptr && (key_column[i] || (e->expr.kind() == Expr::Kind::FunctionCall &&
                                                      BindingAggregate::counts_bound(e->expr)));
  }
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t, HopKeyHash, std::equal_to<>> index;
  // Groups made from far records' key values alone, with no first binding
  // and no Group: group g's key values are fields_keys from
  // fields_group_key[g] * group_exprs.size() on, and fields_times[g]
  // bindings reached it.
  std::vector<size_t> key_fields;  // group expression k's place in the far properties read
  std::vector<PropertyValue> fields_keys;
  std::vector<uint32_t> fields_group_key;
  std::vector<uint64_t> fields_times;
  if (!keyed) groups.push_back(Group{{}, std::nullopt, fresh});
  // The algorithm conjuncts read the binding as a row of its end ids and
  // the properties they name.
  std::vector<std::string> algorithm_keys{names.source + ".id", names.target + ".id"};
  if (algorithm_part) {
    walk_expr(*algorithm_part, [&](const Expr& e) {
      if (const auto* p = e.get_if<Expr::Property>(); p != nullptr && !p->property.empty())
        algorithm_keys.push_back(property_key(*p));
      return Walk::Descend;
    });
  }

  GroupKeyBuffer key;
  // With no first binding kept, one binding is reused: the groups read only
  // its far node (and that it has an edge).
  Binding probe{Node{}, Node{}, Edge{}};
  std::vector<MaybeValue> scratch(group_exprs.size());
  std::vector<const PropertyValue*> values(group_exprs.size());
  // Adds `b`, standing for `times` bindings, to its group.
  auto take = [&](Binding& b, uint64_t times) -> DbResult<void> {
    if (algorithm_part) {
      const Row row = operators::binding_row(b, names.source, names.target, names.rel, algorithm_keys);
      auto keep = eval_algorithm_condition(row, *algorithm_part, *cache, &context.graph);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) return {};
    }
    Group* group = keyed ? nullptr : &groups.front();
    if (keyed) {
      key.clear();
      for (size_t i = 0; i < group_exprs.size(); ++i) {
        values[i] = hop_group_value(b, group_exprs[i], names, scratch[i]);
        key.append(values[i]);
      }
      auto it = index.find(key.view());
      if (it == index.end()) {
        std::vector<PropertyValue> kept;
        kept.reserve(values.size());
        for (const PropertyValue* v : values) kept.push_back(v != nullptr ? *v : PropertyValue::null());
        it = index.emplace(std::string(key.view()), groups.size()).first;
        groups.push_back(Group{std::move(kept), std::nullopt, fresh});
      }
      group = &groups[it->second];
    }
    for (BindingAggregate& a : group->aggregates) {
      if (times == 1) a.add(b, names);
      else a.add(b, names, times);
    }
    if (!group->first && !first_unread) group->first = std::move(b);
    return {};
  };

  if (far_by_id == nullptr) {
    while (auto item = bindings.next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      if (auto taken = take(**item, 1); !taken) return std::unexpected(std::move(taken.error()));
    }
  } else {
    // Per far node, in first-seen order: what its first binding holds
    // besides the far node (a few words: the far records are read after the
    // drain, so a binding is built per far node only then) and how many
    // bindings there are. Each source that first reached a far node is kept
    // once, in `sources`.
    struct FirstEnd {
      Uuid edge;
      uint32_t source;  // index in `sources`
      uint32_t type;    // index in `types`
      bool outgoing;
      uint64_t times;
    };
    std::vector<FirstEnd> per_far;
    std::vector<Node> sources;
    std::vector<std::string> types;
    auto type_slot = [&](std::string_view type) {
      for (size_t i = types.size(); i-- > 0;)
        if (types[i] == type) return static_cast<uint32_t>(i);
      types.emplace_back(type);
      return static_cast<uint32_t>(types.size() - 1);
    };
    // The stream hands each source's far ends together.
    auto source_slot = [&](const Node& source) {
      if (sources.empty() || sources.back().id != source.id) sources.push_back(source);
      return static_cast<uint32_t>(sources.size() - 1);
    };
    FarSlots slots;
    // Drained as ids where the stream can (operators::FarEnd).
    auto drained = bindings.visit_far_ends([&](const operators::FarEnd& end) {
      auto [slot, added] = end.far_number ? slots.find_or_add(end.far, *end.far_number) : slots.find_or_add(end.far);
      if (!added) {
        ++per_far[slot].times;
        return;
      }
      if (first_unread)
        per_far.push_back(FirstEnd{end.edge, 0, 0, end.outgoing, 1});
      else
        per_far.push_back(FirstEnd{end.edge, source_slot(end.source), type_slot(end.type), end.outgoing, 1});
    });
    if (!drained) return std::unexpected(std::move(drained.error()));
    // A stream that cannot drain gives whole bindings: the first of each far
    // node is kept as it came.
    std::vector<Binding> streamed;
    std::vector<uint64_t> streamed_times;
    while (!*drained) {
      auto item = bindings.next();
      if (!item) break;
      if (!*item) return std::unexpected(std::move(item->error()));
      auto [slot, added] = slots.find_or_add((*item)->target.id);
      if (added) {
        streamed.push_back(std::move(**item));
        streamed_times.push_back(1);
      } else {
        ++streamed_times[slot];
      }
    }
    const size_t far_count = slots.ids().size();
    // The first binding of far slot i, its far node not yet read, and how
    // many bindings reached that far node.
    auto first_binding = [&](size_t i) -> std::pair<Binding, uint64_t> {
      if (!*drained) return {std::move(streamed[i]), streamed_times[i]};
      const FirstEnd& f = per_far[i];
      const Uuid& far = slots.ids()[i];
      const Node& source = sources[f.source];
      Edge edge = f.outgoing ? Edge{f.edge, source.id, far, types[f.type], {}}
                             : Edge{f.edge, far, source.id, types[f.type], {}};
      return {Binding{source, operators::id_only_node(far, far_by_id->label), std::move(edge)}, f.times};
    };
    // Read in id order, each record once; `at` finds a read id's slot.
    std::vector<std::pair<Uuid, size_t>> order;
    order.reserve(far_count);
    for (size_t i = 0; i < far_count; ++i) order.emplace_back(slots.ids()[i], i);
    std::sort(order.begin(), order.end());
    std::vector<Uuid> ids;
    ids.reserve(order.size());
    for (const auto& [id, i] : order) ids.push_back(id);
    // The reads come back in id order, so a read id's slot is found walking
    // on from the last one (a search for one out of order).
    size_t walked = 0;
    auto at = [&](const Uuid& id) {
      while (walked < order.size() && order[walked].first < id) ++walked;
      if (walked < order.size() && order[walked].first == id) return order[walked].second;
      return std::lower_bound(order.begin(), order.end(), std::pair<Uuid, size_t>(id, 0))->second;
    };
    const auto properties = node_properties_read(query, names.target, *far_by_id);
    // Keyed by stored far-end properties alone and nothing else read of a
    // group: each far record gives just its key values, no node is built.
    if (first_unread && *drained && keyed && !algorithm_part && properties) {
      for (const Expr& g : group_exprs) {
        const auto* p = g.get_if<Expr::Property>();
        if (p == nullptr || p->variable != names.target || p->property.empty() || p->property == "id" ||
            p->property == "label")
          break;
        const auto named = std::find(properties->begin(), properties->end(), p->property);
        if (named == properties->end()) break;
        key_fields.push_back(static_cast<size_t>(named - properties->begin()));
      }
      if (key_fields.size() != group_exprs.size()) key_fields.clear();
    }
    if (!key_fields.empty()) {
      // Records come in id order: each far slot gets the number of its key
      // (in the order the keys are met), and the groups are then numbered
      // in slot order, as the reads of whole nodes below make them.
      constexpr uint32_t kUnread = std::numeric_limits<uint32_t>::max();
      std::vector<uint32_t> key_of(far_count, kUnread);
      KeyNumbers numbers;
      context.graph.visit_node_fields_of(ids, *properties, [&](const Uuid& id, DbResult<const NodeFields*> read) {
        if (!read.has_value()) return;
        const NodeFields& f = *read.value();
        key.clear();
        for (size_t k : key_fields) {
          if (f.texts[k]) key.append_text(*f.texts[k]);
          else key.append(f.values[k] ? &*f.values[k] : nullptr);
        }
        const auto [number, added] = numbers.find_or_add(key.view());
        if (added) {
          for (size_t k : key_fields)
            fields_keys.push_back(f.texts[k]    ? PropertyValue::string(std::string(*f.texts[k]))
                                  : f.values[k] ? *f.values[k]
                                                : PropertyValue::null());
        }
        key_of[at(id)] = number;
      });
      std::vector<uint32_t> group_of(numbers.size(), kUnread);
      for (size_t i = 0; i < far_count; ++i) {
        const uint32_t k = key_of[i];
        if (k == kUnread) continue;
        if (group_of[k] == kUnread) {
          group_of[k] = static_cast<uint32_t>(fields_group_key.size());
          fields_group_key.push_back(k);
          fields_times.push_back(0);
        }
        fields_times[group_of[k]] += per_far[i].times;
      }
    }
    std::vector<std::optional<Node>> targets(key_fields.empty() ? far_count : 0);
    if (key_fields.empty())
      context.graph.visit_nodes_of(
        ids,
        [&](const Uuid& id, DbResult<Node>&& node) {
          if (node) targets[at(id)] = std::move(*node);
        },
        properties ? &*properties : nullptr);
    if (key_fields.empty()) {
      groups.reserve(groups.size() + far_count);
      index.reserve(far_count);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i]) continue;
      if (first_unread && *drained) {
        probe.target = std::move(*targets[i]);
        if (auto taken = take(probe, per_far[i].times); !taken) return std::unexpected(std::move(taken.error()));
        continue;
      }
      auto [b, times] = first_binding(i);
      b.target = std::move(*targets[i]);
      if (auto taken = take(b, times); !taken) return std::unexpected(std::move(taken.error()));
    }
  }

  QueryResult result;
  for (size_t i = 0; i < projections.size(); ++i) result.columns.push_back(column_of(projections[i], i));
  if (first_unread) {
    // Every column is a key value or a call standing as a projection (each
    // with its slot, in their order): the calls' values are made once per
    // group, so that the rows and the top-k read every cell in place.
    const bool from_fields = !key_fields.empty();
    const size_t group_count = from_fields ? fields_group_key.size() : groups.size();
    const size_t call_count = plan.calls.size();
    // The calls' slots: the projected ones in projection order, then one
    // per ORDER BY item no column gives (lifted in that order above).
    std::vector<std::string> columns = result.columns;
    std::vector<size_t> call_slot(projections.size() + order_columns.size(), 0);
    size_t next_slot = 0;
    for (size_t i = 0; i < projections.size(); ++i)
      if (!key_column[i]) call_slot[i] = next_slot++;
    for (size_t j = 0; j < order_columns.size(); ++j) {
      call_slot[projections.size() + j] = next_slot++;
      columns.push_back(order_columns[j].first);
    }
    std::vector<PropertyValue> call_values;
    call_values.reserve(group_count * call_count);
    for (size_t g = 0; g < group_count; ++g) {
      for (size_t c = 0; c < call_count; ++c) {
        if (!from_fields) {
          call_values.push_back(groups[g].aggregates[c].value(nullptr, names, *cache));
          continue;
        }
        BindingAggregate counted = fresh[c];
        counted.add(probe, names, fields_times[g]);
        call_values.push_back(counted.value(nullptr, names, *cache));
      }
    }
    const size_t key_count = group_exprs.size();
    result.rows = unread_first_rows(context, query, columns, group_count,
                                    [&](size_t g, size_t i) -> const PropertyValue& {
                                      if (i >= projections.size() || !key_column[i])
                                        return call_values[g * call_count + call_slot[i]];
                                      return from_fields ? fields_keys[fields_group_key[g] * key_count + *key_column[i]]
                                                         : groups[g].key_values[*key_column[i]];
                                    });
  }
  // The groups whose rows their first binding gives (none when built above).
  const std::span<const Group> with_first = first_unread ? std::span<const Group>() : std::span<const Group>(groups);
  for (const Group& group : with_first) {
    const Binding* first = group.first ? &*group.first : nullptr;
    const GroupKeys keys{group_exprs, group.key_values};
    const GroupCallValue value = [&](const Expr::FunctionCall& call) -> DbResult<PropertyValue> {
      // Calls nested in another call's arguments have no slot of their own.
      const auto slot = plan.slot(call);
      if (!slot) return eval_binding_aggregate(Expr(call), {}, names, *cache);
      return group.aggregates[*slot].value(first, names, *cache);
    };
    if (query.having) {
      auto keep = eval_group_condition(query.having->condition, first, names, keys, value);
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
    }
    Row row;
    size_t slot = 0;
    for (size_t i = 0; i < projections.size(); ++i) {
      const auto* e = std::get_if<ast::ExpressionProjection>(&projections[i]);
      if (e == nullptr)
        return std::unexpected(
            DbError::query_execution("Wildcard/all() projections are not supported with pattern aggregations"));
      PropertyValue cell;
      if (e->expr.kind() == Expr::Kind::FunctionCall) {
        cell = group.aggregates[slot++].value(first, names, *cache);
      } else if (walk_expr(e->expr, [](const Expr& x) { return is_group_call(x) ? Walk::Stop : Walk::Descend; })) {
        // Computed over the group; no value leaves the column out, as the
        // node road does.
        auto v = eval_group_value(e->expr, first, names, keys, value);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!*v) continue;
        cell = std::move(**v);
      } else if (first != nullptr) {
        cell = eval_binding_expr(*first, e->expr, names).value_or(PropertyValue::null());
      }
      row[result.columns[i]] = std::move(cell);
    }
    for (const auto& [key, e] : order_columns) {
      auto v = eval_group_value(*e, first, names, keys, value);
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) row[key] = std::move(**v);
    }
    result.rows.push_back(std::move(row));
  }

  finish_planned(context, result, query);
  std::vector<std::string> order_keys;
  for (const auto& [key, e] : order_columns) order_keys.push_back(key);
  strip_extra_columns(result, order_keys);
  return result;
}

}  // namespace zudizid::query::zql::executor
