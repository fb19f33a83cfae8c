// The node road of FIND (find_roads.h), for every FIND the binder sends
// there (binder::Road), running the plan the statement layer made
// (statement/find_statement.h): validated and bound before it was planned,
//   start nodes (node id, index
//   or label scan: select_start_nodes) -> WHERE without algorithm conjuncts
//   (vector search calls answered from their precomputed id sets) ->
//   algorithm conjuncts (and an algorithm-only HAVING of a row query) over
//   the matched nodes, with every node's scores ->
//     aggregated (special function projection or GROUP BY):
//       execute_aggregation over the matched nodes
//     else: one row per node (projection keys, ORDER BY extras)
//   -> DISTINCT -> ORDER BY (stable) -> OFFSET/LIMIT -> extras removed.
// The stream stops early only when nothing after it drops or reorders
// rows, so LIMIT never returns fewer rows than exist.
#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/log.h"
#include "graph/embeddings.h"
#include "graph/hybrid/hybrid.h"
#include "graph/indexes.h"
#include "graph/node_count.h"
#include "graph/reads.h"
#include "graph/vector/index_cache.h"
#include "graph/vector/live_search.h"
#include "index/index_manager.h"
#include "query/binder/bind_query.h"
#include "query/functions/function_registry.h"
#include "query/executor/aggregations/aggregation.h"
#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/aggregations/precompute.h"
#include "query/executor/find/find_helpers.h"
#include "query/executor/find/node_where.h"
#include "query/executor/ordering.h"
#include "query/executor/where/analysis.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/label_scan.h"
#include "query/executor/operators/node_scan.h"
#include "query/executor/operators/profiler.h"
#include "query/executor/operators/projections.h"
#include "query/executor/operators/row_scan.h"
#include "query/executor/operators/start_nodes.h"
#include "query/executor/find_roads.h"
#include "query/executor/row_expressions.h"
#include "query/executor/where/scopes.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using operators::NodeOperator;
using operators::NodeStream;

constexpr std::string_view kLog = "zudizid::query::zql::executor";


// ---- the node road: the planner's plan, run

bool is_single_wildcard(const ast::Query& query) {
  return query.find.projections.size() == 1 && std::holds_alternative<ast::WildcardProjection>(query.find.projections[0]);
}

// ORDER BY ... LIMIT over the node's own properties, before any row is
// built: the first offset + limit nodes of the stable order in a bounded
// heap, then the `limit` after `offset` of them, in order. A node's key for
// an item is its row's value under "v.p" (node_field), so the order is the
// rows' (compare_rows_for_order).
class TopNodes final : public NodeOperator {
 public:
  TopNodes(NodeStream input, std::span<const ast::OrderByItem> items, const planner::TopK& top)
      : input_(std::move(input)), items_(items), keep_(top.limit + top.offset), offset_(top.offset) {}
  std::optional<DbResult<Node>> next() override {
    if (!done_) {
      done_ = true;
      if (auto failed = fill()) return DbResult<Node>(std::unexpected(std::move(*failed)));
    }
    if (at_ >= kept_.size()) return std::nullopt;
    return DbResult<Node>(std::move(kept_[at_++].node));
  }

