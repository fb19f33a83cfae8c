#include "query/executor/aggregations/aggregation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "common/cancel.h"
#include "common/float_text.h"
#include "common/le_bytes.h"
#include "common/parallel.h"
#include "graph/embeddings.h"
#include "graph/graph.h"
#include "graph/vector/index_cache.h"
#include "graph/vector/live_search.h"
#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/aggregations/precompute.h"
#include "query/executor/aggregations/shortest_path_call.h"
#include "query/functions/function_registry.h"
#include "query/executor/where/analysis.h"
#include "query/executor/where/condition.h"
#include "query/executor/where/scopes.h"
#include "query/executor/where/scored_scope.h"
#include "query/parser/expr_walk.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/record_view.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::aggregations {

namespace {

using ast::Expr;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

bool is_number(const PropertyValue& v) {
  return v.kind() == PropertyValue::Kind::Int || v.kind() == PropertyValue::Kind::Float;
}

double number_of(const PropertyValue& v) {
  return v.kind() == PropertyValue::Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// The property of a sum/avg/min/max argument.
DbResult<const Expr::Property*> aggregated_property(const Expr::FunctionCall& call, std::string_view variable) {
  if (call.args.empty()) return std::unexpected(exec_error(fmt::format("{}() requires an argument", call.name)));
  const auto* p = call.args[0].get_if<Expr::Property>();
  if (!p) return std::unexpected(exec_error("Aggregation argument must be a property"));
  if (p->variable != variable) return std::unexpected(exec_error(fmt::format("Unknown variable: {}", p->variable)));
  return p;
}

const PropertyValue* property_of(const Node& n, const std::string& name) {
  auto it = n.properties.find(name);
  return it == n.properties.end() ? nullptr : &it->second;
}

// count, sum, avg, min and max over one group, fed node by node in scan
// order with each node's value of the aggregated property (null: absent).
//   sum: the numeric values added as doubles; avg: that sum over their
//   number, Null without any; min/max: by the value order, skipping Null,
//   the earliest of equal values staying; no node with the property at all
//   is an error, only Nulls give Null.
using functions::Fold;

// An aggregate's fold; none for any other function.
std::optional<Fold> fold_of(const functions::FunctionDef* f) {
  if (f == nullptr || f->kind != functions::FunctionKind::Aggregate) return std::nullopt;
  return f->fold;
}

class Accumulator {
 public:
  explicit Accumulator(Fold fold) : fold_(fold) {}

  void add(const PropertyValue* v) {
    ++nodes_;
    if (!v) return;
    switch (fold_) {
      case Fold::None:
      case Fold::Count: return;
      case Fold::Sum:
      case Fold::Avg:
        if (is_number(*v)) {
          sum_ += number_of(*v);
          ++numeric_;
        }
        return;
      case Fold::Min:
      case Fold::Max: {
        found_ = true;
        if (v->is_null()) return;
        if (best_) {
          auto order = v->cmp(*best_);
          if (fold_ == Fold::Max ? !(order > 0) : !(order < 0)) return;
        }
        best_ = *v;
        return;
      }
    }
  }

  DbResult<PropertyValue> result() const {
    switch (fold_) {
      case Fold::None:
      case Fold::Count: return PropertyValue::integer(static_cast<int64_t>(nodes_));
      case Fold::Sum: return PropertyValue::float64(sum_);
      case Fold::Avg:
        return numeric_ ? PropertyValue::float64(sum_ / static_cast<double>(numeric_)) : PropertyValue::null();
      case Fold::Min:
      case Fold::Max:
        if (!found_)
          return std::unexpected(exec_error(fmt::format("No values found for {}()", fold_ == Fold::Max ? "max" : "min")));
        return best_ ? *best_ : PropertyValue::null();
    }
    return PropertyValue::null();
  }

 private:
  Fold fold_;
  size_t nodes_ = 0;
  double sum_ = 0.0;
  size_t numeric_ = 0;
  bool found_ = false;
  std::optional<PropertyValue> best_;
};

DbResult<PropertyValue> knn_nodes(std::span<const Node> nodes, const graph::Graph& graph,
                                  const Expr::FunctionCall& call, const AggregationContext& context) {
  if (call.args.size() != 3) return std::unexpected(exec_error("knn_nodes(n, k, \"model\") requires 3 arguments"));
  const auto* k_literal = call.args[1].get_if<Expr::Literal>();
  if (!k_literal || k_literal->value.kind() != PropertyValue::Kind::Int)
    return std::unexpected(exec_error("knn_nodes: second argument must be an integer k"));
  const int64_t k = k_literal->value.as_int();
  if (k < 1) return std::unexpected(exec_error("knn_nodes: k must be a positive integer"));
  const std::string* model = call.args[2].string_literal();
  if (!model) return std::unexpected(exec_error("knn_nodes: third argument must be a model name string"));
  if (auto failed = context.knn_errors.find(*model); failed != context.knn_errors.end())
    return std::unexpected(failed->second);
  if (nodes.empty()) return PropertyValue::string("[]");
  auto embedding = graph::get_node_embedding(graph, nodes.front().id, *model);
  if (!embedding) return PropertyValue::string("[]");
  auto index = context.knn_indexes.find(*model);
  if (index == context.knn_indexes.end())
    return std::unexpected(
        exec_error(fmt::format("knn_nodes: no embedding index for model '{}' (not precomputed)", *model)));
  auto hits = graph::search_live_nodes(graph, *index->second, embedding->vector, static_cast<uint64_t>(k),
                                       graph::kDefaultSearchEf);
  if (!hits) return std::unexpected(std::move(hits.error()));
  std::string text = "[";
  for (size_t i = 0; i < hits->size(); ++i) {
    if (i) text += ',';
    text += '"';
    (*hits)[i].first.append_to(text);
    text += '"';
  }
  text += ']';
  return PropertyValue::string(std::move(text));
}

// Cosine similarity in 32-bit floats; 0 for different or empty lengths and
// for a zero vector.
double cosine32(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  float dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0;
  return static_cast<double>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

DbResult<PropertyValue> embedding_similarity(std::span<const Node> nodes, const graph::Graph& graph,
                                             const Expr::FunctionCall& call) {
  if (call.args.size() != 3)
    return std::unexpected(exec_error("embedding_similarity(n, \"ref-uuid\", \"model\") requires 3 arguments"));
  const std::string* reference = call.args[1].string_literal();
  if (!reference) return std::unexpected(exec_error("embedding_similarity: second argument must be a UUID string"));
  const std::string* model = call.args[2].string_literal();
  if (!model) return std::unexpected(exec_error("embedding_similarity: third argument must be a model name string"));
  auto ref_id = common::Uuid::parse(*reference);
  if (!ref_id) return std::unexpected(exec_error(fmt::format("embedding_similarity: invalid UUID '{}'", *reference)));
  auto ref = graph::get_node_embedding(graph, *ref_id, *model);
  if (!ref)
    return std::unexpected(exec_error(fmt::format(
        "embedding_similarity: no embedding found for reference node '{}' model '{}'", *reference, *model)));
  double sum = 0.0;
  size_t count = 0;
  for (const Node& n : nodes) {
    auto e = graph::get_node_embedding(graph, n.id, *model);
    if (!e) continue;
    sum += cosine32(e->vector, ref->vector);
    ++count;
  }
  return PropertyValue::float64(count ? sum / static_cast<double>(count) : 0.0);
}

// ---- groups -----------------------------------------------------------------

// group_key_text appended to `out`.
void append_group_key_text(std::string& out, const PropertyValue* v) {
  if (!v) {
    out += "null";
    return;
  }
  switch (v->kind()) {
    case PropertyValue::Kind::Null: out += "null"; return;
    case PropertyValue::Kind::Bool: out += v->as_bool() ? "true" : "false"; return;
    case PropertyValue::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v->as_int()); return;
    case PropertyValue::Kind::Float: out += common::float_display(v->as_float()); return;
    case PropertyValue::Kind::String: out += v->as_string(); return;
    case PropertyValue::Kind::Bytes: out += "<bytes>"; return;
    case PropertyValue::Kind::Object: out += "<object>"; return;
    case PropertyValue::Kind::List: out += "<list>"; return;
  }
  out += "null";
}


struct GroupKey {
  std::string text;  // the key texts joined by "|"
  std::vector<PropertyValue> values;
};

// Groups in the order ORDER BY gives their values (Null first, numbers by
// value), ties between equivalent values of different texts by the text.
struct GroupKeyLess {
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    if (std::lexicographical_compare(a.values.begin(), a.values.end(), b.values.begin(), b.values.end(),
                                     PropertyValue::total_less))
      return true;
    if (std::lexicographical_compare(b.values.begin(), b.values.end(), a.values.begin(), a.values.end(),
                                     PropertyValue::total_less))
      return false;
    return a.text < b.text;
  }
};

// Hashing and equality that agree with GroupKeyLess: equal keys have equal
// texts, and equivalence is that order's.
struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const { return std::hash<std::string>{}(k.text); }
};
struct GroupKeyEquivalent {
  // Equal values (same kind, same value) are equivalent in that order; the
  // order itself decides the rest (Int 1 and Float 1.0, NaNs).
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    if (a.text != b.text || a.values.size() != b.values.size()) return false;
    for (size_t i = 0; i < a.values.size(); ++i) {
      const PropertyValue& x = a.values[i];
      const PropertyValue& y = b.values[i];
      if (!x.eq(y) && (PropertyValue::total_less(x, y) || PropertyValue::total_less(y, x))) return false;
    }
    return true;
  }
};

