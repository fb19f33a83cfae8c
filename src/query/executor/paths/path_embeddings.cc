/*
 * Evaluates the embedding functions of a matched path: it checks the call's arguments, reads
 * vectors through PathEnv, and combines or compares them. eval_path_embedding_function picks the
 * operation. The operations that compare build the path vector first and fetch references second,
 * so a malformed path or a failed embedding read is reported before any reference error. Vectors
 * read from PathEnv are borrowed from its cache, while computed vectors are returned by value.
 */
#include "query/executor/paths/path_embeddings.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "common/utf8.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;
using Kind = PropertyValue::Kind;

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

// The pointer borrows the text inside the expression, so it is good only while that expression
// lives. Null covers both an argument that is no literal and a literal of another kind.
const std::string* string_literal(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  return lit != nullptr && lit->value.kind() == Kind::String ? &lit->value.as_string() : nullptr;
}

// The string literals of `args`, or the message of the first check that
// fails: `count` for a wrong number of arguments, then `per_arg[i]`.
DbResult<std::vector<std::string>> literal_args(std::span<const Expr> args, size_t expected, std::string count,
                                                std::initializer_list<std::string_view> per_arg) {
  // The count is checked first so that args[i] exists for each message below; `per_arg` must not
  // hold more entries than `expected`.
  if (args.size() != expected) return std::unexpected(exec_error(std::move(count)));
  std::vector<std::string> out;
  size_t i = 0;
  for (std::string_view message : per_arg) {
    const std::string* s = string_literal(args[i++]);
    if (s == nullptr) return std::unexpected(exec_error(std::string(message)));
    out.push_back(*s);
  }
  return out;
}

// The two model names of the (nm, em) functions named in `tag`.
DbResult<std::vector<std::string>> model_args(std::span<const Expr> args, std::string_view fn, std::string_view tag) {
  // The formatted messages are temporaries that literal_args sees only as string views. They live
  // until the end of this full expression, which is long enough because literal_args copies the
  // one it reports.
  return literal_args(
      args, 2, fmt::format("{}(node_model, edge_model) requires exactly 2 string literal model names in {}", fn, tag),
      {fmt::format("{}(node_model, edge_model) requires a string literal node model as first argument in {}", fn, tag),
       fmt::format("{}(node_model, edge_model) requires a string literal edge model as second argument in {}", fn,
                   tag)});
}

// The three sums a cosine needs, gathered in one pass. The norms are squared; the code that
// divides by them takes the roots.
struct Sums {
  float dot = -0.0f;
  float norm_a = -0.0f;
  float norm_b = -0.0f;
};

// The loop is bounded by `a` alone, so `b` must have at least as many elements; callers establish
// equal lengths first.
Sums sums(std::span<const float> a, std::span<const float> b) {
  Sums s;
  for (size_t i = 0; i < a.size(); ++i) {
    s.dot += a[i] * b[i];
    s.norm_a += a[i] * a[i];
    s.norm_b += b[i] * b[i];
  }
  return s;
}

// The root is left out because the callers only compare the result with zero. An empty vector
// gives -0.0f, which equals 0.0f and so counts as zero norm, and tiny components such as 1e-30f
// also square to zero in a float.
float squared_norm(std::span<const float> v) {
  float n = -0.0f;
  for (float x : v) n += x * x;
  return n;
}

// Component-wise mean; every vector has the first one's length.
std::vector<float> mean(const std::vector<const std::vector<float>*>& vectors) {
  // Needs at least one vector, since front() sets the length and the count is the divisor. For (1,
  // 2) and (3, 4) the sums are (4, 6) and the mean is (2, 3).
  std::vector<float> m(vectors.front()->size(), 0.0f);
  for (const auto* v : vectors) {
    for (size_t i = 0; i < m.size(); ++i) m[i] += (*v)[i];
  }
  const auto count = static_cast<float>(vectors.size());
  for (float& x : m) x /= count;
  return m;
}

