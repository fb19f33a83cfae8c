/*
 * Lists a directory through the C library's stream and removes trees by recursion on that listing.
 * A listing is read completely and its stream closed before remove_tree deletes anything, so
 * deletion never disturbs a read in progress and deep trees hold no stream open per level.
 * Allocation failures are caught in both functions and returned as errors.
 */
#include "common/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace zudizid::common {

namespace {

IoError out_of_memory() { return IoError(IoErrorKind::OutOfMemory, "out of memory"); }

struct DirCloser {
  DIR* dir;
  ~DirCloser() { closedir(dir); }
};

}  // namespace

std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& dir) {
  try {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(last_os_error());
    DirCloser closer{d};
    std::vector<DirectoryEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(last_os_error());
        return out;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems give no type, so the entry itself is asked, without following links; if
      // that fails it counts as no directory.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      out.push_back(DirectoryEntry{e->d_name, is_dir});
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  try {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(last_os_error());
    }
    if (S_ISDIR(st.st_mode)) {
      auto entries = list_directory(path);
      if (!entries) return std::unexpected(entries.error());
      for (const DirectoryEntry& e : *entries) {
        if (auto r = remove_tree(path / e.name); !r) return r;
      }
      if (rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
      return {};
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

}  // namespace zudizid::common
