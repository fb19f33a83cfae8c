// The trace a database keeps of its user-created indexes in its main store,
// so that an open can tell a lost or damaged "metadata.bin" from a database
// without indexes (hash and B-tree indexes leave no file of their own).
//
// Order of writes, which keeps "every traced name is listed in the file"
// true across a crash:
//   - create: the file is rewritten listing the index, then its trace added;
//   - drop (and a failed fill): the trace is removed durably, then the file
//     is rewritten without the index.
// A database from before the trace has none: its indexes are traced at the
// first open that lists them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"

namespace zudizid::storage {
class Storage;
}

namespace zudizid::index {

class IndexTrace {
 public:
  virtual ~IndexTrace() = default;
  virtual DbResult<std::vector<std::string>> names() = 0;
  // Need not be durable when it returns.
  virtual DbResult<void> add(std::string_view name) = 0;
  // Durable when it returns.
  virtual DbResult<void> remove(std::string_view name) = 0;
};

// The trace as "meta:index:{name}" keys of the store (storage_keys.h). The
// store is held weakly: once it is gone, every call fails.
std::unique_ptr<IndexTrace> stored_index_trace(std::weak_ptr<const storage::Storage> storage);

}  // namespace zudizid::index
