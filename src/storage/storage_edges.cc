// Storage: edges, edge versions, adjacency lists, embeddings and the
// property index.
#include <algorithm>
#include <memory>

#include "common/log.h"
#include "kv/kelm.h"
#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

namespace {

constexpr const char* kTarget = "zudizid::storage";

// The view borrows the vector's memory, so the vector must stay alive and unresized while the view
// is in use; insert_record holds its buffer until the insert returns.
std::string_view as_text(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// get_edge, get_edges and the record cursor all decode here, so an undecodable record gives the
// same kind of error from each. Of the reader's error only the message is kept.
DbResult<Edge> decode_edge(kelm::Bytes value) {
  common::msgpack::Reader reader(value);
  auto edge = Edge::from_msgpack(reader);
  if (!edge) return std::unexpected(DbError::msgpack_decode(edge.error().message));
  return std::move(*edge);
}

// Encoding comes first, so a record that cannot be encoded fails before the tree is touched. The
// single key goes straight to the tree without a WriteSet.
template <class T>
DbResult<void> insert_record(const kelm::Tree& tree, std::string_view key, const T& record) {
  auto bytes = record.to_msgpack();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto r = tree.insert(key, as_text(*bytes)); !r) return std::unexpected(DbError(r.error()));
  return {};
}

}  // namespace

DbResult<void> Storage::put_edge(const Edge& edge) const {
  // The set is local: when staging fails, the early return drops it unapplied and the store stays
  // as it was. The other one-call writers over a WriteSet below follow the same pattern.
  WriteSet w(db_);
  if (auto r = put_edge(w, edge); !r) return r;
  return w.apply();
}

DbResult<Edge> Storage::get_edge(const Uuid& id) const {
  // Counted before the lookup, so a read that fails or finds nothing counts too. Relaxed order is
  // enough because no other data is published through this counter.
  edge_records_read_.fetch_add(1, std::memory_order_relaxed);
  auto edges = tree(keys::kEdgesTree);
  if (!edges) return std::unexpected(std::move(edges.error()));
  auto value = edges->get(keys::edge(id));
  // The result has two layers: the outer one is an engine failure, the inner optional says whether
  // the key is there.
  if (!value) return std::unexpected(DbError(value.error()));
  if (!*value) return std::unexpected(DbError::edge_not_found(id.to_string()));
  return decode_edge((*value)->bytes());
}

std::vector<DbResult<Edge>> Storage::get_edges(std::span<const Uuid> ids) const {
  std::vector<DbResult<Edge>> out;
  out.reserve(ids.size());
  edge_records_read_.fetch_add(ids.size(), std::memory_order_relaxed);
  auto edges = tree(keys::kEdgesTree);
  if (!edges) {
    // One error per id keeps the result as long as the input, so out[i] answers ids[i] even here.
    // The error is copied, not moved, because each round needs it again.
    for (size_t i = 0; i < ids.size(); ++i) out.push_back(std::unexpected(edges.error()));
    return out;
  }
  // One reader serves the whole loop, so that a leaf found for one id can answer the next.
  kelm::PinnedAscendingReader reader(*edges);
  for (const Uuid& id : ids) {
    auto value = reader.get(kelm::Tree::as_bytes(keys::edge(id)));
    // A failure belongs to its own id and does not end the loop: for ids a, b, c with b absent,
    // the result is edge a, a not-found error, edge c.
    if (!value) out.push_back(std::unexpected(DbError(value.error())));
    else if (!*value) out.push_back(std::unexpected(DbError::edge_not_found(id.to_string())));
    else out.push_back(decode_edge(**value));
  }
  return out;
}

DbResult<bool> Storage::edge_exists(const Uuid& id) const {
  auto edges = tree(keys::kEdgesTree);
  if (!edges) return std::unexpected(std::move(edges.error()));
  // The value is not decoded, so a record whose bytes are damaged still counts as existing.
  auto value = edges->get(keys::edge(id));
  if (!value) return std::unexpected(DbError(value.error()));
  return value->has_value();
}

DbResult<void> Storage::delete_edge(const Uuid& id) const {
  WriteSet w(db_);
  if (auto r = delete_edge(w, id); !r) return r;
  return w.apply();
}

Cursor<Edge> Storage::edge_records() const {
  auto edges = existing_tree(*this, keys::kEdgesTree);
  if (!edges) return Cursor<Edge>::failed(std::move(edges.error()));
  // Without an edges tree the cursor ends at its first step, so callers see an empty store and not
  // an error.
  if (!*edges) return Cursor<Edge>([]() -> std::optional<DbResult<Edge>> { return std::nullopt; });
  // Shared ownership keeps the iterator alive after this function returns, and copies of the
  // closure advance one common position.
  auto it = std::make_shared<kelm::Iter>((*edges)->iter());
  // The closure keeps a pointer to this object's counter, so the Storage must outlive the cursor.
  return Cursor<Edge>([it, read = &edge_records_read_]() -> std::optional<DbResult<Edge>> {
    auto next = it->next();
    if (!next) return std::nullopt;
    if (!*next) return DbResult<Edge>(std::unexpected(DbError((*next).error())));
    // Reached only once the engine has delivered a record: the end and engine errors are not
    // counted, a record that then fails to decode is.
    read->fetch_add(1, std::memory_order_relaxed);
    return decode_edge((**next).second.bytes());
  });
}

