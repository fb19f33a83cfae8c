/*
 * Keeps one vector length per space and model name and turns away vectors of another length. Both
 * public calls take the mutex, run load, which scans storage until one scan has succeeded, and
 * then ask refusal. store_checked goes on to run the caller's store under the same lock, and notes
 * the length of a new name only after that store succeeds.
 */
#include "graph/vector/model_dimensions.h"

#include <fmt/format.h>

#include "storage/embedding_records.h"
#include "storage/storage.h"
#include "storage/versioned.h"

namespace zudizid::graph {

namespace {

// The leading space byte keeps equal names apart: model "m" gives "nm" for nodes and "em" for
// edges.
std::string slot_key(ModelDimensions::Space space, std::string_view model) {
  std::string key(1, static_cast<char>(space));
  key.append(model);
  return key;
}


}  // namespace

// Collects into a local map and moves it into lengths_ only after both scans succeed, so a failed
// scan leaves the object unchanged and the next call scans again.
DbResult<void> ModelDimensions::load(const storage::Storage& storage) {
  if (loaded_) return {};
  std::unordered_map<std::string, size_t> found;
  auto embeddings = storage::visit_embedding_records(storage, [&](const storage::EmbeddingEntry& entry) -> DbResult<bool> {
    std::string slot = slot_key(entry.edge ? Space::Edge : Space::Node, entry.model.value_or(std::string_view()));
    // The first record that decodes sets the slot's length; later ones are passed over without
    // calling embedding().
    if (found.contains(slot)) return true;
    // Node and edge embeddings share one record layout.
    auto record = entry.embedding();
    if (!record) return true;  // an undecodable record sets nothing; searches report it
    found.emplace(std::move(slot), record->vector.size());
    return true;
  });
  if (!embeddings) return std::unexpected(std::move(embeddings.error()));
  auto references =
      storage::visit_path_reference_records(storage, [&](const storage::PathReferenceEntry& entry) -> DbResult<bool> {
        auto record = entry.reference();
        if (!record) return true;
        // Without the NUL, the pairs ("a", "bc") and ("ab", "c") would share one key.
        std::string pair = record->node_model + '\0' + record->edge_model;
        found.try_emplace(slot_key(Space::PathReference, pair), record->vector.size());
        return true;
      });
  if (!references) return std::unexpected(std::move(references.error()));
  lengths_ = std::move(found);
  loaded_ = true;
  return {};
}

LengthRefusal ModelDimensions::refusal(Space space, std::string_view model, size_t length) const {
  auto it = lengths_.find(slot_key(space, model));
  // A name with no length yet accepts any length; once 3 is noted, a vector of 4 is refused.
  if (it == lengths_.end() || it->second == length) return std::nullopt;
  switch (space) {
    case Space::Node:
      return fmt::format("embedding vector has length {}, but model '{}' holds node vectors of length {}", length,
                         model, it->second);
    case Space::Edge:
      return fmt::format("embedding vector has length {}, but model '{}' holds edge vectors of length {}", length,
                         model, it->second);
    case Space::PathReference: {
      size_t nul = model.find('\0');
      return fmt::format(
          "path reference vector has length {}, but the references of node_model '{}' and edge_model '{}' have "
          "length {}",
          length, model.substr(0, nul), model.substr(nul + 1), it->second);
    }
  }
  return std::nullopt;
}

DbResult<LengthRefusal> ModelDimensions::check(const storage::Storage& storage, Space space, std::string_view model,
                                               size_t length) {
  std::lock_guard lock(mu_);
  if (auto loaded = load(storage); !loaded) return std::unexpected(std::move(loaded.error()));
  return refusal(space, model, length);
}

DbResult<LengthRefusal> ModelDimensions::store_checked(const storage::Storage& storage, Space space,
                                                       std::string_view model, size_t length,
                                                       const std::function<DbResult<void>()>& store) {
  std::lock_guard lock(mu_);
  if (auto loaded = load(storage); !loaded) return std::unexpected(std::move(loaded.error()));
  // A refusal travels as a value; the error side carries failures of the scan or of `store`.
  if (auto refused = refusal(space, model, length)) return refused;
  if (auto stored = store(); !stored) return std::unexpected(std::move(stored.error()));
  // Leaves a length that is already there as it is, so only a name's first store adds an entry.
  lengths_.try_emplace(slot_key(space, model), length);
  return LengthRefusal{};
}

}  // namespace zudizid::graph
