/*
 * Replaces a file by writing a temporary beside it and renaming that over the target, so readers
 * see the old contents or the new, not a partial file. write_file_durably runs create, write,
 * sync, close, rename and directory sync in that order, and an error carries the step it happened
 * in. Once the temporary exists, a failure up to and including the rename unlinks it. With sync
 * off, both the file's and the directory's fsync are skipped.
 */
#include "common/durable_file.h"
#include "common/static_tls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace zudizid::common {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Opens the temporary for writing; fills `path` with its name.
std::expected<int, IoError> create_temp(const std::filesystem::path& target, const std::filesystem::path& dir,
                                        const DurableWriteOptions& options, std::filesystem::path& path) {
  if (options.temp_name == DurableWriteOptions::TempName::Suffix) {
    path = target;
    path += options.temp_suffix;
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, options.mode);
    if (fd < 0) return std::unexpected(last_os_error());
    return fd;
  }
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // splitmix64 over a per-thread state, seeded once from the device.
  ZUDIZID_STATIC_TLS thread_local uint64_t state = 0;
  // The low bit is forced to 1 so a freshly seeded state is not 0, the mark for unseeded.
  if (state == 0) state = (uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1;
  auto next = [] {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kChars[next() % 62]);
    path = dir / name;
    // O_EXCL makes creation fail when the name is taken, so another writer's temporary is never
    // opened; only that collision leads to a new name.
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, options.mode);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return std::unexpected(last_os_error());
  }
  path.clear();
  return std::unexpected(IoError(IoErrorKind::AlreadyExists,
                                 "too many temporary files exist at path " + debug_quote(dir.string())));
}

}  // namespace

std::expected<void, DurableWriteError> write_file_durably(const std::filesystem::path& target,
                                                          std::span<const std::uint8_t> bytes,
                                                          const DurableWriteOptions& options) {
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as "data.bin" has no parent, so the current directory stands in.
  const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
  std::filesystem::path temp;
  auto fd = create_temp(target, dir, options, temp);
  if (!fd) return std::unexpected(DurableWriteError{DurableWriteStep::CreateTemp, std::move(fd.error()), temp});

  // Takes errno by value because unlink may overwrite it; callers that close the file first save
  // it before that.
  auto fail = [&](DurableWriteStep step, int saved_errno) {
    ::unlink(temp.c_str());
    return std::unexpected(DurableWriteError{step, IoError::from_os(saved_errno), temp});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(*fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(*fd);
      return fail(DurableWriteStep::Write, saved);
    }
    // write may take fewer bytes than offered: 4096 of 10000 leaves 5904 for the next turn.
    done += static_cast<std::size_t>(n);
  }
  if (options.sync && fsync_retrying(*fd) != 0) {
    int saved = errno;
    ::close(*fd);
    return fail(DurableWriteStep::SyncFile, saved);
  }
  // close can report a deferred write error (network file systems).
  if (::close(*fd) != 0 && errno != EINTR) return fail(DurableWriteStep::SyncFile, errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(DurableWriteStep::Rename, errno);
  if (!options.sync) return {};
  // The rename itself is sure to last through a crash only once the directory is synced. On
  // failure here the target already has the new contents, and the temporary's name no longer
  // exists.
  if (auto r = sync_directory(dir); !r)
    return std::unexpected(DurableWriteError{DurableWriteStep::SyncDirectory, std::move(r.error()), temp});
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(last_os_error());
  int rc = fsync_retrying(fd);
  // Read before close, which may change errno; it is used only when rc reports a failure.
  IoError err = last_os_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(std::move(err));
  return {};
}

}  // namespace zudizid::common
