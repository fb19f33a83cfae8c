/*
 * Stores index files in a folder of the local file system. Reads hand out shared memory mappings
 * found through a cache of weak references, new files go through a plain descriptor, and small
 * files are replaced by way of a temporary. Syncs either happen at once or, while deferral is on,
 * are collected and made up for by sync_deferred. Locks are flock locks on files in the folder,
 * and a detached thread polls meta.json once the first watch is registered. The folder's state is
 * held by shared pointer, and the polling thread stops after that state is destroyed.
 */
#include "fulltext/directory/mmap_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <cstdlib>
#include <set>
#include <utility>
#include <system_error>
#include <thread>

#include "common/crc32.h"
#include "common/durable_file.h"
#include "common/log.h"
#include "common/thread_name.h"
#include "common/thread_start.h"
#include "fulltext/common/utf8.h"

namespace fendral {

namespace {

constexpr const char* kTarget = "fendral::directory::mmap_directory";
constexpr const char* kWatcherTarget = "fendral::directory::mmap_directory::file_watcher";

// An absolute path is used as it stands: with root "/idx", "a" gives "/idx/a" while "/tmp/a" stays
// "/tmp/a".
std::string join(const std::string& root, const std::string& rel) {
  if (!rel.empty() && rel[0] == '/') return rel;
  return root + "/" + rel;
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, which
// atomic_write refuses.
std::string parent_of(const std::string& full) {
  size_t slash = full.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return full.substr(0, slash);
}

// Reads errno, so it has to be called before close or any other call that may overwrite the value.
IoError last_error() { return IoError::from_os(errno); }

// A read-only shared mapping of a whole file.
struct Mmap {
  void* addr = nullptr;
  size_t len = 0;
  ~Mmap() {
    if (addr) munmap(addr, len);
  }
};

// Shared between the directory and the polling thread. The thread holds its own reference to this
// object and not to the directory's state, so the directory can go away while a look is in
// progress.
struct FileWatcher {
  std::string path;
  WatchCallbackList callbacks;
  std::atomic<int> state{0};  // 0 not started, 1 running, 2 stop requested
};

// The syncs a directory has left for later while it defers them.
struct DeferredSyncs {
  std::mutex mu;
  bool on = false;
  std::set<std::string> files;  // full paths written since the last sync_deferred
  bool directory = false;

  // Notes `full` (empty: the directory only) when syncs are deferred.
  bool defer(const std::string& full) {
    std::lock_guard lock(mu);
    // False means that the caller has to do the sync itself; true means that it is now owed and
    // sync_deferred will do it.
    if (!on) return false;
    if (!full.empty()) files.insert(full);
    directory = true;
    return true;
  }
};

// Repeats the call when a signal interrupts it; any other failure is returned to the caller.
IoResult<void> data_sync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

// Raw writer of a new file: one descriptor, no buffer of its own; terminate
// makes the data durable, or notes it for later while syncs are deferred.
class MmapFileWriter final : public TerminatingWrite {
 public:
  // Takes ownership of the descriptor and closes it in the destructor. A writer dropped without
  // terminate_ref leaves the file in place, neither synced nor noted for later.
  MmapFileWriter(int fd, std::shared_ptr<DeferredSyncs> deferred, std::string full)
      : fd_(fd), deferred_(std::move(deferred)), full_(std::move(full)) {}
  ~MmapFileWriter() override { ::close(fd_); }
  IoResult<size_t> write(std::span<const uint8_t> bytes) override {
    // The system may accept only part of the bytes; the count goes back to the caller, which has
    // to offer the rest again.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(last_error());
    return static_cast<size_t>(n);
  }
  IoResult<void> flush() override { return {}; }
  IoResult<void> terminate_ref() override {
    if (deferred_->defer(full_)) return {};
    return data_sync(fd_);
  }

 private:
  int fd_;
  std::shared_ptr<DeferredSyncs> deferred_;
  std::string full_;
};

// Closing the descriptor releases the flock. The lock file stays in the folder, so its presence
// does not mean that anyone holds the lock.
class FileLock final : public DirectoryLock::Releaser {
 public:
  FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileLock() override {
    ZLOG(Debug, kTarget, "Releasing lock {}", debug_quote(path_));
    ::close(fd_);
  }

 private:
  std::string path_;
  int fd_;
};

// One look at the meta file: runs the callbacks when its lines changed since
// `remembered`.
void watch_once(FileWatcher& watcher, std::optional<uint32_t>& remembered) {
  // Opened by path at each look, because an atomic write puts a new file in place of the old one
  // and a descriptor kept open would go on showing the old content.
  int fd = ::open(watcher.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    IoError e = last_error();
    ZLOG(Warn, kWatcherTarget, "Failed to open meta file {}: {}", debug_quote(watcher.path), e.debug());
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<uint8_t> content;
  uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    content.insert(content.end(), buf, buf + n);
  }
  std::optional<uint32_t> crc = meta_file_lines_crc(content);
  // Nothing is remembered at first, so the first readable look runs the callbacks even if the file
  // has not changed since watch was called. Content that is not valid UTF-8 has no CRC and is
  // passed over.
  if (crc && crc != remembered) {
    ZLOG(Info, kWatcherTarget, "Meta file {} was modified", debug_quote(watcher.path));
    (void)watcher.callbacks.broadcast().wait();
    // Set only after the callbacks are done. If memory runs out before this, the old value stays
    // and the next look reports the change again.
    remembered = crc;
  }
}

void watcher_loop(std::shared_ptr<FileWatcher> watcher) {
  zudizid::common::set_current_thread_name("thread-fendral-meta-file-watcher");
  std::optional<uint32_t> remembered;
  // The stop request is seen only between looks, so the thread may live on for about one pause
  // after the directory is gone. A change that is undone within one pause goes unnoticed.
  while (watcher->state.load() == 1) {
    // An exception would end the process on this thread: a look that runs
    // out of memory is skipped, and the next one reads the file again.
    try {
      watch_once(*watcher, remembered);
    } catch (const std::bad_alloc&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

// Hashes the lines without their line ends, as one running CRC. "a\r\nb" and "a\nb" therefore give
// the same value, and so does "ab"; empty content gives 0, not nullopt. One line of invalid UTF-8
// makes the whole result nullopt.
std::optional<uint32_t> meta_file_lines_crc(std::span<const uint8_t> content) {
  uint32_t crc = 0;
  size_t i = 0;
  while (i < content.size()) {
    size_t j = i;
    while (j < content.size() && content[j] != '\n') ++j;
    size_t end = j;
    // Only a "\r" directly before a "\n" is dropped. One at the very end of the content, with no
    // "\n" behind it, is hashed as part of the line.
    if (j < content.size() && end > i && content[end - 1] == '\r') --end;
    auto line = content.subspan(i, end - i);
    if (!is_valid_utf8(line)) return std::nullopt;
    crc = zudizid::common::crc32(crc, line.data(), line.size());
    i = j + 1;
  }
  return crc;
}

struct MmapDirectory::State {
  std::string root_path;
  std::shared_ptr<FileWatcher> watcher;
  std::mutex cache_mu;
  // Keyed by full path. The references are weak, so the cache does not keep a file mapped; the
  // mapping ends with the last bytes handed out from it.
  std::unordered_map<std::string, std::weak_ptr<Mmap>> cache;
  std::shared_ptr<DeferredSyncs> deferred = std::make_shared<DeferredSyncs>();
  // Tells the polling thread to stop without waiting for it. The watcher object outlives this
  // state through the thread's own reference.
  ~State() { watcher->state.store(2); }
};

std::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenDirectoryError::does_not_exist(path));
  // The root becomes absolute and free of symbolic links, so paths built from it still work after
  // the process changes its working directory.
  char* canonical = ::realpath(path.c_str(), nullptr);
  if (!canonical) return std::unexpected(OpenDirectoryError::io(last_error(), path));
  std::string root(canonical);
  std::free(canonical);
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(OpenDirectoryError::not_a_directory(path));
  }
  auto state = std::make_shared<State>();
  state->root_path = root;
  state->watcher = std::make_shared<FileWatcher>();
  state->watcher->path = join(root, "meta.json");
  return MmapDirectory(std::move(state));
}

const std::string& MmapDirectory::root_path() const { return state_->root_path; }

std::string MmapDirectory::debug() const { return "MmapDirectory(" + debug_quote(state_->root_path) + ")"; }

std::expected<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::string& path) const {
  ZLOG(Debug, kTarget, "Open Read {}", debug_quote(path));
  std::string full = join(state_->root_path, path);
  // Held across the open and the mapping, so two threads asking for the same file end up sharing
  // one mapping instead of making two.
  std::lock_guard lock(state_->cache_mu);
  auto it = state_->cache.find(full);
  if (it != state_->cache.end()) {
    if (auto map = it->second.lock()) {
      // Address and length are copied out first, because map is moved in the call below and the
      // order in which arguments are evaluated is not fixed.
      auto* bytes = static_cast<const uint8_t*>(map->addr);
      size_t len = map->len;
      return std::make_shared<const OwnedBytesHandle>(OwnedBytes(bytes, len, std::move(map)));
    }
    state_->cache.erase(it);
  }
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    IoError e = last_error();
    if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(full));
    return std::unexpected(OpenReadError::io(e, full));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    IoError e = last_error();
    ::close(fd);
    return std::unexpected(OpenReadError::io(e, full));
  }
  // mmap refuses a length of zero, so an empty file is answered without a mapping and is not
  // cached.
  if (st.st_size == 0) {
    ::close(fd);
    return std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty());
  }
  size_t len = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  // Taken before close can change errno, and used only if the mapping failed. The mapping itself
  // stays valid after the descriptor is closed.
  IoError map_error = last_error();
  ::close(fd);
  if (addr == MAP_FAILED) return std::unexpected(OpenReadError::io(map_error, full));
  auto map = std::make_shared<Mmap>();
  map->addr = addr;
  map->len = len;
  state_->cache[full] = map;
  return std::make_shared<const OwnedBytesHandle>(OwnedBytes(static_cast<const uint8_t*>(addr), len, std::move(map)));
}

