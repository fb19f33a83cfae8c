// Every function ZQL knows, registered once: its name, how many arguments
// it takes, how its name is matched, what kind of function it is (which
// decides how the binder binds it and which road code evaluates it) and
// what it computes within its kind (its fold, the class test it makes, the
// nodes of a path it tests, the algorithm slot it reads, ...). The binder
// resolves every call once and stores the entry in the call
// (FunctionCall::bound); every road reads what it evaluates from that
// entry, never from the name's text nor from its FunctionId.
//
//   const FunctionDef* f = find_function("PageRank");   // any case: found
//   if (f && f->kind == FunctionKind::Algorithm) ... *f->algorithm ...
//   find_function("SUM") == nullptr;                    // aggregates: exact case
//   ... function_of(call)->fold ...                      // after binding
//
// Adding a function: one row in kFunctions (function_registry.cc) with a
// new FunctionId, its kind and what it computes; a function whose
// computation no existing property describes adds that property here and
// its evaluation in the road code reading it (a node scalar in
// where/scopes.cc). The binder then accepts it in every clause with its
// arity checked.
//
// Kinds and what each entry of a kind declares:
//   Aggregate     count sum avg min max: fold a group of rows (`fold`).
//   Algorithm     pagerank degree clustering betweenness community
//                 community_fast leiden: the node's score in the query's
//                 precomputed results (AlgorithmCache slot `algorithm`);
//                 shortestPath (`pair_distance`): the distance between its
//                 two ids, computed once per query.
//   GroupFunction knn_nodes embedding_similarity: one value over a group
//                 (`group`).
//   NodeScalar    has_embedding (`reads_embedding`), instanceof subclassof
//                 (`class_test`), all (`all_properties`): a value over one
//                 node, read through the road's scope.
//   VectorSearch  similar_to hybrid: true for the nodes a search found, the
//                 search run once per query (`search`).
//   PathReducer   path_sum path_min path_max path_avg: a fold over a path
//                 (`fold`).
//   PathEval      path_eval: the path machine over its text.
//   PathFilter    path_{start,end,any,all}_{instanceof,subclassof}: the
//                 class test (`class_test`) of the path's nodes (`path_nodes`).
//   PathEmbedding path_/pattern_ embedding functions (`embedding`, and
//                 `over_pattern` for the pattern_ ones).
//
// Arity: a call with fewer than `min_args` or more than `max_args`
// arguments is refused by the binder ("Wrong number of arguments in ..."),
// unless `checks_own_arguments`: then the function's road reports count
// and kinds in its own words, and its arguments are names, literals or
// texts the binder does not resolve as references.
//
// Letter case: the aggregates and knn_nodes and embedding_similarity match
// only as written here (SUM is no function); every other name matches in
// any ASCII case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "query/parser/ast_expr.h"

namespace zudizid::query::functions {

namespace ast = zql::ast;

enum class FunctionId : std::uint16_t {
  Count, Sum, Avg, Min, Max,
  PageRank, Degree, Clustering, Betweenness, Community, CommunityFast, Leiden, ShortestPath,
  KnnNodes, EmbeddingSimilarity,
  HasEmbedding, InstanceOf, SubclassOf, All,
  SimilarTo, Hybrid,
  PathSum, PathMin, PathMax, PathAvg,
  PathEval,
  PathStartInstanceOf, PathEndInstanceOf, PathAnyInstanceOf, PathAllInstanceOf,
  PathStartSubclassOf, PathEndSubclassOf, PathAnySubclassOf, PathAllSubclassOf,
  PathEmbedding, PatternEmbedding, PathHasEmbeddings, PatternHasEmbeddings, PathAnomalyScore,
  PathEmbeddingSimilarity, PathKnnReferences, PatternEmbeddingSimilarity,
};

enum class FunctionKind : std::uint8_t {
  Aggregate, Algorithm, GroupFunction, NodeScalar, VectorSearch, PathReducer, PathEval, PathFilter, PathEmbedding
};

enum class CaseRule : std::uint8_t { Exact, AnyAsciiCase };

// The precomputed result an algorithm function reads: its slot in the
// query's AlgorithmCache, in this order.
enum class Algorithm : std::uint8_t { PageRank, Degree, Clustering, Betweenness, Community, CommunityFast, Leiden };
inline constexpr std::size_t kAlgorithmCount = 7;

inline constexpr std::size_t kAnyCount = static_cast<std::size_t>(-1);

// What a fold computes: an aggregate over the rows of a group, a reducer
// over the edges of a path. Each road folds by its own rules.
enum class Fold : std::uint8_t { None, Count, Sum, Avg, Min, Max };

// The class relation a node test holds: an individual that is an instance
// of the named class, or a class that is a subclass of it.
enum class ClassTest : std::uint8_t { None, InstanceOf, SubclassOf };

// The nodes of a path a semantic filter tests.
enum class PathNodes : std::uint8_t { None, Start, End, Any, All };

// The search a vector search function runs.
enum class Search : std::uint8_t { None, Similar, Hybrid };

// The value a group function computes over its group.
enum class GroupValue : std::uint8_t { None, KnnNodes, EmbeddingSimilarity };

// What a path embedding function computes; Retired only points at its
// replacement.
enum class PathEmbeddingOp : std::uint8_t { None, Embedding, HasEmbeddings, AnomalyScore, Similarity, KnnReferences, Retired };

struct FunctionDef {
  FunctionId id;
  std::string_view name;  // canonical spelling
  std::size_t min_args;
  std::size_t max_args;
  CaseRule case_rule;
  FunctionKind kind;
  bool checks_own_arguments = false;
  std::optional<Algorithm> algorithm;   // the slot it reads (Algorithm kind only)
  std::string_view not_precomputed;     // the error when that slot is absent

