// Every function ZQL knows, registered once: its name, how many arguments
// it takes, how its name is matched, what kind of function it is (which
// decides how the binder binds it and how a road evaluates it) and, for a
// graph algorithm, which precomputed result it reads. Validation, the
// binder, WHERE analysis, the algorithm result cache and the planner all
// read this table; no other list of function names exists.
//
//   const FunctionDef* f = find_function("PageRank");   // any case: found
//   if (f && f->kind == FunctionKind::Algorithm) ... algorithm_of(*f) ...
//   find_function("SUM") == nullptr;                    // aggregates: exact case
//
// Adding a scalar function: one row in kFunctions (function_registry.cc)
// with a new FunctionId, its evaluation in the road scope that reads its
// kind (a NodeScalar in where/scopes.cc), and its test. The binder then
// accepts it in every clause with its arity checked.
//
// Kinds:
//   Aggregate     count sum avg min max: fold a group of rows.
//   Algorithm     pagerank degree clustering betweenness community
//                 community_fast leiden: the node's score in the query's
//                 precomputed results (AlgorithmCache slot `algorithm`);
//                 shortestPath: the distance between its two ids, computed
//                 once per query.
//   GroupFunction knn_nodes embedding_similarity: one value over a group.
//   NodeScalar    has_embedding instanceof subclassof all: a value over one
//                 node, read through the road's scope.
//   VectorSearch  similar_to hybrid: true for the nodes a search found, the
//                 search run once per query.
//   PathReducer   path_sum path_min path_max path_avg: a fold over a path.
//   PathEval      path_eval: the path machine over its text.
//   PathFilter    path_{start,end,any,all}_{instanceof,subclassof}.
//   PathEmbedding path_/pattern_ embedding functions.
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

struct FunctionDef {
  FunctionId id;
  std::string_view name;  // canonical spelling
  std::size_t min_args;
  std::size_t max_args;
  CaseRule case_rule;
  FunctionKind kind;
  bool checks_own_arguments;
  std::optional<Algorithm> algorithm;   // the slot it reads (Algorithm kind only)
  std::string_view not_precomputed;     // the error when that slot is absent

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

// Whether `call` calls `id`, its name read in any ASCII case (as the rules
// that pick out count(v) and all(v) in a projection always read it).
bool called(const ast::Expr::FunctionCall& call, FunctionId id);

// Kind tests by name, each under the rule its callers always used:
// `any_case_is` ignores the case rule, `is` honours it.
bool any_case_is(std::string_view written, FunctionKind kind);
bool is(std::string_view written, FunctionKind kind);

// Tests of the call at the top of `e` (false when `e` is no call):
// an algorithm function (bound, or any case);
bool is_algorithm_call(const ast::Expr& e);
// an aggregate spelled in any case (the rules that tell SUM in WHERE from
// an unknown name, and the roads' choice of aggregation, read it so);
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
