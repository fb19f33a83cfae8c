#include "query/functions/function_registry.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "common/utf8.h"

namespace zudizid::query::functions {

namespace {

using K = FunctionKind;
constexpr CaseRule kExact = CaseRule::Exact;
constexpr CaseRule kAny = CaseRule::AnyAsciiCase;
constexpr bool kOwn = true;  // checks its own arguments

constexpr FunctionDef plain(FunctionId id, std::string_view name, std::size_t lo, std::size_t hi, CaseRule c, K kind,
                            bool own = false) {
  return FunctionDef{id, name, lo, hi, c, kind, own, std::nullopt, {}};
}

constexpr FunctionDef algorithm(FunctionId id, std::string_view name, Algorithm slot, std::string_view missing) {
  return FunctionDef{id, name, 1, 1, kAny, K::Algorithm, false, slot, missing};
}

using F = FunctionId;

// In FunctionId order (checked below).
constexpr std::array kFunctions = {
    plain(F::Count, "count", 0, 1, kExact, K::Aggregate),
    plain(F::Sum, "sum", 0, 1, kExact, K::Aggregate),
    plain(F::Avg, "avg", 0, 1, kExact, K::Aggregate),
    plain(F::Min, "min", 0, 1, kExact, K::Aggregate),
    plain(F::Max, "max", 0, 1, kExact, K::Aggregate),
    algorithm(F::PageRank, "pagerank", Algorithm::PageRank, "pagerank algorithm not precomputed"),
    algorithm(F::Degree, "degree", Algorithm::Degree, "degree algorithm not precomputed"),
    algorithm(F::Clustering, "clustering", Algorithm::Clustering, "clustering algorithm not precomputed"),
    algorithm(F::Betweenness, "betweenness", Algorithm::Betweenness, "betweenness algorithm not precomputed"),
    algorithm(F::Community, "community", Algorithm::Community, "community algorithm not precomputed"),
    algorithm(F::CommunityFast, "community_fast", Algorithm::CommunityFast, "community algorithm not precomputed"),
    algorithm(F::Leiden, "leiden", Algorithm::Leiden,
              "leiden algorithm not precomputed \u2014 aseg\u00farate de tener feature `algorithms`"),
    plain(F::ShortestPath, "shortestPath", 2, 2, kAny, K::Algorithm, kOwn),
    plain(F::KnnNodes, "knn_nodes", 3, 3, kExact, K::GroupFunction, kOwn),
    plain(F::EmbeddingSimilarity, "embedding_similarity", 3, 3, kExact, K::GroupFunction, kOwn),
    plain(F::HasEmbedding, "has_embedding", 2, 2, kAny, K::NodeScalar),
    plain(F::InstanceOf, "instanceof", 2, 2, kAny, K::NodeScalar),
    plain(F::SubclassOf, "subclassof", 2, 2, kAny, K::NodeScalar),
    plain(F::All, "all", 1, 1, kAny, K::NodeScalar),
    plain(F::SimilarTo, "similar_to", 2, 3, kAny, K::VectorSearch),
    plain(F::Hybrid, "hybrid", 4, 4, kAny, K::VectorSearch),
    plain(F::PathSum, "path_sum", 1, 1, kAny, K::PathReducer, kOwn),
    plain(F::PathMin, "path_min", 1, 1, kAny, K::PathReducer, kOwn),
    plain(F::PathMax, "path_max", 1, 1, kAny, K::PathReducer, kOwn),
    plain(F::PathAvg, "path_avg", 1, 1, kAny, K::PathReducer, kOwn),
    plain(F::PathEval, "path_eval", 1, 1, kAny, K::PathEval, kOwn),
    plain(F::PathStartInstanceOf, "path_start_instanceof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathEndInstanceOf, "path_end_instanceof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathAnyInstanceOf, "path_any_instanceof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathAllInstanceOf, "path_all_instanceof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathStartSubclassOf, "path_start_subclassof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathEndSubclassOf, "path_end_subclassof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathAnySubclassOf, "path_any_subclassof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathAllSubclassOf, "path_all_subclassof", 1, 1, kAny, K::PathFilter, kOwn),
    plain(F::PathEmbedding, "path_embedding", 2, 2, kAny, K::PathEmbedding, kOwn),
    plain(F::PatternEmbedding, "pattern_embedding", 2, 2, kAny, K::PathEmbedding, kOwn),
    plain(F::PathHasEmbeddings, "path_has_embeddings", 2, 2, kAny, K::PathEmbedding, kOwn),
    plain(F::PatternHasEmbeddings, "pattern_has_embeddings", 2, 2, kAny, K::PathEmbedding, kOwn),
    plain(F::PathAnomalyScore, "path_anomaly_score", 2, 2, kAny, K::PathEmbedding, kOwn),
    plain(F::PathEmbeddingSimilarity, "path_embedding_similarity", 3, 3, kAny, K::PathEmbedding, kOwn),
    plain(F::PathKnnReferences, "path_knn_references", 4, 4, kAny, K::PathEmbedding, kOwn),
    plain(F::PatternEmbeddingSimilarity, "pattern_embedding_similarity", 0, kAnyCount, kAny, K::PathEmbedding, kOwn),
};

constexpr bool in_id_order() {
  for (std::size_t i = 0; i < kFunctions.size(); ++i)
    if (static_cast<std::size_t>(kFunctions[i].id) != i) return false;
  return true;
}
static_assert(in_id_order(), "kFunctions must list the functions in FunctionId order");

constexpr bool slots_in_order() {
  std::size_t next = 0;
  for (const FunctionDef& f : kFunctions)
    if (f.algorithm && static_cast<std::size_t>(*f.algorithm) != next++) return false;
  return next == kAlgorithmCount;
}
static_assert(slots_in_order(), "every algorithm slot is read by exactly one function, in slot order");

}  // namespace

std::span<const FunctionDef> all_functions() { return kFunctions; }

const FunctionDef& function_def(FunctionId id) { return kFunctions[static_cast<std::size_t>(id)]; }

const FunctionDef* find_function(std::string_view written) {
  for (const FunctionDef& f : kFunctions)
    if (f.case_rule == kAny ? common::ascii_iequals(written, f.name) : written == f.name) return &f;
  return nullptr;
}

const FunctionDef* find_function_any_case(std::string_view written) {
  for (const FunctionDef& f : kFunctions)
    if (common::ascii_iequals(written, f.name)) return &f;
  return nullptr;
}

const FunctionDef* find_function_lowered(std::string_view written) {
  // An ASCII name lowers letter by letter, as any-case matching reads it:
  // no copy.
  if (std::all_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return find_function_any_case(written);
  auto lowered = common::ascii_lowered(written);
  return lowered ? find_function_any_case(*lowered) : nullptr;
}

const FunctionDef* function_of(const ast::Expr::FunctionCall& call) {
  if (call.bound < kFunctions.size()) return &kFunctions[call.bound];
  return find_function(call.name);
}

const FunctionDef* call_function(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  return call ? function_of(*call) : nullptr;
}

bool called(const ast::Expr::FunctionCall& call, FunctionId id) {
  if (call.bound < kFunctions.size()) return call.bound == static_cast<std::size_t>(id);
  return common::ascii_iequals(call.name, function_def(id).name);
}

bool any_case_is(std::string_view written, FunctionKind kind) {
  const FunctionDef* f = find_function_any_case(written);
  return f && f->kind == kind;
}

bool is(std::string_view written, FunctionKind kind) {
  const FunctionDef* f = find_function(written);
  return f && f->kind == kind;
}

bool is_algorithm_call(const ast::Expr& e) {
  const FunctionDef* f = call_function(e);
  return f && f->kind == K::Algorithm;
}

bool is_aggregate_call_any_case(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  return call && any_case_is(call->name, K::Aggregate);
}

bool aggregates_rows(const ast::Expr& e) {
  const FunctionDef* f = call_function(e);
  return f && f->aggregates_rows();
}

std::optional<Algorithm> algorithm_named(std::string_view written) {
  const FunctionDef* f = find_function_lowered(written);
  return f ? f->algorithm : std::nullopt;
}

std::string_view algorithm_name(Algorithm a) { return algorithm_def(a).name; }

const FunctionDef& algorithm_def(Algorithm a) {
  // slots_in_order: each slot has exactly one function.
  for (const FunctionDef& f : kFunctions)
    if (f.algorithm == a) return f;
  return kFunctions[0];
}

void bind_call(const ast::Expr::FunctionCall& call, const FunctionDef& f) {
  call.bound = static_cast<std::uint16_t>(f.id);
}

}  // namespace zudizid::query::functions
