/*
 * Saves one lsn in a small checksummed file and loads it back. The reader accepts nothing but the
 * exact layout the writer produces, and a missing file, an I/O failure and bad contents each give
 * a different result.
 */
#include "kv/pagecache/synced_end.h"

#include <fcntl.h>

#include <cstdint>

#include "common/crc32.h"
#include "common/durable_file.h"
#include "common/le_bytes.h"
#include "kv/damage.h"
#include "kv/file_io.h"

namespace kelm::pagecache {

namespace fs = std::filesystem;

namespace {
constexpr size_t kSyncedEndLen = 12;
}  // namespace

fs::path synced_end_path(const fs::path& dir) { return dir / "db.synced"; }

Result<std::optional<Lsn>> read_synced_end(const LogConfig& config) {
  const fs::path path = synced_end_path(config.path);
  auto f = PosixFile::open(path, O_RDONLY);
  if (!f) {
    if (f.error().kind() == zudizid::common::IoErrorKind::NotFound) return std::optional<Lsn>();
    return std::unexpected(Error::io(f.error()));
  }
  // One byte more than a valid file holds: a longer file reads as 13 bytes and is refused, not
  // accepted on its first 12.
  uint8_t bytes[kSyncedEndLen + 1];
  auto got = read_up_to_at(**f, bytes, sizeof bytes, 0);
  if (!got) return std::unexpected(Error::io(got.error()));
  const auto end = static_cast<Lsn>(zudizid::common::load_le<uint64_t>(bytes));
  // A negative lsn is refused even when its checksum matches.
  if (*got != kSyncedEndLen || zudizid::common::crc32(0, bytes, 8) != zudizid::common::load_le<uint32_t>(bytes + 8) ||
      end < 0) {
    return std::unexpected(damaged_file(path, "its contents fail their checks (the file was cut short, zeroed or "
                                              "overwritten)"));
  }
  return std::optional<Lsn>(end);
}

Result<void> write_synced_end(const LogConfig& config, Lsn end) {
  uint8_t bytes[kSyncedEndLen];
  zudizid::common::store_le<uint64_t>(bytes, static_cast<uint64_t>(end));
  // Covers the lsn as already encoded in bytes 0..8, so the store above must come first.
  zudizid::common::store_le<uint32_t>(bytes + 8, zudizid::common::crc32(0, bytes, 8));
  if (auto r = zudizid::common::write_file_durably(synced_end_path(config.path), std::span<const uint8_t>(bytes));
      !r) {
    return std::unexpected(Error::io(std::move(r.error().error)));
  }
  return {};
}

}  // namespace kelm::pagecache
