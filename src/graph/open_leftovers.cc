#include "graph/open_leftovers.h"

#include <array>
#include <string_view>
#include <system_error>

#include "common/directory.h"

namespace zudizid::graph {

namespace fs = std::filesystem;

namespace {

// Names an open creates in the database directory (temporary names of the
// engine's atomic writes begin with one of them and a dot).
bool is_database_entry(std::string_view name) {
  constexpr std::array<std::string_view, 6> kNames = {"conf", "db", "blobs", "zovov.wal", "indexes", "snap"};
  for (std::string_view known : kNames) {
    if (name == known || (name.starts_with(known) && name.size() > known.size() && name[known.size()] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

OpenLeftovers::OpenLeftovers(const fs::path& dir) : dir_(dir.empty() ? fs::path(".") : dir) {
  std::error_code ec;
  const bool exists = fs::exists(dir_, ec);
  if (ec) return;  // unknown: nothing will be removed
  if (exists) {
    auto entries = common::list_directory(dir_);
    if (!entries) return;  // unknown: nothing will be removed
    for (auto& entry : *entries) present_.insert(std::move(entry.name));
    known_ = true;
    return;
  }
  // The topmost ancestor that does not exist yet is what the open creates.
  fs::path missing = dir_;
  for (;;) {
    fs::path parent = missing.parent_path();
    if (parent.empty() || parent == missing) break;
    const bool parent_exists = fs::exists(parent, ec);
    if (ec || parent_exists) break;
    missing = parent;
  }
  created_root_ = missing;
  known_ = true;
}

void OpenLeftovers::remove() const {
  if (!known_) return;
  // Best effort: what cannot be removed stays.
  if (!created_root_.empty()) {
    (void)common::remove_tree(created_root_);
    return;
  }
  auto entries = common::list_directory(dir_);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (is_database_entry(entry.name) && !present_.contains(entry.name)) (void)common::remove_tree(dir_ / entry.name);
  }
}

}  // namespace zudizid::graph
