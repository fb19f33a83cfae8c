/*
 * Reads stored embeddings by key and walks their two trees. A single read builds its key, fetches
 * the raw record through read_key, and then either decodes it or reports only that it is present.
 * The walks share visit_tree, which turns each key and value into an entry for the caller's
 * visitor. Engine errors, decoder errors and visitor errors all come back through the DbResult,
 * while an absent record is an empty optional.
 */
#include "storage/embedding_records.h"

#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"

namespace zudizid::storage {

namespace {

// The outer result carries a failed open or get; an empty optional inside a good result means the
// key is absent. Callers rely on the two staying apart.
DbResult<std::optional<StoredValue>> read_key(const Storage& storage, std::string_view tree_name, std::string_view key) {
  auto tree = engine_of(storage).open_tree(tree_name);
  if (!tree) return std::unexpected(DbError(tree.error()));
  auto v = tree->get(key);
  if (!v) return std::unexpected(DbError(v.error()));
  return std::move(*v);
}

// Where the model lies in a key of the embeddings tree: after the node id
// ("{node}:{model}") or after "e:" and the edge id ("e:{edge}:{model}").
std::optional<std::string_view> model_of(std::string_view key, bool edge) {
  // For an edge the search starts at index 2 to step over the colon of "e:". In "e:E1:m" it finds
  // the colon at index 4 and returns "m". Only the first colon after the id splits the key, so a
  // model name with colons of its own comes back whole.
  const size_t colon = edge ? key.find(':', 2) : key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return key.substr(colon + 1);
}

// The three names of a reference key; none unless it holds exactly two NUL
// separators.
std::optional<std::array<std::string_view, 3>> split_reference_key(std::string_view key) {
  size_t a = key.find('\0');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = key.find('\0', a + 1);
  // A third NUL would make the split ambiguous, so such a key has no names. With "r", NUL, "n",
  // NUL, "e" the separators are at 1 and 3 and the parts are "r", "n" and "e". Empty parts are
  // accepted.
  if (b == std::string_view::npos || key.find('\0', b + 1) != std::string_view::npos) return std::nullopt;
  return std::array<std::string_view, 3>{key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1)};
}

// `entry_of` is a plain function pointer, so the lambdas passed in cannot capture. Callers name
// Entry explicitly because a lambda does not take part in deducing it.
template <class Entry>
DbResult<void> visit_tree(const Storage& storage, std::string_view tree_name,
                          const std::function<DbResult<bool>(const Entry&)>& visit,
                          Entry (*entry_of)(std::string_view key, std::span<const uint8_t> value)) {
  auto tree = engine_of(storage).open_tree(tree_name);
  if (!tree) return std::unexpected(DbError(tree.error()));
  auto it = tree->iter();
  while (auto next = it.next()) {
    // The iterator yields an optional of a result: an empty optional ends the walk, while an error
    // inside it is a failed read and must be tested before the pair is used.
    if (!*next) return std::unexpected(DbError((*next).error()));
    const auto& [key, value] = **next;
    // The entry holds views into `next`, which is replaced on the next turn, so a visitor that
    // keeps anything must copy it.
    auto more = visit(entry_of(key.view(), value.bytes()));
    if (!more) return std::unexpected(std::move(more.error()));
    // A visitor that asks to stop ends the walk successfully; the caller cannot tell this from
    // reaching the end of the tree.
    if (!*more) break;
  }
  return {};
}

// Passes a read failure through, keeps an absent record as an empty optional, and decodes only
// what is there. A record that is present but does not decode is therefore an error, not an
// absence.
template <class T>
DbResult<std::optional<T>> decoded(DbResult<std::optional<StoredValue>>&& stored) {
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::optional<T>();
  auto record = T::from_msgpack((*stored)->bytes());
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

// Tests presence only, so a record that would fail to decode still counts as stored.
DbResult<bool> stored(DbResult<std::optional<StoredValue>>&& value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return value->has_value();
}

}  // namespace

DbResult<std::optional<StoredValue>> read_node_embedding_record(const Storage& storage, const common::Uuid& node,
                                                                std::string_view model) {
  return read_key(storage, keys::kEmbeddingsTree, keys::node_embedding(node, model));
}

DbResult<std::optional<StoredValue>> read_edge_embedding_record(const Storage& storage, const common::Uuid& edge,
                                                                std::string_view model) {
  return read_key(storage, keys::kEmbeddingsTree, keys::edge_embedding(edge, model));
}

DbResult<std::optional<StoredValue>> read_path_reference_record(const Storage& storage, std::string_view name,
                                                                std::string_view node_model,
                                                                std::string_view edge_model) {
  auto key = keys::path_reference(name, node_model, edge_model);
  // Names that cannot form a key cannot have a record, so the answer is none without going to the
  // engine.
  if (!key) return std::optional<StoredValue>();
  return read_key(storage, keys::kPathRefEmbeddingsTree, *key);
}

DbResult<std::optional<Embedding>> node_embedding(const Storage& storage, const common::Uuid& node,
                                                  std::string_view model) {
  return decoded<Embedding>(read_node_embedding_record(storage, node, model));
}

DbResult<std::optional<EdgeEmbedding>> edge_embedding(const Storage& storage, const common::Uuid& edge,
                                                      std::string_view model) {
  return decoded<EdgeEmbedding>(read_edge_embedding_record(storage, edge, model));
}

DbResult<std::optional<PathReferenceEmbedding>> path_reference(const Storage& storage, std::string_view name,
                                                               std::string_view node_model,
                                                               std::string_view edge_model) {
  return decoded<PathReferenceEmbedding>(read_path_reference_record(storage, name, node_model, edge_model));
}

DbResult<bool> node_embedding_stored(const Storage& storage, const common::Uuid& node, std::string_view model) {
  return stored(read_node_embedding_record(storage, node, model));
}

DbResult<bool> edge_embedding_stored(const Storage& storage, const common::Uuid& edge, std::string_view model) {
  return stored(read_edge_embedding_record(storage, edge, model));
}

DbResult<void> visit_embedding_records(const Storage& storage,
                                       const std::function<DbResult<bool>(const EmbeddingEntry& entry)>& visit) {
  return visit_tree<EmbeddingEntry>(storage, keys::kEmbeddingsTree, visit,
                                    [](std::string_view key, std::span<const uint8_t> value) {
                                      // A node's key starts with its id, and the text of a UUID
                                      // has no colon as its second character, so the "e:" prefix
                                      // tells the two kinds apart.
                                      const bool edge = key.starts_with("e:");
                                      return EmbeddingEntry{key, edge, model_of(key, edge), value};
                                    });
}

DbResult<void> visit_path_reference_records(
    const Storage& storage, const std::function<DbResult<bool>(const PathReferenceEntry& entry)>& visit) {
  return visit_tree<PathReferenceEntry>(storage, keys::kPathRefEmbeddingsTree, visit,
                                        [](std::string_view key, std::span<const uint8_t> value) {
                                          // A key that does not split into three names is still
                                          // handed to the visitor, with `names` empty, so a walk
                                          // can report it.
                                          return PathReferenceEntry{key, split_reference_key(key), value};
                                        });
}

}  // namespace zudizid::storage