// The grouped value of a node with `id`, `label` and `value` of property
// `p`: id and label by name, else the property (absent as Null).
PropertyValue grouped_value(const Expr::Property& p, const Uuid& id, const std::string& label,
                            const PropertyValue* value) {
  if (p.property.empty() || p.property == "id") return PropertyValue::string(id.to_string());
  if (p.property == "label") return PropertyValue::string(label);
  return value ? *value : PropertyValue::null();
}

// The grouped value of one node, after checking the expression: a property
// as grouped_value reads it, any other expression by the evaluator over the
// node (no value groups as Null).
DbResult<PropertyValue> group_value(const Expr& e, const Node& n, std::string_view variable,
                                    const graph::Graph& graph) {
  const auto* p = e.get_if<Expr::Property>();
  if (!p) {
    auto v = eval_value(e, NodeScope(n, variable, &graph, Road::Find));
    if (!v) return std::unexpected(std::move(v.error()));
    return *v ? std::move(**v) : PropertyValue::null();
  }
  if (p->variable != variable) return std::unexpected(exec_error(fmt::format("Unknown variable in GROUP BY: {}", p->variable)));
  return grouped_value(*p, n.id, n.label, property_of(n, p->property));
}

// A projection computed per group rather than read off its key: a call
// evaluate_function answers, or an expression holding one.
bool folds_per_group(const Expr& e) {
  return ast::walk_expr(e, [](const Expr& x) { return is_special_function_call(x) ? ast::Walk::Stop : ast::Walk::Descend; });
}

// ---- HAVING -------------------------------------------------------------------

// HAVING and the expressions computed per group over one group of nodes
// (where/scopes.h GroupScope): the first node's names, the key values, a
// call the function's value over the group's nodes (evaluate_call). Refers
// to itself: neither copied nor moved.
class NodeGroupScope {
 public:
  NodeGroupScope(std::span<const Node> nodes, std::string_view variable, const std::vector<Expr>& group_exprs,
                 const std::vector<PropertyValue>& key_values, const graph::Graph& graph, AggregationContext& context)
      : nodes_(nodes), variable_(variable), graph_(graph), context_(context),
        first_(nodes.empty() ? std::nullopt : std::optional<NodeScope>(std::in_place, nodes.front(), variable, &graph, Road::Find)),
        calls_([this](const Expr::FunctionCall& call) { return group_call(call); }),
        scope_(group_exprs, key_values, first_ ? &*first_ : nullptr, calls_) {}
  NodeGroupScope(const NodeGroupScope&) = delete;
  NodeGroupScope& operator=(const NodeGroupScope&) = delete;
  const ConditionScope& scope() const { return scope_; }

 private:
  std::optional<DbResult<MaybeValue>> group_call(const Expr::FunctionCall& call) const {
    auto named = evaluate_call(nodes_, variable_, graph_, call, std::nullopt, context_);
    if (!named) return DbResult<MaybeValue>(std::unexpected(std::move(named.error())));
    return DbResult<MaybeValue>(std::move(named->second));
  }

  std::span<const Node> nodes_;
  std::string_view variable_;
  const graph::Graph& graph_;
  AggregationContext& context_;
  std::optional<NodeScope> first_;
  GroupScope::CallValue calls_;
  GroupScope scope_;
};

