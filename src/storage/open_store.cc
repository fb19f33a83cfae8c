/*
 * Opens a graph's store, waiting out a file lock that another handle still holds, and tells that
 * refusal apart from other engine errors for callers.
 */
#include "storage/open_store.h"

#include <chrono>
#include <thread>

#include "kv/kelm.h"
#include "storage/storage.h"

namespace zudizid::storage {

namespace {

// The lock case is recognised by message text alone, so a reworded engine message would end both
// the retry and the check below.
bool lock_held_elsewhere(const kelm::Error& error) {
  return error.display().find("could not acquire lock") != std::string::npos;
}

}  // namespace

DbResult<std::shared_ptr<Storage>> open_storage(const kelm::config::Config& config, uint8_t profile) {
  for (int attempt = 0;; ++attempt) {
    auto db = config.open();
    if (db) return std::make_shared<Storage>(std::move(*db), profile);
    // Attempts count from 0: at most 201 opens with 200 sleeps between them, about one second.
    if (attempt == 200 || !lock_held_elsewhere(db.error())) return std::unexpected(DbError(db.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool held_by_another_handle(const DbError& error) {
  const kelm::Error* engine = error.storage();
  return engine && lock_held_elsewhere(*engine);
}

}  // namespace zudizid::storage