 private:
  struct Entry {
    std::vector<MaybeValue> keys;
    uint64_t seq;
    Node node;
  };
  // Whether a sorts strictly before b: keys by item, absent after every
  // value ascending (first descending), then arrival.
  bool before(const Entry& a, const Entry& b) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      const auto& x = a.keys[i];
      const auto& y = b.keys[i];
      const int c = compare_order_keys(x ? &*x : nullptr, y ? &*y : nullptr,
                                       items_[i].order == ast::OrderDirection::Desc);
      if (c != 0) return c < 0;
    }
    return a.seq < b.seq;
  }
  std::optional<DbError> fill() {
    auto cmp = [this](const Entry& a, const Entry& b) { return before(a, b); };
    std::vector<Entry> heap;
    Entry probe;
    uint64_t seq = 0;
    while (auto item = input_->next()) {
      if (!*item) return std::move(item->error());
      probe.keys.clear();
      for (const auto& it : items_) {
        const auto* p = it.expression.get_if<Expr::Property>();
        probe.keys.push_back(p ? node_field(**item, p->property) : MaybeValue());
      }
      probe.seq = seq++;
      if (heap.size() < keep_) {
        probe.node = std::move(**item);
        heap.push_back(std::move(probe));
        std::push_heap(heap.begin(), heap.end(), cmp);
        probe = Entry();
      } else if (keep_ > 0 && before(probe, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        probe.node = std::move(**item);
        std::swap(heap.back(), probe);
        std::push_heap(heap.begin(), heap.end(), cmp);
      }
    }
    std::sort(heap.begin(), heap.end(), cmp);
    kept_ = std::move(heap);
    at_ = std::min<size_t>(offset_, kept_.size());
    return std::nullopt;
  }

  NodeStream input_;
  std::span<const ast::OrderByItem> items_;
  uint64_t keep_;
  uint64_t offset_;
  bool done_ = false;
  std::vector<Entry> kept_;
  size_t at_ = 0;
};

// The operators of a plan from its source up.
std::vector<const planner::PlanNode*> chain_of(const planner::Plan& plan) {
  std::vector<const planner::PlanNode*> out;
  for (const planner::PlanNode* n = plan.root.get(); n; n = n->input.get()) out.push_back(n);
  std::reverse(out.begin(), out.end());
  return out;
}

