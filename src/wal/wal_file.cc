#include "wal/wal_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <string>

#include "common/log.h"

namespace zudizid::wal {

namespace {

constexpr const char* kTarget = "zudizid::wal";

std::expected<void, common::IoError> fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(common::last_os_error());
  }
  return {};
}

// Makes appended bytes durable: fdatasync also syncs the file size the bytes
// need to be read back, and skips only the timestamps, so a commit does not
// pay for writing them.
std::expected<void, common::IoError> sync_appended(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(common::last_os_error());
  }
  return {};
}

// Makes a newly created directory entry durable.
std::expected<void, common::IoError> fsync_parent(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::last_os_error());
  auto r = fsync_fd(fd);
  ::close(fd);
  return r;
}

// Writes all of `bytes` at `offset`.
std::expected<void, common::IoError> write_all(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error());
    }
    if (w == 0) return std::unexpected(common::IoError(common::IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

// The same frames without their CRCs, for a legacy log.
std::string legacy_frames(std::string_view checked) {
  std::string out;
  out.reserve(checked.size());
  for (std::size_t p = 0; p + kCheckedFrameHeaderSize <= checked.size();) {
    const std::uint64_t n = read_frame_length(reinterpret_cast<const unsigned char*>(checked.data() + p));
    out.append(checked.substr(p, kFrameLengthSize));
    out.append(checked.substr(p + kCheckedFrameHeaderSize, n));
    p += kCheckedFrameHeaderSize + n;
  }
  return out;
}

// Where a checkpoint writes the file that replaces the log.
std::filesystem::path restart_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".checkpoint");
}

}  // namespace