std::expected<void, DeleteError> MmapDirectory::delete_file(const std::string& path) const {
  std::string full = join(state_->root_path, path);
  // Bytes already mapped stay readable after this; the system frees the storage when the last
  // mapping is gone.
  if (::unlink(full.c_str()) != 0) {
    IoError e = last_error();
    if (e.kind() == IoErrorKind::NotFound) return std::unexpected(DeleteError::file_does_not_exist(path));
    return std::unexpected(DeleteError::io(e, path));
  }
  return {};
}

std::expected<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
  struct stat st;
  if (::stat(join(state_->root_path, path).c_str(), &st) == 0) return true;
  IoError e = last_error();
  if (e.kind() == IoErrorKind::NotFound) return false;
  return std::unexpected(OpenReadError::io(e, path));
}

std::expected<WriteHandle, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
  ZLOG(Debug, kTarget, "Open Write {}", debug_quote(path));
  std::string full = join(state_->root_path, path);
  // O_EXCL makes files write-once: an existing name fails with AlreadyExists instead of being
  // truncated under readers that have it mapped.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    IoError e = last_error();
    if (e.kind() == IoErrorKind::AlreadyExists) return std::unexpected(OpenWriteError::file_already_exists(path));
    return std::unexpected(OpenWriteError::io(e, path));
  }
  return std::make_unique<BufferedWriter>(std::make_unique<MmapFileWriter>(fd, state_->deferred, full));
}

