/*
 * Keeps the contents of the hash indexes in the store as checksummed pieces under one manifest,
 * and reads them back at an open in place of the records. Staging encodes each index and lists its
 * pieces in the manifest; reading goes from the manifest to the pieces. The caller's stamp ties
 * the lists to one state of the store, and lists with another stamp are not used. An index is
 * known in the store by its position in the manifest, so the visiting order of the index manager
 * matters both when staging and when comparing.
 */
#include "graph/hash_lists.h"

#include <atomic>
#include <cstring>
#include <span>

#include "common/crc32c.h"
#include "common/log.h"
#include "storage/clean_close.h"
#include "storage/hash_list_pieces.h"

namespace zudizid::graph {

namespace {

constexpr const char* kTarget = "zudizid::graph";

// The pieces of one index.
std::vector<std::vector<uint8_t>> encode_pieces(const index::HashIndex& index, std::uint64_t& entries) {
  std::vector<std::vector<uint8_t>> pieces;
  entries = 0;
  index.visit_lists([&](const PropertyValue& key, std::span<const Uuid> ids) {
    storage::append_hash_list(pieces, key, ids);
    // Counts ids, not keys: two keys with 3 and 1 ids make 4 entries.
    entries += ids.size();
  });
  return pieces;
}

}  // namespace

// Adds the pieces, the removal of leftover pieces and the manifest to `w`. On a failure it returns
// at once and does not take back what it already staged there.
DbResult<void> stage_hash_lists(const storage::Storage& storage, const index::IndexManager& indexes,
                                const std::string& stamp, storage::WriteSet& w) {
  auto old = storage::stored_hash_lists_manifest(storage);
  if (!old) return std::unexpected(std::move(old.error()));
  // A store without a manifest and a manifest that does not read back both leave `previous` empty,
  // and the removal step below is then skipped.
  std::optional<storage::HashListsManifest> previous = *old ? std::move(**old) : std::nullopt;
  storage::HashListsManifest manifest;
  manifest.stamp = stamp;
  auto visited = indexes.visit_hash_indexes([&](const std::string& name, const std::string& label,
                                                const std::string& property,
                                                const index::HashIndex& index) -> DbResult<void> {
    storage::HashListsManifest::Index listed{name, label, property, 0, {}};
    auto pieces = encode_pieces(index, listed.entries);
    // Taken before this index is pushed, so it equals the index's position in the manifest, the
    // number read_hash_lists later reads the pieces by.
    const auto number = static_cast<uint32_t>(manifest.indexes.size());
    for (uint32_t p = 0; p < pieces.size(); ++p) {
      // Size and checksum must be taken before the piece is moved into the write set below.
      listed.pieces.push_back({static_cast<uint32_t>(pieces[p].size()),
                               common::crc32c(0, pieces[p].data(), pieces[p].size())});
      if (auto r = storage::stage_hash_list_piece(w, number, p, std::move(pieces[p])); !r) return r;
    }
    manifest.indexes.push_back(std::move(listed));
    return {};
  });
  if (!visited) return visited;
  if (previous) {
    for (uint32_t i = 0; i < previous->indexes.size(); ++i) {
      // Pieces below `kept` were staged anew under the same numbers. If index 0 had 5 pieces and
      // now has 3, pieces 3 and 4 are removed; an index position no longer in use keeps 0 and
      // loses all of its pieces.
      const std::size_t kept = i < manifest.indexes.size() ? manifest.indexes[i].pieces.size() : 0;
      for (std::size_t p = kept; p < previous->indexes[i].pieces.size(); ++p) {
        if (auto r = storage::remove_hash_list_piece(w, i, static_cast<uint32_t>(p)); !r) return r;
      }
    }
  }
  if (manifest.indexes.empty()) return storage::remove_hash_lists_manifest(w);
  return storage::stage_hash_lists_manifest(w, storage::encode_hash_lists_manifest(manifest));
}

// Compares the stamp and the identity and order of the indexes, not their entries; the stamp alone
// stands for the contents. Without a manifest the answer is true only when there are no hash
// indexes either.
DbResult<bool> hash_lists_stored_as_is(const storage::Storage& storage, const index::IndexManager& indexes,
                                       const std::string& stamp) {
  auto value = storage::stored_hash_lists_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  std::optional<storage::HashListsManifest> manifest = *value ? std::move(**value) : std::nullopt;
  if (*value && (!manifest || manifest->stamp != stamp)) return false;
  std::size_t listed = 0;
  bool same = true;
  auto visited = indexes.visit_hash_indexes([&](const std::string& name, const std::string& label,
                                                const std::string& property, const index::HashIndex&) -> DbResult<void> {
    // Null once there are more live indexes than manifest entries, which makes `same` false for
    // good.
    const auto* at = manifest && listed < manifest->indexes.size() ? &manifest->indexes[listed] : nullptr;
    same = same && at && at->name == name && at->label == label && at->property == property;
    ++listed;
    return {};
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  // The count catches a manifest that lists more: with 3 listed and 2 live indexes that both
  // match, `same` holds but 2 is not 3.
  return same && listed == (manifest ? manifest->indexes.size() : 0);
}

// No value means the records must be read for every index; a value may still lack single indexes
// that were skipped.
DbResult<std::optional<StoredHashLists>> read_hash_lists(const storage::Storage& storage, const std::string& stamp) {
  auto value = storage::stored_hash_lists_manifest(storage);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<StoredHashLists>();
  auto& manifest = **value;
  if (!manifest) {
    ZLOG(Warn, kTarget, "Stored hash index lists ignored (the manifest does not read back): the records are read instead");
    return std::optional<StoredHashLists>();
  }
  if (manifest->stamp != stamp) {
    ZLOG(Info, kTarget, "Stored hash index lists are of another state of the store: the records are read instead");
    return std::optional<StoredHashLists>();
  }
  StoredHashLists out;
  storage::ReadOnce once(storage);  // read back once, at an open
  for (uint32_t i = 0; i < manifest->indexes.size(); ++i) {
    const storage::HashListsManifest::Index& index = manifest->indexes[i];
    auto entries = storage::read_hash_list_entries(storage, i, index);
    // A failed read ends the whole call, whereas the inner error tested next costs only this one
    // index.
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (!*entries) {
      ZLOG(Warn, kTarget, "Stored lists of hash index {} ignored ({}): the records are read instead", index.name,
           entries->error());
      continue;
    }
    out.entries.insert_or_assign(StoredHashLists::Key{index.label, index.property}, std::move(**entries));
  }
  return std::optional<StoredHashLists>(std::move(out));
}

}  // namespace zudizid::graph
