#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace zudizid::wal::testing {

class TempDir : public ::zudizid::testing::TempDir {
 public:
  TempDir() : ::zudizid::testing::TempDir("zudizid-wal-test") {}
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A log's bytes up to its last frame: without the zeros preallocated past
// it (a frame ends in a JSON brace, the header in a newline, never a zero).
inline std::string read_log(const std::filesystem::path& p) {
  std::string bytes = read_file(p);
  bytes.erase(bytes.find_last_not_of('\0') + 1);
  return bytes;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace zudizid::wal::testing