// Returns a private copy and goes around the mapping cache, because files read this way get
// replaced and a cached mapping would keep showing the old content.
std::expected<std::vector<uint8_t>, OpenReadError> MmapDirectory::atomic_read(const std::string& path) const {
  std::string full = join(state_->root_path, path);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    IoError e = last_error();
    if (e.kind() == IoErrorKind::NotFound) return std::unexpected(OpenReadError::file_does_not_exist(path));
    return std::unexpected(OpenReadError::io(e, path));
  }
  std::vector<uint8_t> out;
  struct stat st;
  // The size is only a hint for the reservation. The loop below reads until the end of the file,
  // whatever fstat said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = last_error();
      ::close(fd);
      return std::unexpected(OpenReadError::io(e, path));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

IoResult<void> MmapDirectory::atomic_write(const std::string& path, std::span<const uint8_t> bytes) const {
  ZLOG(Debug, kTarget, "Atomic Write {}", debug_quote(path));
  std::string full = join(state_->root_path, path);
  std::string parent = parent_of(full);
  if (parent.empty()) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, fmt::format("Path {} does not have parent directory.", debug_quote(full))));
  }
  zudizid::common::DurableWriteOptions temp;
  // Each write gets its own temporary name, so two writers of the same path do not fill the same
  // temporary.
  temp.temp_name = zudizid::common::DurableWriteOptions::TempName::Unique;
  temp.mode = 0600;
  // The call both notes the file and decides: with deferral on it returns true and the write skips
  // its sync, with deferral off it returns false and the write syncs at once.
  temp.sync = !state_->deferred->defer(full);
  auto r = zudizid::common::write_file_durably(full, bytes, temp);
  if (r) return {};
  // Failures creating or filling the temporary name it; a temporary that
  // could not be created at all is reported as is.
  zudizid::common::DurableWriteError& e = r.error();
  bool names_temp = (e.step == zudizid::common::DurableWriteStep::CreateTemp && !e.temp.empty()) ||
                    e.step == zudizid::common::DurableWriteStep::Write;
  if (!names_temp) return std::unexpected(std::move(e.error));
  return std::unexpected(
      IoError(e.error.kind(), fmt::format("{} at path {}", e.error.display(), debug_quote(e.temp.string()))));
}

