// The hash indexes' lists stored by a clean close, so that the next open
// loads each hash index from them instead of reading every node record of
// its label. Derived data: whatever is wrong with it, the open reads the
// records as before.
//
// Their byte format is storage's (storage/hash_list_pieces.h).
//
// The lists are read only while the clean-close marker is in the store and
// the log holds no commit (as the other lists a close stores), and only when
// the manifest's stamp is the store's: a close by a build that does not know
// these keys leaves them behind, but not its clocks. A manifest or piece that
// does not read back exactly (version, sizes, checksums, decoding, count)
// is ignored with a warning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "index/index_manager.h"
#include "index/record_source.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::graph {

// Stages the manifest and the pieces of every complete hash index of
// `indexes` into `w` with the stamp `stamp`, with the removal of the pieces
// an earlier manifest listed that these do not overwrite; with no hash
// index, the removal of the manifest and of those pieces.
DbResult<void> stage_hash_lists(const storage::Storage& storage, const index::IndexManager& indexes,
                                const std::string& stamp, storage::WriteSet& w);

// Whether the stored lists are those stage_hash_lists would write now,
// given that no record changed since they were stored (the clean-close
// marker stands): a manifest of `stamp` that lists the complete hash
// indexes of `indexes` by name, label and property, in order; or no
// manifest and no such index. The pieces are not read.
DbResult<bool> hash_lists_stored_as_is(const storage::Storage& storage, const index::IndexManager& indexes,
                                       const std::string& stamp);

// The stored entries by (label, property), read and checked once; each
// index whose lists do not read back is left out (with a warning). None at
// all without a manifest or with one of another stamp.
struct StoredHashLists {
  struct Key {
    std::string label, property;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<std::string>{}(k.label) * 31 + std::hash<std::string>{}(k.property);
    }
  };
  std::unordered_map<Key, index::RecordSource::ValueEntries, KeyHash> entries;
};
DbResult<std::optional<StoredHashLists>> read_hash_lists(const storage::Storage& storage, const std::string& stamp);

}  // namespace zudizid::graph
