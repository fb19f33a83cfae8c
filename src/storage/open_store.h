// Opening the store a graph lives in.
//
//   auto storage = storage::open_storage(directory_config(path, profile), profile_byte);
//   if (!storage && storage::held_by_another_handle(storage.error())) ...  // not ours to clean
//
// The configuration is the engine's (graph/profile.h builds it).
#pragma once

#include <cstdint>
#include <memory>

#include "storage/db_error.h"

namespace kelm::config {
class Config;
}  // namespace kelm::config

namespace zudizid::storage {

class Storage;

// The store `config` describes, opened with the profile byte `profile`
// (Storage). The last clone of a just-dropped handle of the same directory
// may still be on its way out, holding the engine's file lock for a moment:
// while the lock is held elsewhere the open is retried every 5 ms, up to 200
// times. Engine failures as DbError::Storage.
DbResult<std::shared_ptr<Storage>> open_storage(const kelm::config::Config& config, uint8_t profile);

// Whether `error` is the engine's refusal to open a directory whose lock
// another handle holds.
bool held_by_another_handle(const DbError& error);

}  // namespace zudizid::storage
