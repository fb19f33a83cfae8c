// What the log, recovery and the segment accountant need of the running
// configuration: the directory in use, the segment size, whether the database
// is temporary, and the open log file `db`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "kv/file_io.h"
#include "kv/io_pool/io_pool.h"

namespace kelm::pagecache {

struct LogConfig {
  std::filesystem::path path;  // the database directory in use
  uint64_t segment_size = 512 * 1024;
  bool temporary = false;
  std::shared_ptr<File> file;  // `db`, opened for reading and writing
  // Every IO-pool job of this log; waited for before the log lets go of `db`.
  std::shared_ptr<io_pool::JobGroup> jobs = std::make_shared<io_pool::JobGroup>();
  // When set, the log syncs its blob files through what this returns for
  // each, as it reads and writes `db` through `file` (tests put a file in
  // front that fails its syncs).
  std::function<std::shared_ptr<File>(std::shared_ptr<File>)> blob_file_wrapper;

  std::filesystem::path blob_dir() const { return path / "blobs"; }
};

}  // namespace kelm::pagecache