// The computed columns of one group, in order: each projection of
// `functions` (a special call by evaluate_function, any other expression by
// the evaluator over the group, its aggregates folded over the group's
// nodes), then the ORDER BY items no column gives. An expression without a
// value gives no entry.
DbResult<std::vector<std::pair<std::string, PropertyValue>>> group_columns(
    std::span<const ast::ExpressionProjection* const> functions, std::span<const Node> group,
    std::string_view variable, const std::vector<Expr>& group_exprs, const std::vector<PropertyValue>& key_values,
    const graph::Graph& graph, const ast::Query& query, AggregationContext& context) {
  std::vector<std::pair<std::string, PropertyValue>> out;
  const NodeGroupScope scope(group, variable, group_exprs, key_values, graph, context);
  auto computed = [&](const std::string& key, const Expr& e) -> DbResult<void> {
    auto v = eval_value(e, scope.scope());
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) out.emplace_back(key, std::move(**v));
    return {};
  };
  for (const auto* ep : functions) {
    if (is_special_function_call(ep->expr)) {
      auto named = evaluate_function(group, variable, graph, ep->expr, ep->alias, context);
      if (!named) return std::unexpected(std::move(named.error()));
      out.push_back(std::move(*named));
    } else if (const auto* call = ep->expr.get_if<Expr::FunctionCall>(); ep->alias || call) {
      if (auto r = computed(ep->alias ? *ep->alias : call->name, ep->expr); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  for (const auto& [key, e] : group_order_columns(query))
    if (auto r = computed(key, *e); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---- shapes -------------------------------------------------------------------

// Groups gathered under their key through a hash map and put in key order
// once at the end. The caller fills one scratch key per node and asks for
// its group.
template <class G>
class GroupTable {
 public:
  GroupKey& scratch() {
    scratch_.text.clear();
    scratch_.values.clear();
    return scratch_;
  }
  // The key's text gets each value's key text, joined by "|".
  static void add_value(GroupKey& key, PropertyValue v) {
    if (!key.values.empty()) key.text += '|';
    append_group_key_text(key.text, &v);
    key.values.push_back(std::move(v));
  }
  // The group of the scratch key; `make()` builds a new one.
  template <class Make>
  G& group(Make&& make) {
    auto slot = slots_.find(scratch_);
    if (slot == slots_.end()) {
      slot = slots_.emplace(scratch_, groups_.size()).first;
      // scratch() clears the moved-from key before its next use.
      groups_.emplace_back(std::move(scratch_), make());
    }
    return groups_[slot->second].second;
  }
  std::vector<std::pair<GroupKey, G>> sorted() && {
    std::sort(groups_.begin(), groups_.end(),
              [](const auto& a, const auto& b) { return GroupKeyLess{}(a.first, b.first); });
    return std::move(groups_);
  }

 private:
  std::unordered_map<GroupKey, size_t, GroupKeyHash, GroupKeyEquivalent> slots_;
  std::vector<std::pair<GroupKey, G>> groups_;
  GroupKey scratch_;
};

// The columns of a grouped result (result.columns filled) and how each row
// begins.
struct GroupedColumns {
  std::string id_column;
  // (column, group expression position) of the grouped property columns.
  std::vector<std::pair<std::string, size_t>> grouped;
  std::vector<const ast::ExpressionProjection*> functions;

  GroupedColumns(QueryResult& result, const ast::Query& query, std::string_view variable,
                 const std::vector<Expr>& group_exprs)
      : id_column(fmt::format("{}.id", variable)) {
    result.columns.push_back(id_column);
    for (size_t i = 0; i < group_exprs.size(); ++i) {
      const auto* p = group_exprs[i].get_if<Expr::Property>();
      if (!p) {
        // A grouped expression is the column of the projection that states
        // it (bind_row_expressions named it).
        for (const auto& proj : query.find.projections) {
          const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
          if (!ep || !ep->alias || !(ep->expr == group_exprs[i])) continue;
          result.columns.push_back(*ep->alias);
          grouped.emplace_back(*ep->alias, i);
          break;
        }
        continue;
      }
      std::string natural = p->property.empty() ? p->variable : fmt::format("{}.{}", p->variable, p->property);
      if (natural == id_column) continue;
      std::string column = natural;
      for (const auto& proj : query.find.projections) {
        const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
        if (!ep || !ep->alias) continue;
        const auto* pp = ep->expr.get_if<Expr::Property>();
        if (pp && pp->variable == p->variable && pp->property == p->property) {
          column = *ep->alias;
          break;
        }
      }
      result.columns.push_back(column);
      grouped.emplace_back(std::move(column), i);
    }
    // Every other expression is computed over the group: a special call,
    // an expression holding aggregates, or one read off the first node.
    for (const auto& proj : query.find.projections) {
      const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
      if (!ep || ep->expr.kind() == Expr::Kind::Property) continue;
      if (std::find(group_exprs.begin(), group_exprs.end(), ep->expr) != group_exprs.end()) continue;
      const auto* call = ep->expr.get_if<Expr::FunctionCall>();
      if (!ep->alias && !call) continue;
      functions.push_back(ep);
      result.columns.push_back(ep->alias ? *ep->alias : call->name);
    }
  }

  // The group's id and grouped columns; the functions are the caller's.
  // The key's values move into the row: the group is not read again.
  Row row_head(const Uuid& first, std::vector<PropertyValue>& key_values) const {
    Row row;
    row.reserve(1 + grouped.size() + functions.size());
    row[id_column] = PropertyValue::string(first.to_string());
    for (const auto& [column, i] : grouped) row[column] = std::move(key_values[i]);
    return row;
  }
};

// Groups are the runs of the nodes stably sorted by key: the order of
// GroupKeyLess (the values, then the joined key text), each group's nodes
// in scan order. A key's text can only break a tie between equivalent keys
// when it holds a number (Int 1 and Float 1.0 are equivalent, their texts
// differ), so only such keys get one.
DbResult<QueryResult> execute_group_by(std::vector<Node> nodes, const graph::Graph& graph, const ast::Query& query,
                                       std::string_view variable, const std::vector<Expr>& group_exprs,
                                       AggregationContext& context) {
  const size_t width = group_exprs.size();
  std::vector<PropertyValue> values;  // node i's key: [i * width, (i + 1) * width)
  values.reserve(nodes.size() * width);
  std::vector<std::string> texts(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    bool numeric = false;
    for (const Expr& e : group_exprs) {
      auto v = group_value(e, nodes[i], variable, graph);
      if (!v) return std::unexpected(std::move(v.error()));
      numeric |= is_number(*v);
      values.push_back(std::move(*v));
    }
    if (!numeric) continue;
    for (size_t k = 0; k < width; ++k) {
      if (k) texts[i] += '|';
      append_group_key_text(texts[i], &values[i * width + k]);
    }
  }
  auto key_less = [&](size_t a, size_t b) {
    const PropertyValue* x = values.data() + a * width;
    const PropertyValue* y = values.data() + b * width;
    for (size_t k = 0; k < width; ++k) {
      if (PropertyValue::total_less(x[k], y[k])) return true;
      if (PropertyValue::total_less(y[k], x[k])) return false;
    }
    return texts[a] < texts[b];
  };
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), key_less);
  // Where each group's run ends.
  std::vector<size_t> ends;
  for (size_t at = 1; at <= order.size(); ++at)
    if (at == order.size() || key_less(order[at - 1], order[at])) ends.push_back(at);

  QueryResult result;
  const GroupedColumns columns(result, query, variable, group_exprs);
  // Rows are maps whose relocation copies them: placed once.
  result.rows.reserve(ends.size());
  std::vector<PropertyValue> key_values(width);
  std::vector<Node> members;  // a group of several nodes, in scan order
  size_t at = 0;
  for (const size_t end : ends) {
    std::span<const Node> group(&nodes[order[at]], 1);
    if (end - at > 1) {
      members.clear();
      members.reserve(end - at);
      for (size_t i = at; i < end; ++i) members.push_back(std::move(nodes[order[i]]));
      group = members;
    }
    for (size_t k = 0; k < width; ++k) key_values[k] = std::move(values[order[at] * width + k]);
    at = end;
    if (query.having) {
      const NodeGroupScope scope(group, variable, group_exprs, key_values, graph, context);
      auto keep = eval_condition(query.having->condition, scope.scope());
      if (!keep) return std::unexpected(std::move(keep.error()));
      if (!*keep) continue;
    }
    // Computed before the row head takes the key values.
    auto computed = group_columns(columns.functions, group, variable, group_exprs, key_values, graph, query, context);
    if (!computed) return std::unexpected(std::move(computed.error()));
    Row row = columns.row_head(group.front().id, key_values);
    for (auto& [key, value] : *computed) row[std::move(key)] = std::move(value);
    result.rows.push_back(std::move(row));
  }
  return result;
}

DbResult<QueryResult> single_row(std::vector<Node> nodes, const graph::Graph& graph, const ast::Query& query,
                                 std::string_view variable, AggregationContext& context) {
  static const std::vector<Expr> kNoGroups;
  static const std::vector<PropertyValue> kNoKey;
  QueryResult result;
  std::vector<const ast::ExpressionProjection*> projections;
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (!ep) continue;
    projections.push_back(ep);
    const auto* call = ep->expr.get_if<Expr::FunctionCall>();
    if (ep->alias || call) result.columns.push_back(ep->alias ? *ep->alias : call->name);
  }
  auto computed = group_columns(projections, nodes, variable, kNoGroups, kNoKey, graph, query, context);
  if (!computed) return std::unexpected(std::move(computed.error()));
  Row row;
  for (auto& [key, value] : *computed) row[std::move(key)] = std::move(value);
  if (query.having) {
    auto keep =
        eval_condition(query.having->condition, NodeGroupScope(nodes, variable, kNoGroups, kNoKey, graph, context).scope());
    if (!keep) return std::unexpected(std::move(keep.error()));
    if (!*keep) return result;
  }
  result.rows.push_back(std::move(row));
  return result;
}

// ---- folding a label scan ------------------------------------------------------

// A query the fold serves: its grouped values and functions, each reading
// one slot of the properties the scan decodes (none: id, label, count).
struct FoldPlan {
  struct Key {
    const Expr::Property* property;
    std::optional<size_t> slot;
  };
  struct Function {
    std::string column;
    Fold fold;
    std::optional<size_t> slot;
    std::optional<Algorithm> algorithm;  // a mean of scores instead of `fold`
  };
  bool grouped = false;
  bool scores = false;  // some function is an algorithm's
  std::vector<Expr> group_exprs;
  std::vector<Key> keys;
  std::vector<Function> functions;  // the function columns, in order
  // The aggregate calls inside HAVING, inside the projections computed over
  // a group and inside the ORDER BY items no column gives, each folded like
  // a column (`lifted[i]` folds `lifted_calls[i]`); those expressions are
  // then evaluated over each group's key values and folded values.
  std::vector<const Expr::FunctionCall*> lifted_calls;
  std::vector<Function> lifted;
  std::vector<const ast::ExpressionProjection*> computed;  // in projection order
};

std::optional<size_t> slot_of(const std::vector<std::string>& properties, const std::string& name) {
  auto it = std::find(properties.begin(), properties.end(), name);
  if (it == properties.end()) return std::nullopt;
  return static_cast<size_t>(it - properties.begin());
}

// The plan, or none when the query needs the nodes themselves or would fail
// before its first row (the node road then gives that answer).
std::optional<FoldPlan> fold_plan(const ast::Query& query, std::string_view variable,
                                  const std::vector<std::string>& properties) {
  FoldPlan plan;
  auto fold_call = [&](const Expr& e, std::string column) -> std::optional<FoldPlan::Function> {
    const auto* call = e.get_if<Expr::FunctionCall>();
    const functions::FunctionDef* def = call ? functions::function_of(*call) : nullptr;
    // An algorithm spelled as registered (lower case); any other spelling
    // is left to the node road.
    if (def && def->algorithm && def->name == call->name)
      return FoldPlan::Function{std::move(column), Fold::Count, std::nullopt, def->algorithm};
    auto fold = fold_of(def);
    if (!fold) return std::nullopt;
    FoldPlan::Function f{std::move(column), *fold, std::nullopt, std::nullopt};
    if (*fold == Fold::Count) return f;
    auto p = aggregated_property(*call, variable);
    if (!p) return std::nullopt;
    f.slot = slot_of(properties, (*p)->property);
    if (!f.slot) return std::nullopt;
    return f;
  };
  auto function = [&](const ast::ExpressionProjection& ep) -> std::optional<FoldPlan::Function> {
    const auto* call = ep.expr.get_if<Expr::FunctionCall>();
    return call ? fold_call(ep.expr, ep.alias ? *ep.alias : call->name) : std::nullopt;
  };
  // An expression computed over a group: its aggregates folded (no
  // algorithm mean among them), every other reference a grouped value.
  // Checked once the group expressions are known.
  std::vector<const Expr*> over_groups;
  if (query.having) over_groups.push_back(&query.having->condition);
  for (const auto& [key, e] : group_order_columns(query)) over_groups.push_back(e);
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (!ep) return std::nullopt;
    if (const auto* p = ep->expr.get_if<Expr::Property>()) {
      if (p->variable != variable) return std::nullopt;
      if (!query.group_by) plan.group_exprs.push_back(ep->expr);
      continue;
    }
    if (ep->expr.kind() != Expr::Kind::FunctionCall && is_group_expression(ep->expr)) {
      plan.computed.push_back(ep);
      over_groups.push_back(&ep->expr);
      continue;
    }
    if (!function(*ep)) return std::nullopt;
  }
  if (query.group_by) plan.group_exprs = query.group_by->expressions;
  plan.grouped = !plan.group_exprs.empty();
  for (const Expr& e : plan.group_exprs) {
    const auto* p = e.get_if<Expr::Property>();
    if (!p || p->variable != variable) return std::nullopt;
    if (p->property.empty()) return std::nullopt;  // a node is its own group: the nodes are needed
    FoldPlan::Key key{p, std::nullopt};
    if (p->property != "id" && p->property != "label") {
      key.slot = slot_of(properties, p->property);
      if (!key.slot) return std::nullopt;
    }
    plan.keys.push_back(key);
  }
  // The function columns as the node road lists them.
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    if (ep->expr.kind() == Expr::Kind::Property) continue;
    if (std::find(plan.computed.begin(), plan.computed.end(), ep) != plan.computed.end()) continue;
    if (plan.grouped && !is_special_function_call(ep->expr)) return std::nullopt;
    plan.functions.push_back(*function(*ep));
    plan.scores |= plan.functions.back().algorithm.has_value();
  }
  // Scores are kept per node until the groups are known: one row per group
  // needs the nodes; a single row is the node road's (it reads no record).
  if (plan.scores && !plan.grouped) return std::nullopt;
  if (over_groups.empty()) return plan;
  // Expressions over groups are folded for grouped rows of plain folds only.
  if (!plan.grouped || plan.scores) return std::nullopt;
  for (const Expr* root : over_groups) {
    bool ok = true;
    ast::walk_expr(*root, [&](const Expr& e) {
      if (const auto* call = e.get_if<Expr::FunctionCall>()) {
        auto f = is_aggregation_call(e) ? fold_call(e, call->name) : std::nullopt;
        ok = f && !f->algorithm;
        if (ok) {
          plan.lifted_calls.push_back(call);
          plan.lifted.push_back(std::move(*f));
        }
        return ok ? ast::Walk::Skip : ast::Walk::Stop;
      }
      if (e.kind() == Expr::Kind::Property &&
          std::find(plan.group_exprs.begin(), plan.group_exprs.end(), e) == plan.group_exprs.end()) {
        ok = false;  // read off a group's first node, which a fold does not keep
        return ast::Walk::Stop;
      }
      return e.kind() == Expr::Kind::Wildcard ? (ok = false, ast::Walk::Stop) : ast::Walk::Descend;
    });
    if (!ok) return std::nullopt;
  }
  return plan;
}

