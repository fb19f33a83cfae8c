// How far the log `db` is known to be synced, kept beside it in "db.synced".
//
// Without a snapshot, recovery cannot tell a log whose end was cut off or
// zeroed after a crash from the torn end of the last write: both simply stop.
// The owner of the store records the stable end of the log at the points it
// relies on the store being durable (Db::flush_and_record_end), and recovery
// reports a log that now ends before that point as damaged.
//
//   [0..8)   the lsn just past the last stable byte, u64 little-endian
//   [8..12)  crc32 of bytes 0..8, little-endian, not inverted
//
// Written to "db.synced.tmp", synced, renamed, directory synced. The mark
// only ever lags the log: it is written after the sync it records. A
// directory without the file (a store made before it existed, or one whose
// owner never asked for it) is not checked.
#pragma once

#include <filesystem>
#include <optional>

#include "kv/error.h"
#include "kv/pagecache/log_config.h"

namespace kelm::pagecache {

std::filesystem::path synced_end_path(const std::filesystem::path& dir);

// Nothing when the file does not exist; damaged_file naming it when it is
// not 12 bytes or fails its checksum.
Result<std::optional<Lsn>> read_synced_end(const LogConfig& config);

// Replaces the file durably with `end`.
Result<void> write_synced_end(const LogConfig& config, Lsn end);

}  // namespace kelm::pagecache
