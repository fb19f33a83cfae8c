// The logical plan of a FIND: a chain of operators, each reading the rows of
// the one below it (its input) and carrying its own estimates.
//
//   FIND n.name FROM (n:Person) WHERE n.age = 3 ORDER BY n.name LIMIT 10
//
//   Project [n.name]
//   └ TopK 10 by n.name
//     └ Filter n.age = 3            (during the scan, on the record's values)
//       └ LabelScan Person [age, name]
//
// A source (LabelScan, IndexSeek, IdSeek, LabelCount) has no input; every
// other operator has one (a HashJoin a second one of its own). The planner (planner.h) builds plans, EXPLAIN and
// PROFILE render them (explain.h), the FIND executor runs them. Expressions
// are borrowed from the statement the plan was made from: a plan must not
// outlive its statement.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/uuid.h"
#include "query/parser/ast.h"
#include "storage/property_value.h"

namespace zudizid::query::planner {

namespace ast = zql::ast;

// The current nodes of a label (every current node without one), from the
// label map, in ascending id order; each record decodes only `properties`
// (every property when none).
// A WHERE conjunct v.p op literal (turned so that the property is on the
// left), tested on the record's values as they are decoded, before any node
// is built. The Filter above still holds it.
struct RecordTest {
  std::string property;
  ast::BinaryOperator op;
  const PropertyValue* value;
};

// `ids_only`: no record is read; the nodes carry their ids alone (every
// node, no property read, no test).
// `in_key_order`: the records are walked in key order, those of other
// labels passed over, instead of read id by id from the label map: the
// same nodes in the same order, cheaper when the label holds a large share
// of the nodes.
struct LabelScan {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> properties;
  std::vector<RecordTest> tests;
  bool ids_only = false;
  bool in_key_order = false;
  // Nothing above stops the scan early (no LIMIT over a stream): in key
  // order, the key ranges are read on several threads before the first
  // node is passed on, the nodes still in key order.
  bool whole = false;
};

// One end of a B-tree range.
struct SeekBound {
  PropertyValue value;
  bool inclusive = true;
};

// The nodes a hash or B-tree index lists under one value (`equal`), or, on a
// B-tree, within a range; read in ascending id order and re-checked.
struct IndexSeek {
  std::string index_name;
  std::string label;
  std::string property;
  std::optional<PropertyValue> equal;
  std::optional<SeekBound> lower;
  std::optional<SeekBound> upper;
};

// The node of one id (none: an id text that names no node); with `bound`,
// the nodes of the ids a join's earlier patterns bind to that variable.
struct IdSeek {
  std::optional<common::Uuid> id;
  std::optional<std::string> label;
  std::optional<std::string> bound;
};

// count(*) of a label (of every node without one) from the label map: one
// row, no record read.
struct LabelCount {
  std::optional<std::string> label;
};

// Keeps the nodes or rows for which every conjunct holds. `on_rows`: applied
// after the rows are built (the plain plan) instead of on the nodes.
// `on_read`: applied by the source as it reads a node, so EXPLAIN draws it
// on the source's line (a node pattern's WHERE); otherwise it has a line of
// its own (a pattern's WHERE over its bindings).
struct Filter {
  std::vector<const ast::Expr*> conjuncts;
  std::string condition;
  double selectivity = 1.0;
  bool on_rows = false;
  bool on_read = false;
};

// Graph-algorithm scores the statement reads (pagerank(n), degree(n), ...),
// computed once over the graph before rows are built.
struct AlgorithmCall {
  std::vector<std::string> functions;  // lowercased, in first-use order
  // Its results filter the nodes (a FILTER of the algorithms' conditions
  // follows); else they are only projected, one row per node.
  bool filters = true;
};

// GROUP BY and aggregate projections over the input's nodes.
struct Aggregate {};

// DISTINCT over the projected rows.
struct Distinct {};

// ORDER BY over every row (stable).
struct Sort {};

// ORDER BY ... LIMIT: the first `limit` rows after `offset` in ORDER BY's
// (stable) order, kept in a bounded heap.
// `on_nodes`: below the projection, keyed by the nodes' properties (every
// ORDER BY item a property of the node, no DISTINCT, no aggregate); only
// the rows it keeps are built.
struct TopK {
  uint64_t limit = 0;
  uint64_t offset = 0;
  bool on_nodes = false;
};

// OFFSET/LIMIT: stops pulling its input once it has enough.
struct Limit {
  uint64_t limit = 0;
  uint64_t offset = 0;
};

// Builds one row per node or binding: the projection columns (and ORDER BY
// extras). `on_read`: a node pattern's rows, built as the source reads its
// nodes; EXPLAIN draws it on the source's line.
struct Project {
  std::vector<std::string> columns;
  bool on_read = false;
};

// Where the matching of one relationship pattern starts, and which WHERE
// conjuncts each node element tests as it is read (planned by
// pattern_seed.h).

// v.p OP literal or literal OP v.p, OP a comparison (= <> < <= > >=).
struct PatternComparison {
  const ast::Expr::Property* property;
  const PropertyValue* literal;
  ast::BinaryOperator op;
  bool literal_left;
};
std::optional<PatternComparison> pattern_comparison(const ast::Expr& e);

// An empty property or "id": the node's id.
bool is_id_property(const std::string& property);

// Labels: the ids of an unlabelled element's carrying labels (see Seeding).
enum class SeedKind { NodeId, KnownIds, Index, Labels, Scan };

// One label of a Labels seed: read through its index on the property, or
// every node of it.
struct LabelPart {
  std::string label;
  bool indexed = false;
};

struct ElementSeed {
  SeedKind kind = SeedKind::Scan;
  std::optional<common::Uuid> id;         // NodeId: none when the text names no id
  std::string property;                   // Index, Labels
  const PropertyValue* value = nullptr;   // Index, Labels: borrowed from the statement
  uint64_t rows = 0;                      // ids it lists (NodeId, KnownIds, Index, Labels)
  std::vector<LabelPart> labels;          // Labels
};

struct PatternSeedPlan {
  bool plannable = false;  // false: first element scanned, nothing pushed
  // Per element (node elements only): its pushable variable and conjuncts.
  std::vector<std::optional<std::string>> variables;
  std::vector<std::vector<const ast::Expr*>> conjuncts;
  size_t element = 0;
  ElementSeed seed;
  // One unquantified hop seeded at its first node: the Index or Labels seed
  // its far end ranks with by its own map and pushed equalities, when it
  // lists at most kMostFarIdsListed ids. The hop then passes over far nodes
  // outside those ids unread (a superset of the matches, so no answer
  // changes).
  std::optional<ElementSeed> far_seed;
};

// The most far nodes of a hop seeded at its first node that are listed to
// pass over the others unread.
inline constexpr uint64_t kMostFarIdsListed = 4096;

// The hops of FROM's pattern number `pattern`: `what` the pattern as written
// (direction, types, quantifiers), `detail` where it is read from (the first
// node forward, the far end, back to the candidate starts). `back`: the walk
// from a later seed node back to the first node, below the forward expand.
// The pattern's seed (pattern_seed.h) rides on its top expand: the executor
// runs that choice, made before any node is read.
struct Expand {
  std::string what;
  std::string detail;
  size_t pattern = 0;
  bool back = false;
  bool quantified = false;
  std::shared_ptr<const PatternSeedPlan> seed;
};

// The last stage of a path query over the bindings below it: the path
// program (INIT, GATHER, RETURN), WHERE and the row of each path.
struct PathPipeline {
  std::string stages;
};

struct PlanNode;

// Joins the bindings of the patterns below it (its input, the earlier
// patterns) with those of one more pattern (`right`) on the variables both
// bind (`on`; none: every pair). One side is hashed on those variables, the
// other probed: `build_left` hashes the input's side, when it is estimated
// the smaller one. Either way the rows come in the input's order, each
// input row's partners in `right`'s order.
struct HashJoin {
  std::vector<std::string> on;
  bool build_left = false;
  std::shared_ptr<const PlanNode> right;
};

using Operator = std::variant<LabelScan, IndexSeek, IdSeek, LabelCount, Filter, AlgorithmCall, Aggregate, Distinct,
                              Sort, TopK, Limit, Project, Expand, HashJoin, PathPipeline>;

// One line of EXPLAIN is one operator as it runs, and one line of PROFILE:
// a node that is not drawn (a node pattern's on-read filter and
// projection, a fused node) runs inside the nearest drawn node below it, in
// the same pass, and is measured as part of it (line_of). A line shows the
// estimates of its topmost node: what the operator as a whole produces.
struct PlanNode {
  Operator op;
  std::unique_ptr<PlanNode> input;
  uint64_t rows = 0;  // estimated rows out
  double cost = 0;    // estimated cost of this node and everything below it
  // The planner chose the variant of the node below that does this one's
  // work in its own pass (a label scan that folds the aggregate, or keeps
  // the top-k as it reads): drawn on that node's line, named after it.
  bool fused = false;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&op);
  }
  // The operator's name as EXPLAIN shows it ("LABEL SCAN", "TOP-K", ...).
  std::string_view name() const;
  // Drawn on a line of its own (not folded into its source's line).
  bool drawn() const;
  // A source: no input of its own.
  bool is_source() const;
};