struct FoldGroup {
  Uuid first;
  std::vector<Accumulator> accumulators;
};

const PropertyValue* slot_cell(const std::optional<PropertyValue>& cell) { return cell ? &*cell : nullptr; }

const PropertyValue* slot_value(const NodeFields& fields, const std::optional<size_t>& slot) {
  return slot ? slot_cell(fields.values[*slot]) : nullptr;
}

// The matched nodes of a fold with scores, read once: their ids in key
// order and, per node, the values of `properties` (slot by slot), left in
// the range that read them.
struct Collected {
  std::vector<Uuid> ids;
  std::vector<std::string> labels;  // only when a group is keyed by the label
  std::vector<std::vector<std::optional<PropertyValue>>> ranges;
  std::vector<std::optional<PropertyValue>*> cells;  // node i's first value

  std::optional<PropertyValue>& value(size_t i, size_t slot) { return cells[i][slot]; }
};

DbResult<Collected> collect_nodes(const graph::Graph& graph, const std::optional<std::string>& label,
                                  const std::vector<std::string>& properties, bool with_labels) {
  struct alignas(64) Range {  // one cache line apart: written at every record, on several threads
    NodeFields fields;  // reused from record to record
    std::vector<Uuid> ids;
    std::vector<std::string> labels;
    std::vector<std::optional<PropertyValue>> values;  // node j: [j * width, (j + 1) * width)
  };
  std::vector<Range> ranges(storage::kScanRanges);
  // Ids are random: each range holds about its share of the label's nodes.
  if (graph.labels_listed()) {
    const size_t expected = graph.label_count(label).value_or(0);
    for (Range& r : ranges) {
      const size_t share = expected / storage::kScanRanges + expected / (4 * storage::kScanRanges) + 16;
      r.ids.reserve(share);
      r.values.reserve(share * properties.size());
    }
  }
  const common::CancelToken* token = common::current_cancel_token();
  auto read = graph.parallel_visit_node_records(
      [&](size_t r, std::string_view, storage::NodeRecord record) -> DbResult<void> {
        if (token && token->cancelled()) return std::unexpected(statement_cancelled());
        Range& range = ranges[r];
        if (auto decoded = record.fields(properties, range.fields); !decoded) return decoded;
        if (label && range.fields.label != *label) return {};
        range.ids.push_back(range.fields.id);
        if (with_labels) range.labels.push_back(range.fields.label);
        for (auto& v : range.fields.values) range.values.push_back(std::move(v));
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  Collected all;
  size_t total = 0;
  for (const Range& r : ranges) total += r.ids.size();
  all.ids.reserve(total);
  all.cells.reserve(total);
  if (with_labels) all.labels.reserve(total);
  for (Range& r : ranges) {
    all.ids.insert(all.ids.end(), r.ids.begin(), r.ids.end());
    std::move(r.labels.begin(), r.labels.end(), std::back_inserter(all.labels));
    std::vector<std::optional<PropertyValue>>& values = all.ranges.emplace_back(std::move(r.values));
    for (size_t j = 0; j < r.ids.size(); ++j) all.cells.push_back(values.data() + j * properties.size());
  }
  return all;
}

// Positions 0 .. n-1 of `texts` ordered by their bytes (std::string_view
// order), ties by position. The sort moves small entries holding each
// text's first 32 bytes, so most comparisons read no text (names often
// share a first 16 bytes: "librust-", "golang-github-").
std::vector<uint32_t> sorted_by_text(std::span<const std::string_view> texts) {
  constexpr size_t kWords = 4;
  struct Entry {
    uint64_t head[kWords];  // the first 32 bytes, big-endian, zero past the end
    uint32_t at;
  };
  std::vector<Entry> entries(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    unsigned char bytes[8 * kWords] = {};
    std::memcpy(bytes, texts[i].data(), std::min<size_t>(sizeof bytes, texts[i].size()));
    Entry& e = entries[i];
    for (size_t w = 0; w < kWords; ++w) e.head[w] = std::byteswap(common::load_le<uint64_t>(bytes + 8 * w));
    e.at = static_cast<uint32_t>(i);
  }
  // Equal heads leave the order to the texts (a zero byte and the end
  // look alike in a head), then to the positions.
  common::parallel_sort(entries, [&](const Entry& a, const Entry& b) {
    for (size_t w = 0; w < kWords; ++w)
      if (a.head[w] != b.head[w]) return a.head[w] < b.head[w];
    if (const int c = texts[a.at].compare(texts[b.at]); c != 0) return c < 0;
    return a.at < b.at;
  });
  std::vector<uint32_t> order(texts.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].at;
  return order;
}

// fold_node_scan of a grouped plan with algorithm functions: the nodes'
// ids and values read on several threads, the scores computed over those
// ids, then the groups as execute_group_by forms them (the same order, the
// same first node, the same sums in the same order), without a Node. The
// rows are built on several threads, each into its own place.
DbResult<QueryResult> fold_with_scores(const graph::Graph& graph, const ast::Query& query, std::string_view variable,
                                       const std::optional<std::string>& label,
                                       const std::vector<std::string>& properties, const FoldPlan& plan,
                                       bool by_column) {
  const bool with_labels = std::any_of(plan.keys.begin(), plan.keys.end(),
                                       [](const FoldPlan::Key& k) { return k.property->property == "label"; });
  auto collected = collect_nodes(graph, label, properties, with_labels);
  if (!collected) return std::unexpected(std::move(collected.error()));
  Collected& nodes = *collected;
  const size_t n = nodes.ids.size();
  const size_t width_read = properties.size();
  AggregationContext context;
  auto scores = precompute_algorithms(graph, query, std::span<const Uuid>(nodes.ids));
  if (!scores) return std::unexpected(std::move(scores.error()));
  context.scores = std::move(*scores);

  // Node i's key k: a property read is the collected value itself (moved
  // into the group's row once the groups are formed, unless a function
  // reads it too); id and label are made here.
  const size_t width = plan.keys.size();
  std::vector<bool> read_by_function(width_read);
  for (const auto& f : plan.functions)
    if (f.slot) read_by_function[*f.slot] = true;
  std::vector<PropertyValue> made;  // [i * width + k] for the keys that are no property read
  const bool makes = std::any_of(plan.keys.begin(), plan.keys.end(), [](const FoldPlan::Key& k) { return !k.slot; });
  if (makes) {
    static const std::string kNoLabel;
    made.resize(n * width);
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < width; ++k)
        if (!plan.keys[k].slot)
          made[i * width + k] =
              grouped_value(*plan.keys[k].property, nodes.ids[i], with_labels ? nodes.labels[i] : kNoLabel, nullptr);
  }
  static const PropertyValue kNull;
  auto key = [&](size_t i, size_t k) -> const PropertyValue& {
    if (!plan.keys[k].slot) return made[i * width + k];
    const auto& cell = nodes.value(i, *plan.keys[k].slot);
    return cell ? *cell : kNull;
  };
  // A key's text breaks ties between equivalent numbers (Int 1, Float 1.0):
  // made only for the nodes whose key holds one.
  std::vector<std::string> texts;
  bool all_strings = width == 1;
  for (size_t i = 0; i < n; ++i) {
    bool numeric = false;
    for (size_t k = 0; k < width; ++k) {
      numeric |= is_number(key(i, k));
      all_strings &= key(i, k).kind() == PropertyValue::Kind::String;
    }
    if (!numeric) continue;
    if (texts.empty()) texts.resize(n);
    for (size_t k = 0; k < width; ++k) {
      if (k) texts[i] += '|';
      append_group_key_text(texts[i], &key(i, k));
    }
  }
  auto text_of = [&](size_t i) -> std::string_view { return texts.empty() ? std::string_view() : texts[i]; };
  // Node positions by key, ties in scan order. Keys that are all texts sort
  // as bytes, which is how total_less orders two Strings.
  auto key_less = [&](uint32_t a, uint32_t b) {
    for (size_t k = 0; k < width; ++k) {
      if (PropertyValue::total_less(key(a, k), key(b, k))) return true;
      if (PropertyValue::total_less(key(b, k), key(a, k))) return false;
    }
    return text_of(a) < text_of(b);
  };
  std::vector<uint32_t> order(n);
  std::vector<std::string_view> views;
  if (all_strings) {
    views.resize(n);
    for (size_t i = 0; i < n; ++i) views[i] = key(i, 0).as_string();
    order = sorted_by_text(views);
  } else {
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    common::parallel_sort(order, [&](uint32_t a, uint32_t b) {
      if (key_less(a, b)) return true;
      return !key_less(b, a) && a < b;
    });
  }
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  // Where each group's run of `order` starts; the last entry is n.
  std::vector<size_t> starts;
  for (size_t at = 0; at < n; ++at)
    if (at == 0 || (all_strings ? views[order[at - 1]] != views[order[at]] : key_less(order[at - 1], order[at])))
      starts.push_back(at);
  starts.push_back(n);

  // Each algorithm function's scores for the nodes, found once: a missing
  // slot leaves none, and its groups fail as the mean reports it.
  std::vector<std::optional<ScoreColumn>> score_columns(plan.functions.size());
  for (size_t j = 0; j < plan.functions.size(); ++j) {
    const auto& a = plan.functions[j].algorithm;
    if (a && !slot_missing(context.scores, *a)) score_columns[j].emplace(context.scores, *a, nodes.ids);
  }

  QueryResult result;
  const GroupedColumns columns(result, query, variable, plan.group_exprs);
  const size_t groups = starts.size() - 1;
  // By column when every column names its own key (a row with a repeated
  // name holds it once, which only a Row says).
  std::vector<std::string_view> names(result.columns.begin(), result.columns.end());
  std::sort(names.begin(), names.end());
  ColumnRows* by = nullptr;
  if (by_column && std::adjacent_find(names.begin(), names.end()) == names.end()) {
    by = &result.by_column.emplace();
    by->keys = result.columns;
    by->ids.resize(groups);
    by->cells.resize(result.columns.size() - 1);
    for (auto& column : by->cells) column.resize(groups);
  } else {
    result.rows.resize(groups);
  }
  const size_t blocks = common::blocks_for(groups, 4096, 64);
  std::vector<std::optional<DbError>> failures(blocks);
  common::parallel_for(blocks, [&](size_t b) {
    const auto [first, last] = common::block_range(groups, blocks, b);
    std::vector<PropertyValue> key_values(plan.group_exprs.size());
    for (size_t g = first; g < last; ++g) {
      const std::span<const uint32_t> group(order.data() + starts[g], starts[g + 1] - starts[g]);
      const size_t head = group[0];
      // Groups come in key order, their nodes' places at random: the cells
      // and id of a group some way ahead are asked for now.
      if (constexpr size_t kAhead = 8; g + kAhead < last) {
        const size_t ahead = order[starts[g + kAhead]];
        if (width_read) __builtin_prefetch(nodes.cells[ahead]);
        __builtin_prefetch(&nodes.ids[ahead]);
      }
      for (size_t k = 0; k < width; ++k) {
        const auto& slot = plan.keys[k].slot;
        if (!slot) key_values[k] = std::move(made[head * width + k]);
        else if (auto& cell = nodes.value(head, *slot); !cell) key_values[k] = PropertyValue::null();
        else key_values[k] = read_by_function[*slot] ? *cell : std::move(*cell);
      }
      Row* row = nullptr;
      if (by) {
        by->ids[g] = nodes.ids[head];
        for (size_t c = 0; c < columns.grouped.size(); ++c)
          by->cells[c][g] = std::move(key_values[columns.grouped[c].second]);
      } else {
        row = &result.rows[g];
        *row = columns.row_head(nodes.ids[head], key_values);
      }
      for (size_t j = 0; j < plan.functions.size(); ++j) {
        const auto& f = plan.functions[j];
        auto v = [&]() -> DbResult<PropertyValue> {
          if (f.algorithm) {
            if (!score_columns[j]) return std::unexpected(std::move(*slot_missing(context.scores, *f.algorithm)));
            return score_columns[j]->mean(group.size(), [&](size_t i) -> size_t { return group[i]; });
          }
          Accumulator acc(f.fold);
          for (const uint32_t i : group) acc.add(f.slot ? slot_cell(nodes.value(i, *f.slot)) : nullptr);
          return acc.result();
        }();
        if (!v) {
          failures[b] = std::move(v.error());
          return;
        }
        if (by) by->cells[columns.grouped.size() + j][g] = std::move(*v);
        else (*row)[f.column] = std::move(*v);
      }
    }
  });
  // The first failure in group order, as one pass over the groups meets it.
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  return result;
}

}  // namespace