// The ids an index seek names, ascending and each once; none when its index
// no longer answers (dropped since planning): the caller scans instead. An
// equality's ids come from `kept`, the statistics the plan was made from,
// which hold the lists planning counted: one index lookup per statement.
std::optional<std::vector<Uuid>> seek_ids(const graph::Graph& graph, const planner::IndexSeek& seek,
                                          const planner::SeedStats* kept) {
  if (!graph::has_index_registry(graph)) return std::nullopt;
  std::vector<Uuid> ids;
  if (seek.equal) {
    auto equal = [&](const PropertyValue& value) -> std::optional<std::vector<Uuid>> {
      if (kept == nullptr) return graph::index_equal_ids(graph, seek.label, seek.property, value);
      const std::vector<Uuid>* listed = kept->equal_ids(seek.label, seek.property, value);
      return listed ? std::optional<std::vector<Uuid>>(*listed) : std::nullopt;
    };
    auto found = equal(*seek.equal);
    if (!found) return std::nullopt;
    ids = std::move(*found);
    // A hash index keeps Int 7 and Float 7.0 apart; "=" does not.
    if (auto twin = seek.equal->numeric_twin()) {
      auto more = equal(*twin);
      if (!more) return std::nullopt;
      ids.insert(ids.end(), more->begin(), more->end());
    }
  } else {
    index::IndexQuery q;
    if (seek.lower && seek.upper)
      q.q = index::IndexQuery::Range{seek.lower->value.clone(), seek.upper->value.clone()};
    else if (seek.lower)
      q.q = index::IndexQuery::GreaterThanOrEqual{seek.lower->value.clone()};
    else
      q.q = index::IndexQuery::LessThanOrEqual{seek.upper->value.clone()};
    auto found = graph::query_index(graph, seek.index_name, q);
    if (!found) return std::nullopt;
    ids = std::move(*found);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The scan tests the WHERE conjuncts it holds on each record (the filter
// above re-checks them all the same).
NodeStream source_stream(const graph::Graph& graph, const planner::PlanNode& source, const ast::NodePattern& node,
                         const planner::SeedStats* kept) {
  NodeStream nodes;
  if (const auto* seek = source.as<planner::IndexSeek>()) {
    if (auto ids = seek_ids(graph, *seek, kept)) nodes = operators::seeded_nodes(graph, std::move(*ids), node.label);
  } else if (const auto* seek = source.as<planner::IdSeek>()) {
    std::vector<Uuid> ids;
    if (seek->id) ids.push_back(*seek->id);
    nodes = operators::seeded_nodes(graph, std::move(ids), node.label);
  }
  if (!nodes) {
    const auto* scan = source.as<planner::LabelScan>();
    std::optional<std::vector<std::string>> properties = scan ? scan->properties : std::nullopt;
    if (scan && scan->ids_only && graph.labels_listed())
      nodes = std::make_unique<operators::ListedIdsScan>(graph);
    else if (graph.labels_listed())
      nodes = std::make_unique<operators::LabelMapScan>(graph, node.label, std::move(properties),
                                                        scan ? scan->tests : std::vector<planner::RecordTest>{},
                                                        scan && scan->in_key_order, scan && scan->whole);
    else
      nodes = std::make_unique<operators::NodeScanOperator>(graph, node.label, operators::NodeScanOperator::kBatchSize,
                                                            std::move(properties));
  }
  return operators::with_inline_map(std::move(nodes), node);
}

// count(*) of a label from the label map: the row the aggregation road
// gives over the label's nodes, counted instead of read. The group's id is
// its first node's (the lowest id whose record carries the label).
DbResult<QueryResult> count_label(graph::Graph& graph, const ast::Query& query, const std::string& variable,
                                  const std::optional<std::string>& label) {
  if (!graph.labels_listed()) {
    // No map to count from: the records are read, as the plain plan does.
    operators::NodeScanOperator scan(graph, label, operators::NodeScanOperator::kBatchSize, std::vector<std::string>{});
    auto nodes = operators::drain(scan);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    return aggregations::execute_aggregation(std::move(*nodes), graph, query, variable);
  }
  uint64_t count = 0;
  std::vector<Node> first;
  if (label) {
    count = graph.label_count(*label).value_or(0);
    std::optional<Uuid> after;
    // The first id nearly always reads: one record, then more at a time
    // past records that do not.
    for (size_t batch = 1; first.empty(); batch = 16) {
      auto ids = graph.label_ids_after(*label, after, batch);
      if (ids.empty()) break;
      after = ids.back();
      auto nodes = operators::drain(*operators::seeded_nodes(graph, std::move(ids), label));
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      if (!nodes->empty()) first.push_back(std::move(nodes->front()));
    }
  } else {
    auto n = graph::count_current_nodes(graph);
    if (!n) return std::unexpected(std::move(n.error()));
    count = *n;
    auto one = operators::LabelMapScan(graph, std::nullopt, std::vector<std::string>{}).next();
    if (one && !*one) return std::unexpected(std::move(one->error()));
    if (one) first.push_back(std::move(**one));
  }
  auto result = aggregations::execute_aggregation(std::move(first), graph, query, variable);
  if (!result) return result;
  if (!result->rows.empty() && !result->columns.empty()) {
    PropertyValue& cell = result->rows[0][result->columns.back()];
    if (cell.kind() == PropertyValue::Kind::Int) cell = PropertyValue::integer(static_cast<int64_t>(count));
  }
  return result;
}

// The keys of the ORDER BY items a grouped result computes for sorting only.
std::vector<std::string> group_order_keys(const ast::Query& query) {
  std::vector<std::string> keys;
  for (const auto& [key, expr] : aggregations::group_order_columns(query)) keys.push_back(key);
  return keys;
}

// DISTINCT, ORDER BY (all of it, or the first rows in a bounded heap),
// OFFSET/LIMIT, as the plan's operators above the projection say.
// Whether order_and_limit over [first, last) would change the rows.
template <class It>
bool orders_or_limits(It first, It last) {
  return std::any_of(first, last, [](const planner::PlanNode* op) {
    return op->as<planner::Distinct>() || op->as<planner::Sort>() || op->as<planner::TopK>() || op->as<planner::Limit>();
  });
}

// The operators `ops` over the rows, in order, each measured under PROFILE.
void order_and_limit(QueryContext& context, const ast::Query& query, std::span<const planner::PlanNode* const> ops,
                     QueryResult& result) {
  for (const planner::PlanNode* op : ops) {
    operators::Profiler::Scope in(context.profiler, op);
    apply_finishing(query, *op, result);
    if (context.profiler) context.profiler->set_rows(op, result.rows.size());
  }
}

// The operators above position `at` of the chain over the rows, each
// profiled; then the ORDER BY extras removed.
DbResult<QueryResult> finish_after(QueryContext& context, const ast::Query& query,
                                   const std::vector<const planner::PlanNode*>& ops, size_t at, QueryResult& result,
                                   const std::vector<std::string>& extras) {
  order_and_limit(context, query, std::span(ops).subspan(std::min(at + 1, ops.size())), result);
  strip_extra_columns(result, extras);
  ZLOG(Info, kLog, "Query execution complete: {} rows", result.rows.size());
  return std::move(result);
}

// The ops of a plan that a whole label scan answers as rows without nodes
// (operators/row_scan.h): a label scan in key order that reads every
// record and decodes a known list of properties, at most a filter that its
// record tests hold whole, at most a top-k on the nodes that the planner
// fused into the scan, then the projection of plain columns.
struct ScanRows {
  size_t project_at;                  // the projection's place in the ops
  const planner::TopK* top = nullptr;  // the top-k below it, if any
};
std::optional<ScanRows> rows_from_scan(const graph::Graph& graph, const ast::Query& query,
                                       const ast::NodePattern& node, const std::vector<const planner::PlanNode*>& ops) {
  const auto* scan = ops[0]->as<planner::LabelScan>();
  if (!scan || !scan->properties || scan->ids_only || !scan->in_key_order || !scan->whole) return std::nullopt;
  if (!graph.labels_listed() || !node.properties.empty() || is_single_wildcard(query)) return std::nullopt;
  size_t at = 1;
  if (at < ops.size())
    if (const auto* filter = ops[at]->as<planner::Filter>()) {
      // Each test is one conjunct, so as many tests as conjuncts is all of them.
      if (filter->on_rows || filter->conjuncts.size() != scan->tests.size()) return std::nullopt;
      ++at;
    }
  const planner::TopK* top = nullptr;
  if (at < ops.size())
    if (const auto* t = ops[at]->as<planner::TopK>(); t && t->on_nodes) {
      if (!ops[at]->fused) return std::nullopt;
      top = t;
      ++at;
    }
  if (at < ops.size() && ops[at]->as<planner::Project>()) return ScanRows{at, top};
  return std::nullopt;
}

// The top-k of a fused scan: each ORDER BY item's key column.
std::optional<operators::TopRows> top_rows_of(const ast::Query& query, std::string_view variable,
                                              const std::vector<operators::RowColumn>& columns,
                                              const planner::TopK& top) {
  operators::TopRows out{{}, top.limit, top.offset};
  for (const auto& item : query.order_by->items) {
    operators::TopRows::Item key{std::nullopt, item.order == ast::OrderDirection::Desc};
    if (const auto* p = item.expression.get_if<Expr::Property>()) {
      const std::string text = fmt::format("{}.{}", p->variable, p->property);
      auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.key == text; });
      if (p->variable != variable || p->property.empty() || it == columns.end()) return std::nullopt;
      key.column = static_cast<size_t>(it - columns.begin());
    }
    out.items.push_back(key);
  }
  return out;
}

}  // namespace