// The mean of the vectors `read` gives for `items` (read in order; the first
// failed read is the outcome), all of the first one's length.
template <class Item, class Read>
DbResult<std::vector<float>> mean_embedding(const std::vector<Item>& items, std::string_view what,
                                            std::string_view model, Read&& read) {
  // These point into PathEnv's maps, whose entries stay in place when later reads insert more, so
  // earlier pointers hold through the loop.
  std::vector<const std::vector<float>*> vectors;
  vectors.reserve(items.size());
  for (const Item& item : items) {
    auto v = read(item);
    if (!v) return std::unexpected(std::move(v.error()));
    vectors.push_back(*v);
  }
  // Lengths are compared only after every read has succeeded, so a failed read of the last item is
  // reported ahead of a mismatch between the first two. The check must come before mean, which
  // indexes each vector by the first one's length.
  for (const auto* v : vectors) {
    if (v->size() != vectors.front()->size()) {
      return std::unexpected(exec_error(
          fmt::format("PathEmbedding E-7: inconsistent {} embedding dimensions for model '{}'", what, model)));
    }
  }
  return mean(vectors);
}

PropertyValue float_list(const std::vector<float>& v) {
  PropertyList list;
  list.reserve(v.size());
  // Widening keeps the float's exact value, so a stored 0.1f shows up as about 0.10000000149 and
  // not as 0.1.
  for (float x : v) list.push_back(PropertyValue::float64(x));
  return PropertyValue::list(std::move(list));
}

DbResult<bool> has_embeddings(PathEnv& env, const PathBinding& path, const std::string& nm, const std::string& em) {
  // A path without edges answers false here, whereas path_embedding_vector refuses it with an
  // error.
  if (path.nodes.empty() || path.edges.empty()) return false;
  for (const Node& n : path.nodes) {
    auto has = env.has_node_embedding(n.id, nm);
    // Hands back either the error or the false, so the first node lacking a vector ends the search
    // and no edge is looked up.
    if (!has || !*has) return has;
  }
  for (const Edge& e : path.edges) {
    auto has = env.has_edge_embedding(e.id, em);
    if (!has || !*has) return has;
  }
  return true;
}

// Checks all four arguments, builds the path vector, then scores, sorts and cuts the references.
// The order matters: no embedding is read for a call with bad arguments.
DbResult<PropertyValue> knn_references(PathEnv& env, const PathBinding& path, std::span<const Expr> args) {
  if (args.size() != 4) {
    return std::unexpected(exec_error(fmt::format("path_knn_references requires exactly 4 arguments, got {}", args.size())));
  }
  const std::string* nm = string_literal(args[0]);
  if (nm == nullptr) return std::unexpected(exec_error("path_knn_references: node_model (arg 1) must be a string literal"));
  const std::string* em = string_literal(args[1]);
  if (em == nullptr) return std::unexpected(exec_error("path_knn_references: edge_model (arg 2) must be a string literal"));
  const auto* k = args[2].get_if<Expr::Literal>();
  if (k == nullptr || k->value.kind() != Kind::Int || k->value.as_int() < 1) {
    return std::unexpected(exec_error("path_knn_references: k (arg 3) must be a positive integer literal"));
  }
  const auto* min = args[3].get_if<Expr::Literal>();
  if (min == nullptr || (min->value.kind() != Kind::Int && min->value.kind() != Kind::Float)) {
    return std::unexpected(exec_error("path_knn_references: min_score (arg 4) must be a numeric literal (0.0..1.0)"));
  }
  // The threshold is narrowed because scores are floats. A score of 0.7f is slightly below the
  // double 0.7 and would fail against it, but it passes against 0.7f.
  const float min_score = min->value.kind() == Kind::Int ? static_cast<float>(min->value.as_int())
                                                         : static_cast<float>(min->value.as_float());
  auto vector = path_embedding_vector(env, path, *nm, *em);
  if (!vector) return std::unexpected(std::move(vector.error()));
  // score_path_references drops a reference whose cosine fails, so without this check a zero path
  // vector would give an empty list in place of an error.
  if (squared_norm(*vector) == 0.0f) {
    return std::unexpected(
        exec_error("path_knn_references: path vector has zero norm \u2014 cannot compute similarity (PathKNN E-9)"));
  }
  auto references = env.references(*nm, *em);
  if (!references) return std::unexpected(std::move(references.error()));
  auto scored = score_path_references(**references, *vector, min_score);
  // A stable sort leaves equal scores in reference order, which keeps the cut below repeatable.
  // With scores 0.9, 0.7, 0.9 and k = 2, the first and third references remain, in that order.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredReference& a, const ScoredReference& b) { return a.score > b.score; });
  // Only shrinks: when k exceeds the number of matches, all of them are returned. k was checked to
  // be at least 1, so the unsigned comparison keeps its value.
  if (scored.size() > static_cast<uint64_t>(k->value.as_int())) scored.resize(static_cast<size_t>(k->value.as_int()));
  return knn_references_to_values(scored);
}

