/*
 * Checks, stores and reads embedding vectors of nodes, edges and named path references. A store
 * rejects an unusable vector first, then, for nodes and edges, a missing target, and hands the
 * write as a callback to the graph's shared dimensions object together with the space, the model
 * and the vector's length. Its result has three outcomes: an error, a refusal text inside a
 * successful result, or an empty refusal once stored; the add functions fold the first two into
 * one error. Reads come in two layers: the functions over a Storage do the lookup, and those over
 * a Graph hold a ReadView while they forward to them.
 */
#include "graph/embeddings.h"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "common/utf8.h"
#include "common/visibility.h"
#include "graph/vector/index_cache.h"
#include "storage/embedding_records.h"
#include "storage/storage.h"

namespace zudizid::graph {

namespace {

// Turns a fault text into an error for the node and edge stores; path references go through
// check_path_reference_vector instead.
DbResult<void> check_vector(std::span<const float> vector) {
  if (auto fault = embedding_vector_fault(vector)) return std::unexpected(DbError::message(std::move(*fault)));
  return {};
}

}  // namespace

// Returns the first fault in component order, or nullopt for a usable vector. For example {0,
// 1e20} fails at component 1, since 1e40 exceeds the largest 32-bit float (about 3.4e38), while
// {1e-30} fails as zero norm because its square rounds to 0; {1e-30, 1} passes.
std::optional<std::string> embedding_vector_fault(std::span<const float> vector) {
  // Without this test an empty vector would skip the loop and be reported as having zero norm.
  if (vector.empty()) return std::string("embedding vector is empty");
  bool nonzero = false;
  for (size_t i = 0; i < vector.size(); ++i) {
    float x = vector[i];
    // Tested before the square, so that an infinite or NaN component is not reported as one that
    // is too large.
    if (!std::isfinite(x)) return fmt::format("embedding vector component {} is not finite", i);
    // Kept in a float on purpose: in a double, 1e20 squared would stay finite and the overflow
    // would go unnoticed.
    float square = x * x;
    if (!std::isfinite(square)) {
      return fmt::format("embedding vector component {} is too large (its square overflows 32-bit floats)", i);
    }
    // The distance kernels square in 32-bit floats: a component whose square
    // rounds to zero adds nothing to the norm.
    if (square != 0.0f) nonzero = true;
  }
  if (!nonzero) return std::string("embedding vector has zero norm (cosine distance is undefined for it)");
  return std::nullopt;
}

DbResult<LengthRefusal> store_node_embedding(const Graph& graph, const Uuid& node, std::vector<float> vector,
                                             std::string_view model) {
  // Checked before any storage read, so a bad vector is reported even when the node does not exist
  // either.
  if (auto r = check_vector(vector); !r) return std::unexpected(std::move(r.error()));
  const storage::Storage& st = *graph.state().storage;
  auto exists = st.node_exists(node);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(DbError::node_not_found(node.to_string()));
  // The vector is moved in here, so the length passed below has to come from e.vector; the
  // callback refers to e, which lives until store_checked returns.
  Embedding e{node, std::move(vector), std::string(model), 1};
  auto stored = graph.state().embedding_indexes->dimensions().store_checked(st, ModelDimensions::Space::Node, model,
                                                                     e.vector.size(),
                                                                     [&] { return st.put_node_embedding(e); });
  // The model's cached index no longer holds every vector of the model.
  if (stored && !*stored) graph.state().embedding_indexes->invalidate(model);
  return stored;
}

// The outer result carries a failure, the inner optional a refusal: `**stored` is the refusal's
// text. Callers that must tell the two apart use the store functions directly.
DbResult<void> refusal_as_error(DbResult<LengthRefusal> stored) {
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return std::unexpected(DbError::message(std::move(**stored)));
  return {};
}

DbResult<void> add_node_embedding(const Graph& graph, const Uuid& node, std::vector<float> vector,
                                  std::string_view model) {
  return refusal_as_error(store_node_embedding(graph, node, std::move(vector), model));
}

DbResult<void> add_edge_embedding(const Graph& graph, const Uuid& edge, std::vector<float> vector,
                                  std::string_view model) {
  return refusal_as_error(store_edge_embedding(graph, edge, std::move(vector), model));
}

DbResult<void> add_path_reference_embedding(const Graph& graph, std::string_view name, std::string_view node_model,
                                            std::string_view edge_model, std::vector<float> vector) {
  return refusal_as_error(store_path_reference_embedding(graph, name, node_model, edge_model, std::move(vector)));
}

// Asks only whether this length fits the model in the node space: it writes nothing, and looks at
// neither a node nor the vector's components.
DbResult<LengthRefusal> check_node_embedding_length(const Graph& graph, std::string_view model, size_t length) {
  const GraphState& state = graph.state();
  return state.embedding_indexes->dimensions().check(*state.storage, ModelDimensions::Space::Node, model, length);
}

DbResult<LengthRefusal> store_edge_embedding(const Graph& graph, const Uuid& edge, std::vector<float> vector,
                                             std::string_view model) {
  if (auto r = check_vector(vector); !r) return std::unexpected(std::move(r.error()));
  const storage::Storage& st = *graph.state().storage;
  // Absent, undecodable or unreadable: the edge cannot be vouched for.
  if (!st.get_edge(edge)) return std::unexpected(DbError::edge_not_found(edge.to_string()));
  EdgeEmbedding e{edge, std::move(vector), std::string(model), 1};
  return graph.state().embedding_indexes->dimensions().store_checked(st, ModelDimensions::Space::Edge, model,
                                                              e.vector.size(), [&] { return st.put_edge_embedding(e); });
}

// Unlike a node or edge store, this looks up no target: the reference is identified by its name
// and its two models.
DbResult<LengthRefusal> store_path_reference_embedding(const Graph& graph, std::string_view name,
                                                       std::string_view node_model, std::string_view edge_model,
                                                       std::vector<float> vector) {
  PathReferenceEmbedding e{std::string(name), std::string(node_model), std::string(edge_model), std::move(vector),
                           unix_seconds_now()};
  // Checks e.vector because the parameter has already been moved from.
  if (auto r = check_path_reference_vector(e.vector); !r) return std::unexpected(std::move(r.error()));
  // The NUL keeps pairs apart that would otherwise join to the same text: "ab" with "c" and "a"
  // with "bc". The reference's name is left out, so references of one model pair share one length
  // entry.
  const std::string pair = e.node_model + '\0' + e.edge_model;
  const storage::Storage& st = *graph.state().storage;
  return graph.state().embedding_indexes->dimensions().store_checked(
      st, ModelDimensions::Space::PathReference, pair, e.vector.size(),
      [&] { return st.put_path_reference_embedding(e); });
}

// Separates a failed lookup from an absent record, but both reach the caller as errors;
// has_node_embedding reports absence as false instead.
DbResult<Embedding> read_node_embedding(const storage::Storage& storage, const Uuid& node, std::string_view model) {
  auto v = storage::node_embedding(storage, node, model);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) {
    return std::unexpected(
        DbError::message(fmt::format("Embedding not found for node {} model {}", node.to_string(), model)));
  }
  // The first dereference opens the result, the second the optional; the move spares a copy of the
  // vector.
  return std::move(**v);
}