bool is_aggregation_call(const Expr& e) { return functions::is_aggregate_call_any_case(e); }

std::string group_key_text(const PropertyValue* v) {
  std::string out;
  append_group_key_text(out, v);
  return out;
}

DbResult<std::pair<std::string, PropertyValue>> evaluate_function(std::span<const Node> nodes,
                                                                  std::string_view variable,
                                                                  const graph::Graph& graph, const Expr& expr,
                                                                  const std::optional<std::string>& alias,
                                                                  AggregationContext& context) {
  const auto* call = expr.get_if<Expr::FunctionCall>();
  if (!call) return std::unexpected(exec_error("Not an aggregation expression"));
  return evaluate_call(nodes, variable, graph, *call, alias, context);
}

DbResult<std::pair<std::string, PropertyValue>> evaluate_call(std::span<const Node> nodes, std::string_view variable,
                                                              const graph::Graph& graph,
                                                              const Expr::FunctionCall& call_ref,
                                                              const std::optional<std::string>& alias,
                                                              AggregationContext& context) {
  const auto* call = &call_ref;
  std::string column = alias ? *alias : call->name;
  const functions::FunctionDef* known = functions::function_of(*call);
  auto named = [&](DbResult<PropertyValue> v) -> DbResult<std::pair<std::string, PropertyValue>> {
    if (!v) return std::unexpected(std::move(v.error()));
    return std::pair{std::move(column), std::move(*v)};
  };

  auto fold = fold_of(known);
  if (fold == Fold::Count) return named(PropertyValue::integer(static_cast<int64_t>(nodes.size())));
  if (fold) {
    Accumulator acc(*fold);
    if (call->args.empty() || call->args[0].kind() == Expr::Kind::Property) {
      auto p = aggregated_property(*call, variable);
      if (!p) return std::unexpected(std::move(p.error()));
      for (const Node& n : nodes) acc.add(property_of(n, (*p)->property));
      return named(acc.result());
    }
    // Any other argument is a value of each node, by the WHERE evaluator.
    const Expr& arg = call->args[0];
    if (arg.kind() == Expr::Kind::Wildcard) return std::unexpected(exec_error("Aggregation argument must be a property"));
    for (const Node& n : nodes) {
      const NodeScope node(n, variable, &graph, Road::Find);
      auto v = eval_value(arg, ScoredScope(node, context.scores));
      if (!v) return std::unexpected(std::move(v.error()));
      acc.add(*v ? &**v : nullptr);
    }
    return named(acc.result());
  }
  if (!known) return std::unexpected(exec_error(fmt::format("Unknown aggregation function: {}", call->name)));
  if (auto mean = evaluate_algorithm_mean(*known, nodes, context.scores)) return named(std::move(*mean));
  if (known->group == functions::GroupValue::KnnNodes) return named(knn_nodes(nodes, graph, *call, context));
  if (known->pair_distance) {
    // Every row gets the same value: evaluated once per call and query.
    auto cached = context.shortest_paths.find(call);
    if (cached != context.shortest_paths.end()) return named(cached->second);
    auto v = evaluate_shortest_path_call(graph, call->args);
    if (v) context.shortest_paths.emplace(call, *v);
    return named(std::move(v));
  }
  if (known->group == functions::GroupValue::EmbeddingSimilarity)
    return named(embedding_similarity(nodes, graph, *call));
  return std::unexpected(exec_error(fmt::format("Unknown aggregation function: {}", known->name)));
}

