// What a running engine keeps of its configuration: the `conf` file of a
// database directory, the `db` file lock, and the `RunningConfig` an open
// engine holds. The `Config` record itself is public (kv/public/config.h).
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "kv/error.h"
#include "kv/public/config.h"

namespace kelm::config {

// The content of a directory's `conf` file.
struct StoredParameters {
  uint64_t segment_size = 0;
  bool use_compression = false;
  std::pair<uint64_t, uint64_t> version{0, 0};

  static Result<StoredParameters> parse(std::span<const uint8_t> text);
};

// The conf text for a record (three lines, no trailer).
std::string conf_text(const Inner& inner);

// The open, locked log file `db`; closing it releases the lock.
class LogFile {
 public:
  LogFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// What a running engine holds: its own configuration handle and the log file.
struct RunningConfig {
  Config inner;
  std::shared_ptr<LogFile> file;

  const Inner& operator*() const { return inner.inner(); }
  const Inner* operator->() const { return &inner.inner(); }
  Result<void> global_error() const;
  void set_global_error(const Error& e) const;
  std::filesystem::path get_path() const { return inner->get_path(); }
};

}  // namespace kelm::config
