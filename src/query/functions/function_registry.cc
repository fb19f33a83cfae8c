/*
 * Keeps one compile-time table with a row per query function and answers lookups over it. Small
 * builders fill the fields that a kind of function needs, and three static assertions check the
 * finished rows, so a misplaced or incomplete row stops the build. Lookups by name scan the table
 * from the top, while lookups by id index straight into it. The results point at rows with static
 * storage, so they stay valid for the whole run. bind_call stores such a pointer in a call, and
 * function_of then prefers it to another name lookup.
 */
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

// Fills the fields that all kinds share and leaves the behaviour fields at their "not this"
// defaults. The other builders start from it and then set what their kind declares. path_eval is
// the one row built from it directly, since its kind declares nothing more.
constexpr FunctionDef plain(FunctionId id, std::string_view name, std::size_t lo, std::size_t hi, CaseRule c, K kind,
                            bool own = false) {
  return FunctionDef{.id = id, .name = name, .min_args = lo, .max_args = hi, .case_rule = c, .kind = kind,
                     .checks_own_arguments = own};
}

// Takes zero or one argument, so count() passes the arity range as well as count(x).
constexpr FunctionDef aggregate(FunctionId id, std::string_view name, Fold fold) {
  FunctionDef f = plain(id, name, 0, 1, kExact, K::Aggregate);
  f.fold = fold;
  return f;
}

// The name and message are views, not copies, so both must outlive the table; string literals do.
constexpr FunctionDef algorithm(FunctionId id, std::string_view name, Algorithm slot, std::string_view missing) {
  FunctionDef f = plain(id, name, 1, 1, kAny, K::Algorithm);
  f.algorithm = slot;
  f.not_precomputed = missing;
  return f;
}

// Belongs to the Algorithm kind but leaves `algorithm` empty, so code that reads the slot must
// test it first. pair_distance marks the difference.
constexpr FunctionDef shortest_path() {
  FunctionDef f = plain(FunctionId::ShortestPath, "shortestPath", 2, 2, kAny, K::Algorithm, kOwn);
  f.pair_distance = true;
  return f;
}

constexpr FunctionDef group(FunctionId id, std::string_view name, GroupValue value) {
  FunctionDef f = plain(id, name, 3, 3, kExact, K::GroupFunction, kOwn);
  f.group = value;
  return f;
}

constexpr FunctionDef class_test(FunctionId id, std::string_view name, ClassTest test) {
  FunctionDef f = plain(id, name, 2, 2, kAny, K::NodeScalar);
  f.class_test = test;
  return f;
}

constexpr FunctionDef has_embedding() {
  FunctionDef f = plain(FunctionId::HasEmbedding, "has_embedding", 2, 2, kAny, K::NodeScalar);
  f.reads_embedding = true;
  return f;
}

constexpr FunctionDef all_properties() {
  FunctionDef f = plain(FunctionId::All, "all", 1, 1, kAny, K::NodeScalar);
  f.all_properties = true;
  return f;
}

constexpr FunctionDef search(FunctionId id, std::string_view name, std::size_t lo, std::size_t hi, Search which) {
  FunctionDef f = plain(id, name, lo, hi, kAny, K::VectorSearch);
  f.search = which;
  return f;
}

// Shares the Fold values with the aggregates, except Count, which declares_its_behaviour refuses
// for a path reducer.
constexpr FunctionDef reducer(FunctionId id, std::string_view name, Fold fold) {
  FunctionDef f = plain(id, name, 1, 1, kAny, K::PathReducer, kOwn);
  f.fold = fold;
  return f;
}

// Needs both fields: which nodes are tested and which class relation they are tested for. Four
// node choices times two relations give the eight path_filter rows.
constexpr FunctionDef path_filter(FunctionId id, std::string_view name, PathNodes nodes, ClassTest test) {
  FunctionDef f = plain(id, name, 1, 1, kAny, K::PathFilter, kOwn);
  f.path_nodes = nodes;
  f.class_test = test;
  return f;
}

// The retired row passes 0 and kAnyCount, the largest size_t, so no argument count falls outside
// its range.
constexpr FunctionDef embedding(FunctionId id, std::string_view name, std::size_t lo, std::size_t hi,
                                PathEmbeddingOp op, bool over_pattern) {
  FunctionDef f = plain(id, name, lo, hi, kAny, K::PathEmbedding, kOwn);
  f.embedding = op;
  f.over_pattern = over_pattern;
  return f;
}

using F = FunctionId;
using E = PathEmbeddingOp;
using N = PathNodes;
using T = ClassTest;
constexpr bool kPath = false;
constexpr bool kPattern = true;