DbResult<uint64_t> Storage::count_edge_records() const {
  auto edges = existing_tree(*this, keys::kEdgesTree);
  if (!edges) return std::unexpected(std::move(edges.error()));
  if (!*edges) return 0;
  auto n = kelm::count_keys(**edges, {}, {});
  if (!n) return std::unexpected(DbError(n.error()));
  return *n;
}

DbResult<std::vector<Edge>> Storage::scan_edges() const { return edge_records().collect(); }

DbResult<void> Storage::put_in_adjacency(const Uuid& node, const std::vector<Uuid>& edges) const {
  WriteSet w(db_);
  if (auto r = put_in_adjacency(w, node, edges); !r) return r;
  return w.apply();
}

DbResult<void> Storage::put_out_adjacency(const Uuid& node, const std::vector<Uuid>& edges) const {
  WriteSet w(db_);
  if (auto r = put_out_adjacency(w, node, edges); !r) return r;
  return w.apply();
}

DbResult<void> Storage::put_edge_version(const Edge& edge, uint64_t t) const {
  WriteSet w(db_);
  if (auto r = put_edge_version(w, edge, t); !r) return r;
  // Applied before the clock is raised, so a failed apply returns here with the stored clock
  // untouched.
  if (auto r = w.apply(); !r) return r;
  // Both version records are stored; the clock is persisted by the applier
  // after every batch as well, so a failure here is only logged.
  return raise_clock_past(t);
}

DbResult<bool> Storage::close_edge_version(const Uuid& id, uint64_t t) const {
  WriteSet w(db_);
  auto closed = close_edge_version(w, id, t);
  if (!closed) return closed;
  // The answer is handed on only after the apply succeeded, so true means that the closing is in
  // the store.
  if (auto r = w.apply(); !r) return std::unexpected(std::move(r.error()));
  return closed;
}

DbResult<void> Storage::put_node_embedding(const Embedding& e) const {
  auto t = tree(keys::kEmbeddingsTree);
  if (!t) return std::unexpected(std::move(t.error()));
  // The model is part of the key, so embeddings of one node from different models have separate
  // entries. Edge embeddings go into the same tree.
  return insert_record(*t, keys::node_embedding(e.node_id, e.model), e);
}

DbResult<void> Storage::put_edge_embedding(const EdgeEmbedding& e) const {
  auto t = tree(keys::kEmbeddingsTree);
  if (!t) return std::unexpected(std::move(t.error()));
  return insert_record(*t, keys::edge_embedding(e.edge_id, e.model), e);
}

DbResult<void> Storage::put_path_reference_embedding(const PathReferenceEmbedding& e) const {
  // The vector and then the key are checked before the tree is opened, so a refused embedding
  // writes nothing.
  if (auto r = check_path_reference_vector(e.vector); !r) return r;
  auto key = keys::path_reference(e.name, e.node_model, e.edge_model);
  if (!key) return std::unexpected(std::move(key.error()));
  auto t = tree(keys::kPathRefEmbeddingsTree);
  if (!t) return std::unexpected(std::move(t.error()));
  return insert_record(*t, *key, e);
}

DbResult<void> Storage::add_to_property_index(std::string_view property, const PropertyValue& value,
                                              const Uuid& node) const {
  // Staging reads the id list and apply writes it back. If two calls for one key overlapped on the
  // list [a], one adding b and the other c, the later apply could leave [a, c] and lose b.
  WriteSet w(db_);
  if (auto r = add_to_property_index(w, property, value, node); !r) return r;
  return w.apply();
}

DbResult<void> Storage::remove_from_property_index(std::string_view property, const PropertyValue& value,
                                                   const Uuid& node) const {
  WriteSet w(db_);
  if (auto r = remove_from_property_index(w, property, value, node); !r) return r;
  return w.apply();
}

DbResult<std::vector<Uuid>> Storage::property_index_ids(std::string_view property, const PropertyValue& value) const {
  auto key = keys::property_index(property, value);
  // A value that cannot be indexed has no key and gives an empty list, the same answer as for a
  // key with no stored list.
  if (!key) return std::vector<Uuid>{};
  auto ids = read_id_list(*key);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return ids->value_or(std::vector<Uuid>{});
}

DbResult<std::vector<Uuid>> Storage::lookup_property_index(std::string_view property,
                                                           const PropertyValue& value) const {
  auto ids = property_index_ids(property, value);
  if (!ids) return ids;
  std::vector<Uuid> kept;
  for (const Uuid& id : *ids) {
    // Each listed id costs a read and decoding of the whole node record, so the cost grows with
    // the length of the list, not with the number of matches.
    auto node = get_node(id);
    if (!node) {
      // Only a missing node is skipped, and its entry stays in the stored list. Any other error
      // ends the lookup and discards the ids kept so far.
      if (node.error().kind() == DbError::Kind::NodeNotFound) continue;  // deleted since
      return std::unexpected(std::move(node.error()));
    }
    auto it = node->properties.find(std::string(property));
    // A node whose property went from 42 to 43 may still be listed under 42; its record now holds
    // 43, so it is left out. A node that no longer has the property is left out too.
    if (it != node->properties.end() && it->second == value) kept.push_back(id);
  }
  return kept;
}

}  // namespace zudizid::storage