DbResult<PropertyValue> anomaly_score(PathEnv& env, const PathBinding& path, std::span<const Expr> args) {
  auto models = literal_args(
      args, 2,
      fmt::format("path_anomaly_score requires exactly 2 arguments: path_anomaly_score(node_model, edge_model), got {}",
                  args.size()),
      {"path_anomaly_score: node_model (arg 1) must be a string literal",
       "path_anomaly_score: edge_model (arg 2) must be a string literal"});
  if (!models) return std::unexpected(std::move(models.error()));
  auto vector = path_embedding_vector(env, path, (*models)[0], (*models)[1]);
  if (!vector) return std::unexpected(std::move(vector.error()));
  if (squared_norm(*vector) == 0.0f) {
    return std::unexpected(exec_error(
        "path_anomaly_score: path vector has zero norm \u2014 cannot compute anomaly score (PathAnomaly E-10)"));
  }
  auto references = env.references((*models)[0], (*models)[1]);
  if (!references) return std::unexpected(std::move(references.error()));
  // References of another length are left out because mean and sums index all vectors by one
  // length. The pointers borrow from the list PathEnv keeps.
  std::vector<const std::vector<float>*> kept;
  for (const PathReferenceEmbedding& r : **references) {
    if (r.vector.size() == vector->size()) kept.push_back(&r.vector);
  }
  // With no reference to compare against, the path gets the highest score, not an error.
  if (kept.empty()) return PropertyValue::float64(1.0);
  const std::vector<float> centroid = mean(kept);
  const Sums s = sums(*vector, centroid);
  // References can cancel out, as (1, 0) and (-1, 0) do. Their centroid has no direction, and this
  // return avoids dividing by zero.
  if (s.norm_b == 0.0f) return PropertyValue::float64(1.0);
  const float cos = s.dot / (std::sqrt(s.norm_a) * std::sqrt(s.norm_b));
  const float score = 1.0f - cos;
  // A cosine of -1 would give 2 and is cut to 1, and rounding that lifts the cosine just above 1
  // is cut to 0. NaN is passed on as it is.
  return PropertyValue::float64(std::isnan(score) ? score : std::clamp(score, 0.0f, 1.0f));
}

DbResult<PropertyValue> embedding_similarity(PathEnv& env, const PathBinding& path, std::span<const Expr> args) {
  auto names = literal_args(
      args, 3,
      fmt::format("path_embedding_similarity requires exactly 3 arguments: path_embedding_similarity(ref_name, "
                  "node_model, edge_model), got {}",
                  args.size()),
      {"path_embedding_similarity: ref_name (arg 1) must be a string literal",
       "path_embedding_similarity: node_model (arg 2) must be a string literal",
       "path_embedding_similarity: edge_model (arg 3) must be a string literal"});
  if (!names) return std::unexpected(std::move(names.error()));
  // The three names are references to the strings inside `names`, which must therefore stay alive
  // and unmoved until the function returns.
  const auto& [ref, nm, em] = std::tie((*names)[0], (*names)[1], (*names)[2]);
  auto vector = path_embedding_vector(env, path, nm, em);
  if (!vector) return std::unexpected(std::move(vector.error()));
  auto reference = env.reference(ref, nm, em);
  if (!reference) return std::unexpected(std::move(reference.error()));
  const std::vector<float>& rv = (*reference)->vector;
  // path_similarity_cosine relies on equal lengths and does not test them, so the mismatch has to
  // be caught here.
  if (rv.size() != vector->size()) {
    return std::unexpected(exec_error(fmt::format(
        "path_embedding_similarity: dimension mismatch \u2014 path vector has {} dimensions, reference '{}' has {} "
        "dimensions",
        vector->size(), ref, rv.size())));
  }
  auto cos = path_similarity_cosine(*vector, rv);
  if (!cos) return std::unexpected(std::move(cos.error()));
  return PropertyValue::float64(*cos);
}

}  // namespace

