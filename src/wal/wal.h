// The write-ahead log "zovov.wal": committed transactions are appended as
// JSON records before their writes are applied, and read back at open for
// recovery.
//
// One handle per open graph, shared by every clone of the graph handle.
// Appends, read_all and flush serialise on the file lock; an append returns
// only after its records are durable (one write loop and one fsync per
// batch), except an unsynced one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "storage/db_error.h"
#include "wal/wal_file.h"
#include "wal/frame_batch.h"
#include "wal/wal_record.h"

namespace zudizid::wal {

// The log file's name in a database directory.
inline constexpr const char* kWalFileName = "zovov.wal";

// "zovov--{uuid}.wal" in the system temporary directory, for an in-memory
// database; a fresh random id per call.
std::filesystem::path in_memory_wal_path();

struct WalScan {
  std::vector<WalRecord> records;
  std::uint64_t valid_end = 0;
};

class Wal {
 public:
  // Opens or creates the log, cuts a torn tail and returns the handle.
  // Damage in the middle of the log (a bad frame with whole records behind
  // it) fails the open instead of dropping those records.
  static DbResult<std::unique_ptr<Wal>> open(const std::filesystem::path& path);

  // Appends the records as consecutive frames; returns the offset at which
  // the batch begins. A record that cannot be serialised fails the append
  // before anything is written.
  // `before_sync` as for WalFile::append: called once the records are
  // written and before their fsync, never when the write fails.
  DbResult<std::uint64_t> append_batch(std::span<const WalRecord> records,
                                       const std::function<void()>& before_sync = {});
  // The same for records encoded already (checked as they were added).
  DbResult<std::uint64_t> append_batch(const FrameBatch& frames, const std::function<void()>& before_sync = {});
  // The same without waiting for the records to be durable: they become so
  // with the next append_batch or flush. For records whose loss in a power
  // cut changes nothing that recovery does (an Abort: a transaction without
  // its Commit record is not replayed either way).
  DbResult<std::uint64_t> append_unsynced(std::span<const WalRecord> records);

  // Every record of the log, in file order.
  DbResult<std::vector<WalRecord>> read_all();

  // Returns once no append is in progress and every appended record is
  // durable.
  void flush();

  // The checkpoint: drops every record, leaving a log that holds only its
  // header. The caller guarantees that every record is applied and the
  // store durable, and that no commit is being logged meanwhile (records
  // appended concurrently are dropped too).
  DbResult<void> restart();

  const std::filesystem::path& path() const { return file_->path(); }
  std::uint64_t position() const { return file_->position(); }

  // Scans a file from offset 0: the records and the valid end.
  static DbResult<WalScan> scan(int fd);

  // Whether the log file at `path` holds a Commit record, judged quietly
  // from the leading bytes of its frames: nothing is decoded or logged, and
  // a file that cannot be read or a torn frame ends the look (false). For
  // choosing work ahead of the real read, never for recovery.
  static bool holds_commit(const std::filesystem::path& path);

 private:
  explicit Wal(std::unique_ptr<WalFile> file) : file_(std::move(file)) {}
  DbResult<std::uint64_t> append(std::span<const WalRecord> records, Durability durability,
                                 const std::function<void()>& before_sync);
  DbResult<std::uint64_t> append(const FrameBatch& frames, Durability durability,
                                 const std::function<void()>& before_sync);
  std::unique_ptr<WalFile> file_;
};

}  // namespace zudizid::wal
