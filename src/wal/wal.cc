/*
 * Joins the record side of the log to its bytes: records are encoded as checked frames on the way
 * in and decoded from frame payloads on the way out. Appended records are first gathered in a
 * FrameBatch, then written by WalFile, which does the locking, syncing and undoing. Full reads run
 * scan_frames with a decoder that either collects the records or only checks them.
 */
#include "wal/wal.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.h"
#include "common/uuid.h"
#include "wal/frame.h"
#include "wal/frame_scan.h"

namespace zudizid::wal {

namespace {

constexpr const char* kTarget = "zudizid::wal";

// A corruption becomes an InvalidData error whose message keeps both offsets, the bad frame's and
// that of the next whole record.
DbError to_db_error(FrameScanError e) {
  if (auto* io = std::get_if<common::IoError>(&e)) return DbError(std::move(*io));
  return DbError(common::IoError(common::IoErrorKind::InvalidData, std::get<FrameCorruption>(e).message()));
}

// Decodes into `out` when given; only checks otherwise.
FrameDecoder record_decoder(std::vector<WalRecord>* out) {
  // The lambda holds a bare pointer, so the vector must outlive the decoder. `keep` is false while
  // the scan probes behind a bad frame, which keeps those records out of `out`.
  return [out](std::string_view payload, bool keep) -> std::expected<void, std::string> {
    auto record = WalRecord::from_json(payload);
    if (!record) return std::unexpected(record.error().to_string());
    if (keep && out != nullptr) out->push_back(std::move(*record));
    return {};
  };
}

}  // namespace

std::filesystem::path in_memory_wal_path() {
  return std::filesystem::temp_directory_path() / fmt::format("zovov--{}.wal", common::Uuid::new_v4().to_string());
}

DbResult<std::unique_ptr<Wal>> Wal::open(const std::filesystem::path& path) {
  // With no vector to fill, opening checks each payload and drops it; read_all decodes the log
  // again.
  auto file = WalFile::open(path, record_decoder(nullptr));
  if (!file) return std::unexpected(to_db_error(std::move(file.error())));
  return std::unique_ptr<Wal>(new Wal(std::move(*file)));
}

DbResult<std::uint64_t> Wal::append_batch(std::span<const WalRecord> records,
                                          const std::function<void()>& before_sync) {
  return append(records, Durability::Synced, before_sync);
}

// If a later sync fails, these bytes are cut from the log as well.
DbResult<std::uint64_t> Wal::append_unsynced(std::span<const WalRecord> records) {
  return append(records, Durability::Unsynced, {});
}

DbResult<std::uint64_t> Wal::append_batch(const FrameBatch& frames, const std::function<void()>& before_sync) {
  return append(frames, Durability::Synced, before_sync);
}

DbResult<std::uint64_t> Wal::append(std::span<const WalRecord> records, Durability durability,
                                    const std::function<void()>& before_sync) {
  // The batch's room is reserved once: a buffer grown by doubling would
  // hold a large value's text twice over while it moves.
  std::size_t room = 0;
  for (const WalRecord& record : records) room += record.json_size_hint();
  FrameBatch frames;
  frames.reserve(room);
  for (const WalRecord& record : records) {
    // Nothing has been written yet, so one bad record rejects the whole batch and leaves the log
    // as it was.
    if (auto added = frames.add(record); !added) return std::unexpected(std::move(added.error()));
  }
  return append(frames, durability, before_sync);
}

DbResult<std::uint64_t> Wal::append(const FrameBatch& frames, Durability durability,
                                    const std::function<void()>& before_sync) {
  // `before_sync` runs while WalFile holds its file and position locks, so it must not call back
  // into this log. An empty batch returns the current position without calling it.
  auto at = file_->append(frames.bytes(), frames.records(), durability, before_sync);
  if (!at) return std::unexpected(DbError(std::move(at.error())));
  return *at;
}

DbResult<std::vector<WalRecord>> Wal::read_all() {
  std::vector<WalRecord> records;
  auto scanned = file_->scan(record_decoder(&records));
  if (!scanned) return std::unexpected(to_db_error(std::move(scanned.error())));
  ZLOG(Info, kTarget, "Read {} records from WAL", records.size());
  return records;
}

void Wal::flush() { file_->flush(); }

DbResult<void> Wal::restart() {
  // Taken first, because the restart sets the position back to the header's size.
  const std::uint64_t dropped = file_->position();
  if (auto r = file_->restart(); !r) return std::unexpected(DbError(std::move(r.error())));
  ZLOG(Info, kTarget, "WAL checkpoint: {} bytes of applied records dropped", dropped);
  return {};
}

bool Wal::holds_commit(const std::filesystem::path& path) {
  // Without O_CREAT a missing log stays missing and counts as holding no commit.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A record is its variant's name as the single key of a JSON object.
  const bool found = any_payload_starts_with(fd, R"({"Commit":)");
  ::close(fd);
  return found;
}

DbResult<WalScan> Wal::scan(int fd) {
  WalScan out;
  auto scanned = scan_frames(fd, record_decoder(&out.records));
  if (!scanned) return std::unexpected(to_db_error(std::move(scanned.error())));
  out.valid_end = scanned->valid_end;
  return out;
}

}  // namespace zudizid::wal
