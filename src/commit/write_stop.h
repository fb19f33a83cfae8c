// WriteStop: the error that has ended every write of one open graph, set
// when a commit whose records are durable could not be stored (see
// commit/committer.h). The first cause is kept; it is never cleared, as the
// store may lack what the log holds until the graph is opened again.
// Thread-safe: read by every writer before it queues, set by whoever holds
// the commit lock when a store fails (and by the graph's own stop).
#pragma once

#include <mutex>
#include <optional>

#include "storage/db_error.h"

namespace zudizid::commit {

// What the error of a stop tells the user to do: no write is taken until
// the graph is reopened, as the store may lack what the log holds.
inline constexpr const char* kStopAdvice =
    " (what is in the write-ahead log is kept: close the graph and open it again once the cause is mended, "
    "on a full disk once space is freed; the open applies every logged commit, and writes go on)";

class WriteStop {
 public:
  std::optional<DbError> get() const {
    std::lock_guard lock(mu_);
    return cause_;
  }
  void stop(const DbError& cause) {
    std::lock_guard lock(mu_);
    if (!cause_) cause_ = cause;
  }

 private:
  mutable std::mutex mu_;
  std::optional<DbError> cause_;
};

}  // namespace zudizid::commit