// The drawn node whose line `node` is part of: itself when drawn, else the
// nearest drawn node below it.
const PlanNode& line_of(const PlanNode& node);

// A plan node over `input` (taken by reference, so that a call may read the
// input's estimates in its other arguments).
std::unique_ptr<PlanNode> make_plan_node(Operator op, std::unique_ptr<PlanNode>&& input, uint64_t rows, double cost);

// Node patterns folded into the pattern that binds their variable.
//
//   FIND DISTINCT b.name FROM (a:Package {section: 'libs'})-[:DEPENDS]->(b), (b:Package {priority: 'required'})
//
//   EXPAND: (a:Package)-[:DEPENDS]->(b:Package) (forward, b tested as (b:Package {priority}))
//   │ INDEX SEEK: Package_section
//
// A pattern of one node (v:L {map}) after the first is folded when exactly
// one other pattern of FROM names v, an earlier one, at one node element
// and nowhere else, and that element's label and map agree with L and map
// (no other label, no property with another value). The element then
// carries L and the map as well: the earlier pattern tests them where it
// produces v, or seeds there when that ranks best (pattern_seed.h). The
// step adds v's node to each running binding instead of joining: every
// running binding has one partner at most, its own v, so the rows and
// their order are the join's.
struct FoldedPatterns {
  std::vector<ast::Pattern> patterns;       // FROM's, the folded label and maps merged
  std::vector<std::optional<size_t>> into;  // per pattern: the earlier one it is folded into
  bool any() const;
};