DbResult<QueryResult> execute_aggregation(std::vector<Node> nodes, const graph::Graph& graph,
                                          const ast::Query& query, std::string_view variable,
                                          AlgorithmCache* precomputed) {
  AggregationContext context;
  if (precomputed) {
    context.scores = std::move(*precomputed);
  } else {
    auto scores = precompute_algorithms(graph, query, nodes);
    if (!scores) return std::unexpected(std::move(scores.error()));
    context.scores = std::move(*scores);
  }
  for (const auto& proj : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
    const auto* call = ep ? ep->expr.get_if<Expr::FunctionCall>() : nullptr;
    const functions::FunctionDef* f = call ? functions::function_of(*call) : nullptr;
    if (!f || f->group != functions::GroupValue::KnnNodes || call->args.size() != 3) continue;
    const std::string* model = call->args[2].string_literal();
    if (!model || context.knn_indexes.contains(*model)) continue;
    // A model without an index fails each call, as knn_nodes() of the Python
    // API does, whether or not the rows hold an embedding of it.
    if (auto index = graph::embedding_index_for_model(graph, *model))
      context.knn_indexes.emplace(*model, *index);
    else
      context.knn_errors.emplace(*model, std::move(index.error()));
  }
  // An explicit GROUP BY names properties only (the binder refuses others).
  if (query.group_by)
    return execute_group_by(std::move(nodes), graph, query, variable, query.group_by->expressions, context);
  const std::vector<Expr> implicit = implicit_group_keys(query, folds_per_group);
  if (!implicit.empty()) return execute_group_by(std::move(nodes), graph, query, variable, implicit, context);
  return single_row(std::move(nodes), graph, query, variable, context);
}

}  // namespace zudizid::query::zql::executor::aggregations