DbResult<EdgeEmbedding> get_edge_embedding(const storage::Storage& storage, const Uuid& edge, std::string_view model) {
  auto v = storage::edge_embedding(storage, edge, model);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) {
    return std::unexpected(
        DbError::message(fmt::format("Embedding not found for edge {} model {}", edge.to_string(), model)));
  }
  return std::move(**v);
}

DbResult<bool> has_node_embedding(const storage::Storage& storage, const Uuid& node, std::string_view model) {
  return storage::node_embedding_stored(storage, node, model);
}

DbResult<bool> has_edge_embedding(const storage::Storage& storage, const Uuid& edge, std::string_view model) {
  return storage::edge_embedding_stored(storage, edge, model);
}

DbResult<PathReferenceEmbedding> get_path_reference_embedding(const storage::Storage& storage, std::string_view name,
                                                              std::string_view node_model,
                                                              std::string_view edge_model) {
  // Absence is a query_execution error here, where the node and edge lookups use a plain message.
  auto not_found = [&] {
    return std::unexpected(DbError::query_execution(fmt::format(
        "PathReferenceEmbedding '{}' (node_model={}, edge_model={}) not found", name, node_model, edge_model)));
  };
  // Names holding NUL can never have been stored: none as well.
  auto v = storage::path_reference(storage, name, node_model, edge_model);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return not_found();
  return std::move(**v);
}

