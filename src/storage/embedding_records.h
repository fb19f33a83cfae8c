// Reads of the stored embeddings: a node's or an edge's vector under one
// model, path reference vectors by name, and walks of both trees in key
// order. Writes are Storage::put_*_embedding.
//
// The readers hand out the decoded records (storage/versioned.h), none when
// absent; a record that does not decode is the decoder's error. The
// *_record reads answer only whether a record is stored (its bytes shared
// with the engine's cache, not copied) and are for storage and its tests.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/uuid.h"
#include "storage/db_error.h"
#include "storage/stored_value.h"
#include "storage/versioned.h"

namespace zudizid::storage {

class Storage;

DbResult<std::optional<StoredValue>> read_node_embedding_record(const Storage& storage, const common::Uuid& node,
                                                                std::string_view model);
DbResult<std::optional<StoredValue>> read_edge_embedding_record(const Storage& storage, const common::Uuid& edge,
                                                                std::string_view model);
// None as well for names that hold NUL (they cannot have been stored).
DbResult<std::optional<StoredValue>> read_path_reference_record(const Storage& storage, std::string_view name,
                                                                std::string_view node_model,
                                                                std::string_view edge_model);

DbResult<std::optional<Embedding>> node_embedding(const Storage& storage, const common::Uuid& node,
                                                  std::string_view model);
DbResult<std::optional<EdgeEmbedding>> edge_embedding(const Storage& storage, const common::Uuid& edge,
                                                      std::string_view model);
DbResult<std::optional<PathReferenceEmbedding>> path_reference(const Storage& storage, std::string_view name,
                                                               std::string_view node_model,
                                                               std::string_view edge_model);
// Whether a record is stored under the key, read without decoding it.
DbResult<bool> node_embedding_stored(const Storage& storage, const common::Uuid& node, std::string_view model);
DbResult<bool> edge_embedding_stored(const Storage& storage, const common::Uuid& edge, std::string_view model);

// One entry of the embeddings tree: whose vector (a node's or an edge's)
// under which model, as its key names them (none: a key without the colon
// before a model). `key` is the whole key's text, for checks of its bytes.
struct EmbeddingEntry {
  std::string_view key;
  bool edge = false;
  std::optional<std::string_view> model;
  // The record decoded; node and edge vectors share one layout, so an edge's
  // id comes back as node_id.
  DbResult<Embedding> embedding() const { return Embedding::from_msgpack(record); }

  std::span<const uint8_t> record;  // storage's bytes: read through embedding()
};
// Every entry in key order, each valid for the call only; `visit` returns
// whether to go on, or a failure that ends the walk and is its result, as
// is a failed read.
DbResult<void> visit_embedding_records(const Storage& storage,
                                       const std::function<DbResult<bool>(const EmbeddingEntry& entry)>& visit);

// One entry of the path reference tree: its key's text and, when the key
// holds exactly the three names (name, node model, edge model), those.
struct PathReferenceEntry {
  std::string_view key;
  std::optional<std::array<std::string_view, 3>> names;
  DbResult<PathReferenceEmbedding> reference() const { return PathReferenceEmbedding::from_msgpack(record); }

  std::span<const uint8_t> record;  // storage's bytes: read through reference()
};
DbResult<void> visit_path_reference_records(
    const Storage& storage, const std::function<DbResult<bool>(const PathReferenceEntry& entry)>& visit);

}  // namespace zudizid::storage