IoResult<void> MmapDirectory::sync_directory() const {
  // The empty name marks only the directory as owed and adds no file to the list.
  if (state_->deferred->defer("")) return {};
  return zudizid::common::sync_directory(state_->root_path);
}

void MmapDirectory::set_deferred_syncs(bool on) const {
  std::lock_guard lock(state_->deferred->mu);
  // Switching deferral off syncs nothing. What was noted before stays on the list until
  // sync_deferred is called.
  state_->deferred->on = on;
}

IoResult<void> MmapDirectory::sync_deferred() const {
  DeferredSyncs& d = *state_->deferred;
  std::set<std::string> files;
  bool directory = false;
  {
    std::lock_guard lock(d.mu);
    // The list is taken over under the lock and worked off outside it, so writers can note new
    // files while the slow syncs run.
    files.swap(d.files);
    directory = std::exchange(d.directory, false);
  }
  // What is not synced goes back on the list, for the next call.
  auto keep = [&](std::set<std::string>::iterator from, IoError e) -> IoResult<void> {
    std::lock_guard lock(d.mu);
    // With files a, b and c and a failure at b, a is done while b and c go back. The directory is
    // marked again too, since its sync comes last and has not succeeded yet.
    d.files.insert(from, files.end());
    d.directory = true;
    return std::unexpected(std::move(e));
  };
  for (auto it = files.begin(); it != files.end(); ++it) {
    // The writer's descriptor may be closed by now, so the file is opened again by name; a
    // read-only descriptor is enough for fdatasync.
    int fd = ::open(it->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Deleted since (a merged or collected segment): nothing to sync.
      if (errno == ENOENT) continue;
      return keep(it, last_error());
    }
    auto synced = data_sync(fd);
    ::close(fd);
    if (!synced) return keep(it, std::move(synced.error()));
  }
  // The directory is synced after the files, and also when only files were noted, so that their
  // names become as durable as their data.
  if (directory || !files.empty()) {
    if (auto r = zudizid::common::sync_directory(state_->root_path); !r) return keep(files.end(), std::move(r.error()));
  }
  return {};
}

// Replaces the default, where the file's existence is the lock. The file is opened without O_EXCL,
// so one left behind by an ended process is no obstacle: the system dropped its flock with the
// descriptor.
std::expected<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  std::string full = join(state_->root_path, lock.filepath);
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(LockError::io(last_error()));
  if (lock.is_blocking) {
    int rc;
    // A signal can interrupt the wait, which then starts again. A blocking lock has no time limit
    // here.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      IoError e = last_error();
      ::close(fd);
      return std::unexpected(LockError::io(e));
    }
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(LockError::busy());
  }
  // The descriptor now belongs to the lock object, and the lock is held until that object is
  // dropped.
  return DirectoryLock(std::make_unique<FileLock>(lock.filepath, fd));
}

Result<WatchHandle> MmapDirectory::watch(WatchCallback callback) const {
  // Subscribed before the thread starts, so the thread's first look already finds this callback.
  WatchHandle handle = state_->watcher->callbacks.subscribe(std::move(callback));
  int expected = 0;
  // Only the call that moves the state from 0 to 1 starts a thread. Later calls, and calls made at
  // the same time, just add their callback to the list.
  if (state_->watcher->state.compare_exchange_strong(expected, 1)) {
    try {
      zudizid::common::start_thread("meta-watcher", [w = state_->watcher] { watcher_loop(w); }).detach();
    } catch (const std::system_error& e) {
      // Back to "not started", so that a later watch can try to start the thread again.
      state_->watcher->state.store(0);
      std::string text = "Failed to spawn meta file watcher thread";
      if (zudizid::common::is_out_of_memory(e)) text += ": out of memory";
      return std::unexpected(FendralError::system_error(std::move(text)));
    }
  }
  return handle;
}

}  // namespace fendral
