// Listing and removing directories with running out of memory as an error.
//
// std::filesystem's error_code overloads (directory_iterator's increment,
// remove_all) are noexcept, yet they allocate: a std::bad_alloc inside them
// ends the process. The opens list their directories at a time when an
// address-space limit may leave no memory, and must answer an error naming
// memory instead. These read a directory through the C library's stream and
// return OutOfMemory, or the OS error, as a value.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/io_error.h"

namespace zudizid::common {

struct DirectoryEntry {
  std::string name;  // the entry's own name, not its path
  bool is_directory = false;  // a symbolic link counts as what it is, not what it names
};

// The entries of `dir` other than "." and "..", in no particular order.
std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& dir);

// Removes `path` and, when it is a directory, everything below it. A path
// that does not exist is no error.
std::expected<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace zudizid::common