DbResult<QueryResult> run_node_query(QueryContext& context, const ast::Query& query) {
  graph::Graph& graph = context.graph;
  const planner::Plan& plan = *context.plan;
  const ast::NodePattern& node = std::get<ast::NodePattern>(query.from.patterns[0].elements[0]);
  const std::string variable = node.variable.value_or("n");
  const auto ops = chain_of(plan);
  // PROFILE runs what a plain run runs: an operator that reads, filters and
  // projects in one loop is measured as the one line EXPLAIN draws for it
  // (the profiler charges a node to its line, planner::line_of).
  operators::Profiler* profiler = context.profiler;

  // Past the source and the operators on nodes: where rows begin.
  size_t at = 1;
  const planner::PlanNode& source = *ops[0];
  if (source.as<planner::LabelCount>()) {
    DbResult<QueryResult> counted;
    {
      operators::Profiler::Scope in(profiler, &source);
      counted = count_label(graph, query, variable, node.label);
    }
    if (!counted) return counted;
    if (profiler) profiler->set_rows(&source, counted->rows.size());
    QueryResult result = std::move(*counted);
    order_and_limit(context, query, std::span(ops).subspan(1), result);
    strip_extra_columns(result, group_order_keys(query));
    return result;
  }

  // The planner's fold (an aggregate of plain folds, or one row per node
  // with its algorithms' results, fused into the scan) reads no node into
  // memory: the rows are the groups of the projected properties, as
  // execute_aggregation forms them. A query the fold cannot answer runs the
  // same nodes through the operators below, measured on the same line.
  const auto* scan = source.as<planner::LabelScan>();
  const bool folds = ops.size() > 1 && ops[1]->fused &&
                     (ops[1]->as<planner::Aggregate>() || ops[1]->as<planner::AlgorithmCall>());
  const size_t folded_at = ops.size() > 2 && ops[2]->fused ? 3 : 2;  // the first operator over the folded rows
  if (scan && scan->properties && folds) {
    // Nothing reads the rows after the fold: they may stay by column.
    const bool by_column = context.rows_by_column && !orders_or_limits(ops.begin() + folded_at, ops.end());
    std::optional<DbResult<QueryResult>> folded;
    {
      operators::Profiler::Scope in(profiler, ops[folded_at - 1]);
      folded = aggregations::fold_node_scan(graph, query, variable, node.label, *scan->properties, by_column);
    }
    if (folded) {
      if (!*folded) return std::unexpected(std::move(folded->error()));
      QueryResult result = std::move(**folded);
      if (profiler) profiler->set_rows(ops[folded_at - 1], result.rows.size());
      order_and_limit(context, query, std::span(ops).subspan(folded_at), result);
      strip_extra_columns(result, group_order_keys(query));
      return result;
    }
  }

  QueryResult result;
  std::vector<std::string> extras;
  const RowExpressions computed = row_expressions(query);
  std::vector<std::string> scratch;  // keys read only by the computed columns
  // The projection's columns, the ORDER BY extras after them, then what
  // the computed columns read.
  auto row_keys = [&] {
    extras = order_by_extra_columns(query);
    std::vector<std::string> keys = collect_names(query.find.projections, projection_source_columns_next);
    for (const std::string& e : extras)
      if (std::find(keys.begin(), keys.end(), e) == keys.end()) keys.push_back(e);
    scratch.clear();
    // A lone * row holds every property already.
    if (!is_single_wildcard(query)) add_row_expression_inputs(computed, keys, scratch);
    return keys;
  };
  // Rows built: the alias copies, the computed columns and the columns,
  // then the operators above the projection at `project_at`.
  auto finish_rows = [&](size_t project_at) -> DbResult<QueryResult> {
    const auto aliases = aliased_property_refs(query.find.projections);
    if (!aliases.empty())
      for (Row& r : result.rows)
        for (const auto& [source_column, alias] : aliases) r.copy_key(source_column, alias);
    if (!computed.empty()) {
      auto cache = computed.uses_algorithms ? aggregations::precompute_algorithms_over_graph(graph, query)
                                            : DbResult<aggregations::AlgorithmCache>();
      if (!cache) return std::unexpected(std::move(cache.error()));
      if (auto filled = fill_row_expressions(computed, result.rows, *cache, scratch, &graph); !filled)
        return std::unexpected(std::move(filled.error()));
    }
    result.columns = collect_names(query.find.projections, query_column_names_next);
    for (const std::string& e : extras)
      if (std::find(result.columns.begin(), result.columns.end(), e) == result.columns.end()) result.columns.push_back(e);
    return finish_after(context, query, ops, project_at, result, extras);
  };
  if (auto fused = rows_from_scan(graph, query, node, ops)) {
    std::vector<std::string> keys = row_keys();
    const auto& scan = *source.as<planner::LabelScan>();
    auto columns = operators::row_columns(variable, keys, *scan.properties);
    std::optional<operators::TopRows> top;
    if (columns && fused->top) top = top_rows_of(query, variable, *columns, *fused->top);
    if (columns && (top || !fused->top)) {
      uint64_t passed = 0;
      DbResult<std::vector<Row>> rows;
      {
        operators::Profiler::Scope in(profiler, ops[fused->project_at]);
        rows = top ? operators::scan_label_top_rows(graph, node.label, *scan.properties, scan.tests, *columns, *top,
                                                    passed)
                   : operators::scan_label_rows(graph, node.label, *scan.properties, scan.tests, *columns);
      }
      if (!rows) return std::unexpected(std::move(rows.error()));
      result.rows = std::move(*rows);
      if (profiler) profiler->set_rows(ops[fused->project_at], result.rows.size());
      return finish_rows(fused->project_at);
    }
    extras.clear();
  }

  // An index seek straight into the projection: rows from the records of
  // its ids, the pattern's map tested on their values ("=" as the map's
  // filter compares).
  const auto* seek = source.as<planner::IndexSeek>();
  if (seek && ops.size() > 1 && ops[1]->as<planner::Project>() && !is_single_wildcard(query)) {
    std::vector<std::string> keys = row_keys();
    std::vector<std::string> properties;
    std::vector<planner::RecordTest> tests;
    for (const auto& [name, value] : node.properties) tests.push_back({name, ast::BinaryOperator::Eq, &value});
    for (const std::string& key : keys)
      if (key.starts_with(variable + ".")) properties.push_back(key.substr(variable.size() + 1));
    auto columns = operators::row_columns(variable, keys, properties);
    std::optional<std::vector<Uuid>> ids = columns ? seek_ids(graph, *seek, context.plan_stats) : std::nullopt;
    if (ids) {
      DbResult<std::vector<Row>> rows;
      {
        operators::Profiler::Scope in(profiler, ops[1]);
        rows = operators::seeded_rows(graph, *ids, node.label, properties, tests, *columns);
      }
      if (!rows) return std::unexpected(std::move(rows.error()));
      result.rows = std::move(*rows);
      if (profiler) profiler->set_rows(ops[1], result.rows.size());
      return finish_rows(1);
    }
    extras.clear();
  }

  NodeStream stream = operators::profiled(source_stream(graph, source, node, context.plan_stats), profiler, &source);

  // The vector searches of both parts run once; their id sets are keyed by
  // the calls' addresses inside the conditions the filters keep, so those
  // are placed before the sets are taken.
  // Groups, or one row per node with its algorithms' results: both are made
  // by execute_aggregation.
  const bool aggregated = plan.algorithm_rows ||
                          std::any_of(ops.begin(), ops.end(), [](auto* op) { return op->template as<planner::Aggregate>(); });
  std::optional<aggregations::AlgorithmCache> projected_scores;
  std::shared_ptr<const Expr> rest_condition = plan.where.plain;
  std::shared_ptr<const Expr> algorithm_condition = plan.where.algorithms;
  if (query.having && !aggregated)
    algorithm_condition = std::make_shared<const Expr>(
        algorithm_condition ? Expr::binary(*algorithm_condition, ast::BinaryOperator::And, query.having->condition)
                            : query.having->condition);
  const uint64_t k = query.limit ? query.limit->limit + query.limit->offset.value_or(0) : 10;
  auto searched = run_vector_searches(graph, {rest_condition.get(), algorithm_condition.get()}, k);
  if (!searched) return std::unexpected(std::move(searched.error()));
  std::shared_ptr<const IdSets> sets = std::move(*searched);
  for (; at < ops.size(); ++at) {
    const planner::PlanNode& op = *ops[at];
    if (op.as<planner::Filter>() && rest_condition) {
      stream = operators::profiled<Node>(
          std::make_unique<FindWhereFilter>(std::move(stream), rest_condition, variable, graph.clone(), sets), profiler,
          &op);
      rest_condition = nullptr;
    } else if (op.as<planner::AlgorithmCall>() && algorithm_condition) {
      DbResult<std::vector<Node>> kept;
      {
        operators::Profiler::Scope in(profiler, &op);
        kept = filter_by_algorithms(graph, query, *stream, *algorithm_condition, variable, *sets);
      }
      if (!kept) return std::unexpected(std::move(kept.error()));
      if (profiler) profiler->set_rows(&op, kept->size());
      stream = std::make_unique<operators::NodeListOperator>(std::move(*kept));
    } else if (const auto* call = op.as<planner::AlgorithmCall>(); call && !call->filters) {
      // Only projected: computed here, over the nodes that reach it.
      DbResult<std::vector<Node>> nodes;
      {
        operators::Profiler::Scope in(profiler, &op);
        nodes = operators::drain(*stream, std::min<uint64_t>(source.rows, uint64_t{1} << 20));
        if (nodes) {
          auto scores = aggregations::precompute_algorithms(graph, query, std::span<const Node>(*nodes));
          if (!scores) return std::unexpected(std::move(scores.error()));
          projected_scores = std::move(*scores);
        }
      }
      if (!nodes) return std::unexpected(std::move(nodes.error()));
      if (profiler) profiler->set_rows(&op, nodes->size());
      stream = std::make_unique<operators::NodeListOperator>(std::move(*nodes));
    } else if (const auto* top = op.as<planner::TopK>(); top && top->on_nodes) {
      stream = operators::profiled<Node>(std::make_unique<TopNodes>(std::move(stream), query.order_by->items, *top),
                                         profiler, &op);
    } else if (!op.as<planner::Filter>()) {
      break;
    }
  }

  // The operator that builds the rows: PROJECT or AGGREGATE.
  const planner::PlanNode* row_op = at < ops.size() ? ops[at] : nullptr;
  if (aggregated) {
    operators::Profiler::Scope in(profiler, row_op);
    // The source's estimate (a label's size) bounds the list, but the list
    // is not made larger than about a million nodes up front.
    auto nodes = operators::drain(*stream, std::min<uint64_t>(source.rows, uint64_t{1} << 20));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    auto grouped = aggregations::execute_aggregation(std::move(*nodes), graph, query, variable,
                                                     projected_scores ? &*projected_scores : nullptr);
    if (!grouped) return std::unexpected(std::move(grouped.error()));
    result = std::move(*grouped);
    if (profiler) profiler->set_rows(row_op, result.rows.size());
  }
  // ORDER BY items over groups that no column gives were computed on the
  // group rows: removed once sorted.
  if (aggregated) return finish_after(context, query, ops, at, result, group_order_keys(query));
  std::vector<std::string> keys = row_keys();
  operators::RowStream rows =
      is_single_wildcard(query)
          ? operators::RowStream(std::make_unique<operators::NodeExpandProjection>(variable, std::move(stream)))
          : operators::RowStream(
                std::make_unique<operators::NodeColumnProjection>(variable, std::move(keys), std::move(stream)));
  // A LIMIT right above the projection stops the pull at offset + limit.
  std::optional<uint64_t> enough;
  if (at + 1 < ops.size())
    if (const auto* limit = ops[at + 1]->as<planner::Limit>(); limit && !context.force_naive_plan)
      enough = limit->limit + limit->offset;
  while (!enough || result.rows.size() < *enough) {
    operators::Profiler::Scope in(profiler, row_op);
    auto row = rows->next();
    if (!row) break;
    if (!*row) return std::unexpected(std::move(row->error()));
    result.rows.push_back(std::move(**row));
    if (profiler) profiler->add_rows(row_op);
  }
  return finish_rows(at);
}

}  // namespace zudizid::query::zql::executor