// `over_pattern` chooses the tag used in messages and, for Embedding, which vector is built. The
// presence test reads the same nodes and edges either way, and the three comparing operations work
// on the path vector whatever the flag says.
DbResult<PropertyValue> eval_path_embedding_function(PathEnv& env, const PathBinding& path,
                                                     const functions::FunctionDef& function,
                                                     std::span<const Expr> args) {
  using functions::PathEmbeddingOp;
  const std::string fn(function.name);
  const bool pattern = function.over_pattern;
  const std::string_view tag = pattern ? "PatternEmbedding E-3" : "PathEmbedding E-7";
  switch (function.embedding) {
    case PathEmbeddingOp::Embedding: {
      auto models = model_args(args, fn, tag);
      if (!models) return std::unexpected(std::move(models.error()));
      auto vector = pattern ? pattern_embedding_vector(env, path, (*models)[0], (*models)[1])
                            : path_embedding_vector(env, path, (*models)[0], (*models)[1]);
      if (!vector) return std::unexpected(std::move(vector.error()));
      return float_list(*vector);
    }
    case PathEmbeddingOp::HasEmbeddings: {
      // Must come before model_args, which would answer a single argument with its general message
      // about the count.
      if (args.size() == 1) {
        return std::unexpected(exec_error(
            fmt::format("{}(\"model\") was replaced in {}; use {}(node_model, edge_model)", fn, tag, fn)));
      }
      auto models = model_args(args, fn, tag);
      if (!models) return std::unexpected(std::move(models.error()));
      auto has = has_embeddings(env, path, (*models)[0], (*models)[1]);
      if (!has) return std::unexpected(std::move(has.error()));
      return PropertyValue::boolean(*has);
    }
    case PathEmbeddingOp::Similarity: return embedding_similarity(env, path, args);
    case PathEmbeddingOp::KnnReferences: return knn_references(env, path, args);
    case PathEmbeddingOp::AnomalyScore: return anomaly_score(env, path, args);
    // Both values leave the switch and end in the refusal below, without their arguments being
    // looked at.
    case PathEmbeddingOp::Retired:
    case PathEmbeddingOp::None: break;
  }
  return std::unexpected(
      exec_error("pattern_embedding_similarity(...) is no longer the official PatternEmbedding surface in E-3; use "
                 "pattern_embedding(node_model, edge_model)"));
}

// Puts the mean of the node vectors in front of the mean of the edge vectors. Nodes (1, 2) and (3,
// 4) with one edge (5) give (2, 3, 5). Node and edge models may differ in dimension, because each
// mean is taken separately.
DbResult<std::vector<float>> path_embedding_vector(PathEnv& env, const PathBinding& path, std::string_view node_model,
                                                   std::string_view edge_model) {
  if (path.nodes.empty() || path.edges.empty()) {
    return std::unexpected(
        exec_error("PathEmbedding requires a materialized linear path with at least one relationship in E-7"));
  }
  if (path.nodes.size() != path.edges.size() + 1) {
    return std::unexpected(exec_error(fmt::format("PathEmbedding E-7 expects nodes = edges + 1, got {} nodes and {} edges",
                                                  path.nodes.size(), path.edges.size())));
  }
  auto out = mean_embedding(path.nodes, "node", node_model,
                            [&](const Node& n) { return env.node_embedding(n.id, node_model); });
  if (!out) return out;
  auto edge_mean = mean_embedding(path.edges, "edge", edge_model,
                                  [&](const Edge& e) { return env.edge_embedding(e.id, edge_model); });
  if (!edge_mean) return edge_mean;
  out->insert(out->end(), edge_mean->begin(), edge_mean->end());
  return out;
}

