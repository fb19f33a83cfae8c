// Damage to the files of a store: what an open or a read finds when a file
// was cut short, zeroed, deleted or replaced behind the engine's back. Such
// findings are the disk's doing, not broken invariants of the engine, so they
// are reported as an Io error of the invalid-data kind naming the file:
//
//   IO error: the store file /path/db is damaged: it is missing
//
// The ReportableBug texts stay for states the engine itself should never
// reach.
#pragma once

#include <filesystem>
#include <string_view>

#include "kv/error.h"

namespace kelm {

// "the store file {file} is damaged: {what}", kind InvalidData.
Error damaged_file(const std::filesystem::path& file, std::string_view what);

}  // namespace kelm