// In FunctionId order (checked below).
constexpr std::array kFunctions = {
    aggregate(F::Count, "count", Fold::Count),
    aggregate(F::Sum, "sum", Fold::Sum),
    aggregate(F::Avg, "avg", Fold::Avg),
    aggregate(F::Min, "min", Fold::Min),
    aggregate(F::Max, "max", Fold::Max),
    algorithm(F::PageRank, "pagerank", Algorithm::PageRank, "pagerank algorithm not precomputed"),
    algorithm(F::Degree, "degree", Algorithm::Degree, "degree algorithm not precomputed"),
    algorithm(F::Clustering, "clustering", Algorithm::Clustering, "clustering algorithm not precomputed"),
    algorithm(F::Betweenness, "betweenness", Algorithm::Betweenness, "betweenness algorithm not precomputed"),
    algorithm(F::Community, "community", Algorithm::Community, "community algorithm not precomputed"),
    algorithm(F::CommunityFast, "community_fast", Algorithm::CommunityFast, "community algorithm not precomputed"),
    algorithm(F::Leiden, "leiden", Algorithm::Leiden,
              "leiden algorithm not precomputed \u2014 aseg\u00farate de tener feature `algorithms`"),
    shortest_path(),
    group(F::KnnNodes, "knn_nodes", GroupValue::KnnNodes),
    group(F::EmbeddingSimilarity, "embedding_similarity", GroupValue::EmbeddingSimilarity),
    has_embedding(),
    class_test(F::InstanceOf, "instanceof", T::InstanceOf),
    class_test(F::SubclassOf, "subclassof", T::SubclassOf),
    all_properties(),
    search(F::SimilarTo, "similar_to", 2, 3, Search::Similar),
    search(F::Hybrid, "hybrid", 4, 4, Search::Hybrid),
    reducer(F::PathSum, "path_sum", Fold::Sum),
    reducer(F::PathMin, "path_min", Fold::Min),
    reducer(F::PathMax, "path_max", Fold::Max),
    reducer(F::PathAvg, "path_avg", Fold::Avg),
    plain(F::PathEval, "path_eval", 1, 1, kAny, K::PathEval, kOwn),
    path_filter(F::PathStartInstanceOf, "path_start_instanceof", N::Start, T::InstanceOf),
    path_filter(F::PathEndInstanceOf, "path_end_instanceof", N::End, T::InstanceOf),
    path_filter(F::PathAnyInstanceOf, "path_any_instanceof", N::Any, T::InstanceOf),
    path_filter(F::PathAllInstanceOf, "path_all_instanceof", N::All, T::InstanceOf),
    path_filter(F::PathStartSubclassOf, "path_start_subclassof", N::Start, T::SubclassOf),
    path_filter(F::PathEndSubclassOf, "path_end_subclassof", N::End, T::SubclassOf),
    path_filter(F::PathAnySubclassOf, "path_any_subclassof", N::Any, T::SubclassOf),
    path_filter(F::PathAllSubclassOf, "path_all_subclassof", N::All, T::SubclassOf),
    embedding(F::PathEmbedding, "path_embedding", 2, 2, E::Embedding, kPath),
    embedding(F::PatternEmbedding, "pattern_embedding", 2, 2, E::Embedding, kPattern),
    embedding(F::PathHasEmbeddings, "path_has_embeddings", 2, 2, E::HasEmbeddings, kPath),
    embedding(F::PatternHasEmbeddings, "pattern_has_embeddings", 2, 2, E::HasEmbeddings, kPattern),
    embedding(F::PathAnomalyScore, "path_anomaly_score", 2, 2, E::AnomalyScore, kPath),
    embedding(F::PathEmbeddingSimilarity, "path_embedding_similarity", 3, 3, E::Similarity, kPath),
    embedding(F::PathKnnReferences, "path_knn_references", 4, 4, E::KnnReferences, kPath),
    embedding(F::PatternEmbeddingSimilarity, "pattern_embedding_similarity", 0, kAnyCount, E::Retired, kPattern),
};

// function_def uses the id as an index, so row i must hold id i. With the sum and avg rows
// swapped, index 1 would hold id 2 and the build would stop. A new id goes into the enum and the
// table at the same position.
constexpr bool in_id_order() {
  for (std::size_t i = 0; i < kFunctions.size(); ++i)
    if (static_cast<std::size_t>(kFunctions[i].id) != i) return false;
  return true;
}
static_assert(in_id_order(), "kFunctions must list the functions in FunctionId order");

// Counts the slots while walking the rows: pagerank must have slot 0, degree slot 1, up to leiden
// with slot 6. Rows without a slot stop at the first operand of &&, so they don't advance the
// counter.
constexpr bool slots_in_order() {
  std::size_t next = 0;
  for (const FunctionDef& f : kFunctions)
    if (f.algorithm && static_cast<std::size_t>(*f.algorithm) != next++) return false;
  // Catches a slot missing at the end: without the leiden row, next would stop at 6 instead of 7.
  return next == kAlgorithmCount;
}
static_assert(slots_in_order(), "every algorithm slot is read by exactly one function, in slot order");