// Keeps every vector and its place in the path, so the length grows with the path: three nodes of
// 2 floats and two edges of 1 float give 3 * 2 + 2 * 1 = 8 floats. Reads alternate between nodes
// and edges, so the first problem along the path is the one reported.
DbResult<std::vector<float>> pattern_embedding_vector(PathEnv& env, const PathBinding& path,
                                                      std::string_view node_model, std::string_view edge_model) {
  if (path.nodes.empty() || path.edges.empty()) {
    return std::unexpected(
        exec_error("PatternEmbedding requires a materialized linear path with at least one relationship in E-3"));
  }
  if (path.nodes.size() != path.edges.size() + 1) {
    return std::unexpected(exec_error(fmt::format(
        "PatternEmbedding E-3 expects nodes = edges + 1, got {} nodes and {} edges", path.nodes.size(), path.edges.size())));
  }
  std::vector<float> out;
  size_t node_dim = 0;
  size_t edge_dim = 0;
  for (size_t i = 0; i < path.nodes.size(); ++i) {
    auto nv = env.node_embedding(path.nodes[i].id, node_model);
    if (!nv) return std::unexpected(std::move(nv.error()));
    // The first node fixes the dimension for the rest, so its own comparison below cannot fail;
    // the first edge does the same for edges.
    if (i == 0) node_dim = (*nv)->size();
    if ((*nv)->size() != node_dim) {
      return std::unexpected(
          exec_error(fmt::format("PatternEmbedding E-3: inconsistent node embedding dimensions for model '{}': expected "
                                 "{}, got {}",
                                 node_model, node_dim, (*nv)->size())));
    }
    out.insert(out.end(), (*nv)->begin(), (*nv)->end());
    // The last node has no edge after it. Leaving here keeps path.edges[i] in range.
    if (i == path.edges.size()) break;
    auto ev = env.edge_embedding(path.edges[i].id, edge_model);
    if (!ev) return std::unexpected(std::move(ev.error()));
    if (i == 0) edge_dim = (*ev)->size();
    if ((*ev)->size() != edge_dim) {
      return std::unexpected(
          exec_error(fmt::format("PatternEmbedding E-3: inconsistent edge embedding dimensions for model '{}': expected "
                                 "{}, got {}",
                                 edge_model, edge_dim, (*ev)->size())));
    }
    out.insert(out.end(), (*ev)->begin(), (*ev)->end());
  }
  return out;
}

// For (3, 4) and (4, 3) the dot product is 24 and both squared norms are 25, giving 24 / (5 * 5) =
// 0.96. Empty and zero-norm inputs are errors because the division would have no meaning.
DbResult<float> path_similarity_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty()) return std::unexpected(exec_error("PathSimilarity E-8 cannot compare empty vectors"));
  const Sums s = sums(a, b);
  if (s.norm_a == 0.0f || s.norm_b == 0.0f) {
    return std::unexpected(exec_error("PathSimilarity E-8 cannot compare zero-norm vectors"));
  }
  // Each root is taken before multiplying, since two squared norms of 1e20 would overflow a float
  // if multiplied first.
  return s.dot / (std::sqrt(s.norm_a) * std::sqrt(s.norm_b));
}

std::vector<ScoredReference> score_path_references(std::span<const PathReferenceEmbedding> references,
                                                   std::span<const float> path_vector, float min_score) {
  std::vector<ScoredReference> kept;
  for (const PathReferenceEmbedding& r : references) {
    if (r.vector.size() != path_vector.size()) continue;
    auto score = path_similarity_cosine(path_vector, r.vector);
    // A NaN score fails this comparison and is dropped, so the later sort by score never meets a
    // value that has no order.
    if (score && *score >= min_score) kept.push_back({r.name, *score});
  }
  return kept;
}

// Keeps the order it is given; sorting and cutting to k are the caller's work.
PropertyValue knn_references_to_values(std::span<const ScoredReference> scored) {
  PropertyList list;
  list.reserve(scored.size());
  for (const ScoredReference& s : scored) {
    list.push_back(PropertyValue::object(
        {{"name", PropertyValue::string(s.name)}, {"score", PropertyValue::float64(s.score)}}));
  }
  return PropertyValue::list(std::move(list));
}

}  // namespace zudizid::query::zql::executor