// What a statement reads of one element of a pattern, decided as its plan
// is made (the executor's planning step fills it from the statement's
// clauses, query/executor/paths/record_needs.h) and read as the pattern
// runs.
struct ElementReads {
  // No clause and no other element names it: a node is looked at for its
  // id alone, a relationship not at all.
  bool unreferenced = false;
  // A node element's records keep just these properties; none: every one
  // (and always none past a quantified hop, whose nodes it reads whole).
  std::optional<std::vector<std::string>> properties;
};
using PatternReads = std::vector<ElementReads>;

// WHERE split once, as the plan is made (planner::split_where): its AND
// conjuncts without algorithm calls, tested as each match is read, and
// those with them, tested with every current node's scores (the ALGORITHM
// CALL line). Both together mean what WHERE means; both null without WHERE.
struct WhereParts {
  std::shared_ptr<const ast::Expr> plain;
  std::shared_ptr<const ast::Expr> algorithms;
};
// WHERE's parts: the AND conjuncts without algorithm calls, and those with
// them, each part its conjuncts ANDed from the left; without an algorithm
// call, `where` whole as the plain part.
WhereParts split_where(const ast::Expr* where);

// What one operator did while the plan ran.
struct OperatorProfile {
  std::string_view name;
  uint64_t rows = 0;
  double ms = 0;
};

// Plans share nothing; an executor may keep raw pointers to a plan's nodes
// while it runs.
struct Plan {
  std::unique_ptr<PlanNode> root;
  // The statement's WHERE as its roads test it.
  WhereParts where;
  // The single-hop road counts a grouping's bindings per far node, the far
  // end bound by id alone (planner::groups_by_far_end); its reads are then
  // those of the statement's match alone.
  bool groups_by_far_end = false;
  // A FIND over one node pattern whose rows stay one per node while its
  // projections read algorithm results (planner::projects_algorithms).
  bool algorithm_rows = false;
  // A FIND over several patterns: the patterns its join steps and seeds
  // were planned over (join_plan.h), which the executor runs; the seeds
  // borrow from them.
  std::shared_ptr<const FoldedPatterns> folded;
  // Per pattern of FROM (folded ones included, null), where it is seeded:
  // the seed its top expand carries, a join's later patterns ranked
  // against the estimated rows of the ones before. The executor runs these
  // and plans nothing itself. Empty for a FIND over one node pattern.
  std::vector<std::shared_ptr<const PatternSeedPlan>> seeds;
  // `seeds` filled from the expands of the tree.
  void collect_seeds();
  // The seed of FROM's pattern number `pattern`; null when none was planned.
  const PatternSeedPlan* seed_of(size_t pattern) const {
    return pattern < seeds.size() ? seeds[pattern].get() : nullptr;
  }
  // Per pattern as `seeds`: what the statement reads of its elements, one
  // entry per element; empty where no plannable seed was made.
  std::vector<PatternReads> reads;
  // The reads of FROM's pattern number `pattern`; null when none were decided.
  const PatternReads* reads_of(size_t pattern) const {
    return pattern < reads.size() && !reads[pattern].empty() ? &reads[pattern] : nullptr;
  }
  // The source at the bottom of the chain.
  const PlanNode& source() const;
  // The topmost operator of kind T on the chain from the root down its
  // inputs (not into a join's right side); null when none.
  template <class T>
  const PlanNode* find() const {
    for (const PlanNode* n = root.get(); n; n = n->input.get())
      if (n->as<T>()) return n;
    return nullptr;
  }
};

// Every node of the tree under `root`, parents first, a join's input side
// before its right side.
void visit_plan(const PlanNode& root, const std::function<void(const PlanNode&)>& visit);

// The top (forward) expand of FROM's pattern number `pattern`; null when
// the plan has none (a node pattern).
const PlanNode* expand_of(const PlanNode& root, size_t pattern);

}  // namespace zudizid::query::planner
