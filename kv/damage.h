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

// An error of the store in directory `dir` as the open reports it: a
// Corruption (a message, a blob or the snapshot's page table failing its
// checks while the open reads them) becomes damaged_file naming the blob
// file it was read from, or the log `db`; every other error is unchanged.
Error name_damaged_file(Error error, const std::filesystem::path& dir);

}  // namespace kelm
