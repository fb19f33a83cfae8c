// The write-ahead-log file: open with torn-tail cut, batch append with one
// write loop and one fsync, reads under the file lock, and the checkpoint
// that starts the file afresh.
//
// Invariant: between appends the file holds `position` bytes of the header
// and whole frames, then only zeros up to `allocated` (the file size). A
// checked log is grown by chunks of zeros (kPreallocation), written with the
// append that needs them: so the sync of most appends covers data blocks
// alone and no file size, which on ext4 saves a write of the inode per
// commit. The scan reads the zeros as the end (wal/frame_scan.h). An append
// that fails part-way is cut back to `position` before the lock is released,
// so a later append never lands behind garbage; if the cut itself fails the
// file refuses every further append until it is reopened. An append returns only after its bytes are durable, except an
// unsynced one, whose bytes become durable with the next append that syncs
// or with flush().
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/io_error.h"
#include "common/thread_annotations.h"
#include "wal/frame_scan.h"

namespace zudizid::wal {

// How much a checked log grows at a time, in zeros past its last frame: a
// small log doubles from kPreallocationMin, a large one grows by
// kPreallocation.
inline constexpr std::uint64_t kPreallocationMin = std::uint64_t{1} << 16;
inline constexpr std::uint64_t kPreallocation = std::uint64_t{1} << 20;

// Whether an append returns only once its bytes are durable.
enum class Durability : bool { Unsynced, Synced };

class WalFile {
 public:
  ~WalFile();
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  // Opens or creates the file (mode 0666 before the umask), scans it with
  // `decode` (records are not kept), cuts a torn tail and fsyncs the cut;
  // zeros past the last frame are kept as preallocated space. A
  // new file, or a legacy one without a whole frame, is given the log header.
  // A checkpoint's file left behind by a crash before its rename is removed.
  static std::expected<std::unique_ptr<WalFile>, FrameScanError> open(const std::filesystem::path& path,
                                                                       const FrameDecoder& decode);

  // Appends `batch` (whole checked frames of `records` records, as
  // append_frame(..., FrameFormat::Checked) makes them; a legacy log gets
  // them as legacy frames) and, when Synced,
  // fsyncs. Returns the offset at which the batch begins. An empty batch
  // writes nothing and returns the current position. Unsynced is for records
  // whose loss in a power cut changes nothing that recovery does.
  //
  // `before_sync`, when given, is called once the whole batch is written and
  // just before the fsync (or in its place, Unsynced), under the file lock:
  // for starting work elsewhere that overlaps the sync. A failed write never
  // calls it. Callers must not append from inside it. The batch's bytes are
  // not read from then on: it may release them.
  std::expected<std::uint64_t, common::IoError> append(std::string_view batch, std::size_t records,
                                                       Durability durability = Durability::Synced,
                                                       const std::function<void()>& before_sync = {})
      EXCLUDES(file_mu_, position_mu_);

  // Scans the file from offset 0 under the file lock.
  std::expected<FrameScanResult, FrameScanError> scan(const FrameDecoder& decode);

  // Replaces the file by one that holds only the log header: a new file
  // written and synced beside it, renamed over it, the directory synced.
  // The caller guarantees that every record in the file is applied and
  // durable elsewhere. A failure before the rename leaves the file as it was;
  // a failure to sync the directory after it refuses further appends.
  std::expected<void, common::IoError> restart();

  // Returns once no append is in progress and every appended byte is
  // durable (an fsync only when an unsynced append is pending).
  void flush();

  // The end of the last frame (the file may be longer: zeros).
  std::uint64_t position() const;
  const std::filesystem::path& path() const { return path_; }
  FrameFormat format() const;

 private:
  WalFile(std::filesystem::path path, int fd, std::uint64_t position, std::uint64_t allocated, FrameFormat format)
      : path_(std::move(path)),
        fd_(fd),
        format_(format),
        allocated_(allocated),
        position_(position),
        durable_end_(position) {}

  // Cuts the file back to `position` after a failed append. Returns false
  // when the file could not be restored.
  bool undo_failed_append(std::uint64_t position) REQUIRES(file_mu_);

  std::filesystem::path path_;
  mutable std::mutex file_mu_;
  int fd_ GUARDED_BY(file_mu_);
  FrameFormat format_ GUARDED_BY(file_mu_);
  bool poisoned_ GUARDED_BY(file_mu_) = false;
  std::uint64_t allocated_ GUARDED_BY(file_mu_);  // the file's size
  mutable std::mutex position_mu_ ACQUIRED_AFTER(file_mu_);
  std::uint64_t position_ GUARDED_BY(position_mu_);
  std::uint64_t durable_end_ GUARDED_BY(position_mu_);  // the bytes below it are durable
};

}  // namespace zudizid::wal