  // What it computes, within its kind (see the kinds above); the defaults
  // say "not this".
  Fold fold = Fold::None;
  ClassTest class_test = ClassTest::None;
  PathNodes path_nodes = PathNodes::None;
  Search search = Search::None;
  GroupValue group = GroupValue::None;
  PathEmbeddingOp embedding = PathEmbeddingOp::None;
  bool over_pattern = false;     // a pattern_ embedding function
  bool pair_distance = false;    // shortestPath
  bool reads_embedding = false;  // has_embedding
  bool all_properties = false;   // all(v)

  // A node scalar whose value is a test of one node (no value without a
  // node); all(v) stands for the node's properties instead.
  bool tests_node() const { return kind == FunctionKind::NodeScalar && !all_properties; }

  // A projection of it makes a node FIND aggregate (one row per group).
  bool aggregates_rows() const {
    return kind == FunctionKind::Aggregate || kind == FunctionKind::Algorithm || kind == FunctionKind::GroupFunction;
  }
};

// Every registered function, in FunctionId order.
std::span<const FunctionDef> all_functions();
const FunctionDef& function_def(FunctionId id);

// The function a name calls under its case rule; null for an unknown (or
// wrongly cased) name.
const FunctionDef* find_function(std::string_view written);
// The function a name spells in any ASCII case, whatever its case rule:
// for the rules that tell a misplaced aggregate (SUM in WHERE) from an
// unknown name.
const FunctionDef* find_function_any_case(std::string_view written);

// The function a name spells once lowered as common::ascii_lowered does (any
// ASCII case, the Kelvin sign read as k), whatever its case rule: the path
// machine's reading of a name.
const FunctionDef* find_function_lowered(std::string_view written);

// The function a call was bound to (binder/bind_query.h writes it into the
// call), else the one its name calls.
const FunctionDef* function_of(const ast::Expr::FunctionCall& call);
// function_of of the call at the top of `e`; null when `e` is no call.
const FunctionDef* call_function(const ast::Expr& e);

// Kind tests by name, each under the rule its callers always used:
// `any_case_is` ignores the case rule, `is` honours it. Bind time only.
bool any_case_is(std::string_view written, FunctionKind kind);
bool is(std::string_view written, FunctionKind kind);

// Tests of the call at the top of `e` (false when `e` is no call):
// an algorithm function (bound, or any case);
bool is_algorithm_call(const ast::Expr& e);
// an aggregate spelled in any case (the rules that tell SUM in WHERE from
// an unknown name read it so, before binding);
bool is_aggregate_call_any_case(const ast::Expr& e);
// a function whose projection makes a node FIND aggregate.
bool aggregates_rows(const ast::Expr& e);

// The algorithm slot a name reads, or none: the name lower-cased as
// common::ascii_lowered does (any ASCII case, and the Kelvin sign reads as k).
std::optional<Algorithm> algorithm_named(std::string_view written);
// The canonical (lower-case) name of a slot's function, e.g. "community_fast".
std::string_view algorithm_name(Algorithm a);
const FunctionDef& algorithm_def(Algorithm a);

// Records the binding of `call` to `f` (the binder's one write into a call).
void bind_call(const ast::Expr::FunctionCall& call, const FunctionDef& f);

}  // namespace zudizid::query::functions