namespace zudizid::query::zql::executor::aggregations {

std::optional<DbResult<QueryResult>> fold_node_scan(const graph::Graph& graph, const ast::Query& query,
                                                    std::string_view variable, const std::optional<std::string>& label,
                                                    const std::vector<std::string>& properties, bool by_column) {
  auto plan = fold_plan(query, variable, properties);
  if (!plan) return std::nullopt;
  if (plan->scores) return fold_with_scores(graph, query, variable, label, properties, *plan, by_column);
  // A group's accumulators: the function columns', then the lifted calls'.
  auto fresh = [&] {
    std::vector<Accumulator> accumulators;
    for (const auto& f : plan->functions) accumulators.emplace_back(f.fold);
    for (const auto& f : plan->lifted) accumulators.emplace_back(f.fold);
    return accumulators;
  };
  const size_t width = plan->functions.size();
  auto add = [&](FoldGroup& group, const NodeFields& fields) {
    for (size_t j = 0; j < width; ++j) group.accumulators[j].add(slot_value(fields, plan->functions[j].slot));
    for (size_t j = 0; j < plan->lifted.size(); ++j)
      group.accumulators[width + j].add(slot_value(fields, plan->lifted[j].slot));
  };
  GroupTable<FoldGroup> table;
  FoldGroup all{Uuid{}, fresh()};
  auto folded = graph.visit_node_fields(label, properties,
                                           [&](const NodeFields& fields) -> DbResult<void> {
    if (!plan->grouped) {
      add(all, fields);
      return {};
    }
    GroupKey& key = table.scratch();
    for (const auto& k : plan->keys)
      GroupTable<FoldGroup>::add_value(key, grouped_value(*k.property, fields.id, fields.label, slot_value(fields, k.slot)));
    add(table.group([&] { return FoldGroup{fields.id, fresh()}; }), fields);
    return {};
  });
  if (!folded) return DbResult<QueryResult>(std::unexpected(std::move(folded.error())));

  QueryResult result;
  auto fill = [&](Row& row, const FoldGroup& group) -> DbResult<void> {
    for (size_t j = 0; j < plan->functions.size(); ++j) {
      auto v = group.accumulators[j].result();
      if (!v) return std::unexpected(std::move(v.error()));
      row[plan->functions[j].column] = std::move(*v);
    }
    return {};
  };
  if (!plan->grouped) {
    for (const auto& f : plan->functions) result.columns.push_back(f.column);
    Row row;
    if (auto r = fill(row, all); !r) return DbResult<QueryResult>(std::unexpected(std::move(r.error())));
    result.rows.push_back(std::move(row));
    return DbResult<QueryResult>(std::move(result));
  }
  const GroupedColumns columns(result, query, variable, plan->group_exprs);
  auto groups = std::move(table).sorted();
  result.rows.reserve(groups.size());
  const auto order_columns = group_order_columns(query);
  for (auto& [key, group] : groups) {
    // HAVING and the expressions over the group, as execute_group_by
    // evaluates them: a lifted call reads its folded value.
    const FoldGroup& folded_group = group;
    const GroupScope::CallValue calls = [&](const Expr::FunctionCall& call) -> std::optional<DbResult<MaybeValue>> {
      for (size_t j = 0; j < plan->lifted_calls.size(); ++j) {
        if (plan->lifted_calls[j] != &call) continue;
        auto v = folded_group.accumulators[width + j].result();
        if (!v) return DbResult<MaybeValue>(std::unexpected(std::move(v.error())));
        return DbResult<MaybeValue>(std::move(*v));
      }
      return std::nullopt;
    };
    const GroupScope scope(plan->group_exprs, key.values, nullptr, calls);
    if (query.having) {
      auto keep = eval_condition(query.having->condition, scope);
      if (!keep) return DbResult<QueryResult>(std::unexpected(std::move(keep.error())));
      if (!*keep) continue;
    }
    std::vector<std::pair<std::string, PropertyValue>> computed;
    auto compute = [&](const std::string& column, const Expr& e) -> DbResult<void> {
      auto v = eval_value(e, scope);
      if (!v) return std::unexpected(std::move(v.error()));
      if (*v) computed.emplace_back(column, std::move(**v));
      return {};
    };
    for (const ast::ExpressionProjection* ep : plan->computed)
      if (ep->alias)
        if (auto r = compute(*ep->alias, ep->expr); !r) return DbResult<QueryResult>(std::unexpected(std::move(r.error())));
    for (const auto& [order_key, e] : order_columns)
      if (auto r = compute(order_key, *e); !r) return DbResult<QueryResult>(std::unexpected(std::move(r.error())));
    Row row = columns.row_head(group.first, key.values);
    if (auto r = fill(row, group); !r) return DbResult<QueryResult>(std::unexpected(std::move(r.error())));
    for (auto& [column, value] : computed) row[std::move(column)] = std::move(value);
    result.rows.push_back(std::move(row));
  }
  return DbResult<QueryResult>(std::move(result));
}

}  // namespace zudizid::query::zql::executor::aggregations