WalFile::~WalFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<WalFile>, FrameScanError> WalFile::open(const std::filesystem::path& path,
                                                                      const FrameDecoder& decode) {
  // A checkpoint's file that was never renamed: the log is still the old one.
  std::error_code ignored;
  std::filesystem::remove(restart_path(path), ignored);
  struct stat before;
  bool existed = ::stat(path.c_str(), &before) == 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(common::last_os_error());
  auto fail = [&](FrameScanError e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  if (!existed) {
    if (auto r = fsync_parent(path); !r) return fail(r.error());
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(common::last_os_error());
  auto scanned = scan_frames(fd, decode);
  if (!scanned) {
    // A log the scan cannot read is damage to that file: name it.
    FrameScanError e = std::move(scanned.error());
    if (auto* corruption = std::get_if<FrameCorruption>(&e)) {
      corruption->file = path.string();
    } else if (auto* io = std::get_if<common::IoError>(&e); io->kind() == common::IoErrorKind::InvalidData) {
      e = common::IoError(common::IoErrorKind::InvalidData,
                          fmt::format("the log file {} is damaged: {}", path.string(), io->display()));
    }
    return fail(std::move(e));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t valid_end = scanned->valid_end;
  FrameFormat format = scanned->format;
  // Zeros behind the last frame are space an earlier append preallocated.
  std::uint64_t allocated = scanned->zero_tail ? size : valid_end;
  if (valid_end < size && !scanned->zero_tail) {
    ZLOG(Warn, kTarget,
         "WAL has a torn tail ({} bytes past the last valid record) — truncating (crash during append)",
         size - valid_end);
    if (::ftruncate(fd, static_cast<off_t>(valid_end)) != 0) return fail(common::last_os_error());
  }
  if (format == FrameFormat::Legacy && valid_end == 0) {
    // Nothing to keep: the log starts in the checked kind.
    if (auto r = write_all(fd, kLogHeader, 0); !r) return fail(r.error());
    format = FrameFormat::Checked;
    valid_end = kLogHeaderSize;
    allocated = kLogHeaderSize;
  }
  if (allocated != size) {
    if (auto r = fsync_fd(fd); !r) return fail(r.error());
  }
  ZLOG(Info, kTarget, "WAL opened at {}, size: {} bytes", path.string(), valid_end);
  return std::unique_ptr<WalFile>(new WalFile(path, fd, valid_end, allocated, format));
}

std::expected<std::uint64_t, common::IoError> WalFile::append(std::string_view batch, std::size_t records,
                                                              Durability durability,
                                                              const std::function<void()>& before_sync) {
  if (batch.empty()) return position();

  std::lock_guard file(file_mu_);
  std::lock_guard pos(position_mu_);
  if (poisoned_) {
    return std::unexpected(common::IoError(
        common::IoErrorKind::Other,
        fmt::format("WAL {} is unusable after a failed append that could not be undone; reopen the database",
                    path_.string())));
  }
  const std::uint64_t start = position_;
  // A failed write leaves the bytes before `start` as they were; a failed
  // fsync may have lost every byte since the last one that succeeded, so
  // those of unsynced appends are cut too (their loss changes nothing).
  auto fail = [&](common::IoError e, std::uint64_t cut) -> std::expected<std::uint64_t, common::IoError> {
    if (undo_failed_append(cut)) {
      position_ = cut;
      durable_end_ = cut;
    } else {
      poisoned_ = true;
    }
    return std::unexpected(std::move(e));
  };
  std::string legacy;
  std::string_view bytes = batch;
  if (format_ == FrameFormat::Legacy) bytes = legacy = legacy_frames(batch);
  if (auto w = write_all(fd_, bytes, start); !w) return fail(w.error(), start);
  const std::uint64_t end = start + bytes.size();
  if (end > allocated_ && format_ == FrameFormat::Checked) {
    // Grows the file by whole chunks of zeros now, so that the appends
    // after this one overwrite allocated blocks and leave the size alone.
    const std::uint64_t step = std::clamp(std::bit_floor(allocated_), kPreallocationMin, kPreallocation);
    const std::uint64_t grown = (end / step + 1) * step;
    if (auto w = write_all(fd_, std::string(grown - end, '\0'), end); !w) return fail(w.error(), start);
    allocated_ = grown;
  }
  allocated_ = std::max(allocated_, end);
  position_ = end;
  if (before_sync) before_sync();
  if (durability == Durability::Synced) {
    // One fsync makes every byte before it durable, an unsynced append's too.
    if (auto r = sync_appended(fd_); !r) return fail(r.error(), durable_end_);
    durable_end_ = position_;
  }
  ZLOG(Debug, kTarget, "WAL append_batch: {} record(s), {} bytes at position {}", records, bytes.size(), start);
  return start;
}

bool WalFile::undo_failed_append(std::uint64_t position) {
  // Bytes of a failed append (a partial write, or a write whose fsync failed
  // and whose pages the kernel may have dropped) must not stay in front of
  // the next batch. Cutting back and syncing the cut restores the invariant.
  allocated_ = position;
  if (::ftruncate(fd_, static_cast<off_t>(position)) != 0) {
    ZLOG(Error, kTarget, "WAL {}: cannot cut a failed append back to {}: {}", path_.string(), position,
         common::last_os_error().display());
    return false;
  }
  if (auto r = fsync_fd(fd_); !r) {
    ZLOG(Error, kTarget, "WAL {}: cannot sync the cut of a failed append: {}", path_.string(), r.error().display());
    return false;
  }
  return true;
}

std::expected<void, common::IoError> WalFile::restart() {
  std::lock_guard file(file_mu_);
  std::lock_guard pos(position_mu_);
  if (poisoned_) {
    return std::unexpected(common::IoError(
        common::IoErrorKind::Other,
        fmt::format("WAL {} is unusable after a failed append or checkpoint; reopen the database", path_.string())));
  }
  const std::filesystem::path fresh = restart_path(path_);
  int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(common::last_os_error());
  auto fail = [&](common::IoError e) -> std::expected<void, common::IoError> {
    ::close(fd);
    ::unlink(fresh.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = write_all(fd, kLogHeader, 0); !r) return fail(r.error());
  if (auto r = fsync_fd(fd); !r) return fail(r.error());
  if (::rename(fresh.c_str(), path_.c_str()) != 0) return fail(common::last_os_error());
  ::close(fd_);
  fd_ = fd;
  format_ = FrameFormat::Checked;
  allocated_ = kLogHeaderSize;
  position_ = kLogHeaderSize;
  durable_end_ = kLogHeaderSize;
  // Until the rename is durable, a power cut may bring the old file back and
  // lose what is appended to the new one.
  if (auto r = fsync_parent(path_); !r) {
    poisoned_ = true;
    return std::unexpected(r.error());
  }
  return {};
}

FrameFormat WalFile::format() const {
  std::lock_guard file(file_mu_);
  return format_;
}

std::expected<FrameScanResult, FrameScanError> WalFile::scan(const FrameDecoder& decode) {
  std::lock_guard file(file_mu_);
  return scan_frames(fd_, decode);
}

void WalFile::flush() {
  std::lock_guard file(file_mu_);
  std::lock_guard pos(position_mu_);
  if (durable_end_ == position_) return;
  if (auto r = sync_appended(fd_); !r) {
    ZLOG(Warn, kTarget, "WAL {}: fsync at flush failed: {}", path_.string(), r.error().display());
    return;
  }
  durable_end_ = position_;
}

std::uint64_t WalFile::position() const {
  std::lock_guard pos(position_mu_);
  return position_;
}

}  // namespace zudizid::wal
