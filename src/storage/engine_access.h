// The Kelm handle behind a Storage. Storage owns the handle and the key
// layout: only storage's own files include this header (check-layers holds
// the rest of src/ to that), and tests that check or damage stored bytes.
#pragma once

#include <optional>
#include <string_view>

#include "kv/kelm.h"
#include "storage/storage.h"

namespace zudizid::storage {

class EngineAccess {
 public:
  static const kelm::Db& db(const Storage& storage) { return storage.db_; }
};

inline const kelm::Db& engine_of(const Storage& storage) { return EngineAccess::db(storage); }

// The tree `name`, or none when the store has none. For reads: opening an
// absent tree would create it, and a read must not write (it would fail
// once the store's log has stopped, disk full).
DbResult<std::optional<kelm::Tree>> existing_tree(const Storage& storage, std::string_view name);

}  // namespace zudizid::storage