// Walks the path reference records and keeps those whose two models both match. It is all or
// nothing: an error midway discards what was collected, and no match gives an empty vector.
DbResult<std::vector<PathReferenceEmbedding>> scan_path_reference_embeddings(const storage::Storage& storage,
                                                                             std::string_view node_model,
                                                                             std::string_view edge_model) {
  std::vector<PathReferenceEmbedding> out;
  auto walked = storage::visit_path_reference_records(
      storage, [&](const storage::PathReferenceEntry& entry) -> DbResult<bool> {
        // Runs before the filter, so a key that is not valid UTF-8 fails the scan even if it
        // belongs to another model pair.
        if (auto bad = common::validate_utf8(entry.key)) return std::unexpected(DbError::message(bad->message()));
        const auto& parts = entry.names;
        // Part 0 is not compared, so references of every name match. Entries whose key yields no
        // names are passed over; returning true goes on to the next entry.
        if (!parts || (*parts)[1] != node_model || (*parts)[2] != edge_model) return true;
        // Taken only after the filter, so a record of another pair that cannot be read does not
        // fail this scan.
        auto record = entry.reference();
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
        return true;
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// ---------------------------------------------------------------- over a handle

DbResult<Embedding> get_node_embedding(const Graph& graph, const Uuid& node, std::string_view model) {
  // The view is a local so that it outlives the read in the return statement; a temporary would
  // end before the lookup began.
  common::ReadView view(graph.state().visibility);
  return read_node_embedding(*graph.state().storage, node, model);
}

DbResult<EdgeEmbedding> get_edge_embedding(const Graph& graph, const Uuid& edge, std::string_view model) {
  common::ReadView view(graph.state().visibility);
  // Passing the Storage selects the overload above, so this is no recursion; the wrappers below
  // work the same way.
  return get_edge_embedding(*graph.state().storage, edge, model);
}

DbResult<bool> has_node_embedding(const Graph& graph, const Uuid& node, std::string_view model) {
  common::ReadView view(graph.state().visibility);
  return has_node_embedding(*graph.state().storage, node, model);
}

DbResult<bool> has_edge_embedding(const Graph& graph, const Uuid& edge, std::string_view model) {
  common::ReadView view(graph.state().visibility);
  return has_edge_embedding(*graph.state().storage, edge, model);
}

DbResult<PathReferenceEmbedding> get_path_reference_embedding(const Graph& graph, std::string_view name,
                                                              std::string_view node_model,
                                                              std::string_view edge_model) {
  common::ReadView view(graph.state().visibility);
  return get_path_reference_embedding(*graph.state().storage, name, node_model, edge_model);
}

DbResult<std::vector<PathReferenceEmbedding>> scan_path_reference_embeddings(const Graph& graph,
                                                                             std::string_view node_model,
                                                                             std::string_view edge_model) {
  // Held for the whole walk, not per record.
  common::ReadView view(graph.state().visibility);
  return scan_path_reference_embeddings(*graph.state().storage, node_model, edge_model);
}

}  // namespace zudizid::graph