// Every function declares what it computes within its kind, so that no road
// needs to tell functions apart by anything else.
constexpr bool declares_its_behaviour(const FunctionDef& f) {
  // There is no default case, so a new kind without its own case falls through to false and fails
  // the assertion as soon as a row uses it.
  switch (f.kind) {
    case K::Aggregate: return f.fold != Fold::None;
    // On two bools, != means exactly one holds: either a slot or pair_distance, not both and not
    // neither.
    case K::Algorithm: return f.algorithm.has_value() != f.pair_distance;
    case K::GroupFunction: return f.group != GroupValue::None;
    // The three bools add up as integers, so the sum is 1 only when exactly one behaviour is set.
    case K::NodeScalar: return (f.class_test != ClassTest::None) + f.reads_embedding + f.all_properties == 1;
    case K::VectorSearch: return f.search != Search::None;
    case K::PathReducer: return f.fold != Fold::None && f.fold != Fold::Count;
    case K::PathEval: return true;
    case K::PathFilter: return f.path_nodes != PathNodes::None && f.class_test != ClassTest::None;
    case K::PathEmbedding: return f.embedding != PathEmbeddingOp::None;
  }
  return false;
}

constexpr bool all_declare_their_behaviour() {
  return std::all_of(kFunctions.begin(), kFunctions.end(), declares_its_behaviour);
}
static_assert(all_declare_their_behaviour(), "every function declares what it computes within its kind");

}  // namespace

std::span<const FunctionDef> all_functions() { return kFunctions; }

// There is no range check: the id must be one of the registered FunctionId values.
const FunctionDef& function_def(FunctionId id) { return kFunctions[static_cast<std::size_t>(id)]; }

// Each row is compared under its own case rule: "PAGERANK" finds pagerank, but "SUM" finds
// nothing. Callers must expect null.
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

// The cast to unsigned char matters where char is signed: bytes from 0x80 up would otherwise be
// negative and pass as ASCII.
const FunctionDef* find_function_lowered(std::string_view written) {
  // An ASCII name lowers letter by letter, as any-case matching reads it:
  // no copy.
  if (std::all_of(written.begin(), written.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return find_function_any_case(written);
  // The lowered copy lives just for this lookup; the result points into the table, not into the
  // copy. If lowering gives no value, the name matches no function.
  auto lowered = common::ascii_lowered(written);
  return lowered ? find_function_any_case(*lowered) : nullptr;
}

// Before binding, the name is matched under its case rule, so an unbound call to SUM gives null
// here.
const FunctionDef* function_of(const ast::Expr::FunctionCall& call) {
  if (call.bound) return call.bound;
  return find_function(call.name);
}

const FunctionDef* call_function(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  return call ? function_of(*call) : nullptr;
}

bool any_case_is(std::string_view written, FunctionKind kind) {
  const FunctionDef* f = find_function_any_case(written);
  return f && f->kind == kind;
}

// For "SUM" and the Aggregate kind this is false, while any_case_is is true.
bool is(std::string_view written, FunctionKind kind) {
  const FunctionDef* f = find_function(written);
  return f && f->kind == kind;
}

// Also true for shortestPath, which has no slot.
bool is_algorithm_call(const ast::Expr& e) {
  const FunctionDef* f = call_function(e);
  return f && f->kind == K::Algorithm;
}

bool is_aggregate_call_any_case(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  if (!call) return false;
  // A bound call's name was found as written, and no two names differ in
  // case only: the binding answers as its name would.
  if (call->bound) return call->bound->kind == K::Aggregate;
  return any_case_is(call->name, K::Aggregate);
}

bool aggregates_rows(const ast::Expr& e) {
  const FunctionDef* f = call_function(e);
  return f && f->aggregates_rows();
}

// Gives none both for an unknown name and for a function without a slot, such as sum or
// shortestPath.
std::optional<Algorithm> algorithm_named(std::string_view written) {
  const FunctionDef* f = find_function_lowered(written);
  return f ? f->algorithm : std::nullopt;
}

std::string_view algorithm_name(Algorithm a) { return algorithm_def(a).name; }

// An empty optional never equals a slot value, so rows without a slot are passed over.
const FunctionDef& algorithm_def(Algorithm a) {
  // slots_in_order: each slot has exactly one function.
  for (const FunctionDef& f : kFunctions)
    if (f.algorithm == a) return f;
  // Not reached for a named Algorithm value; it gives the function a return on every path.
  return kFunctions[0];
}

// Writes through a const reference, so binding works on a tree that is otherwise read-only. The
// call keeps a plain pointer and doesn't own the entry, so `f` must outlive it, as table rows do.
void bind_call(const ast::Expr::FunctionCall& call, const FunctionDef& f) {
  call.bound = &f;
}

}  // namespace zudizid::query::functions
