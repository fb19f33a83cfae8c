/*
 * Turns failed checks into Io errors that name the broken file: name_damaged_file sorts the cases
 * and damaged_file words them.
 */
#include "kv/damage.h"

#include <fmt/format.h>

#include "kv/pagecache/blob_io.h"

namespace kelm {

Error damaged_file(const std::filesystem::path& file, std::string_view what) {
  return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::InvalidData,
                                            fmt::format("the store file {} is damaged: {}", file.string(), what)));
}

Error name_damaged_file(Error error, const std::filesystem::path& dir) {
  const auto* c = error.get_if<Error::Corruption>();
  if (!c) return error;
  // The blob test comes first because a blob has a file of its own, while other messages lie in
  // `db`: one at offset 4096 there is reported as "the message at byte 4096".
  if (c->at && c->at->is_blob())
    return damaged_file(pagecache::blob_io::blob_path(dir, c->at->blob),
                        "its contents do not match their checksum (the file was cut short, zeroed or overwritten)");
  if (c->at)
    return damaged_file(dir / "db", fmt::format("the message at byte {} fails its checks (the file was cut short, "
                                                "zeroed or overwritten)",
                                                c->at->offset));
  return damaged_file(dir / "db", "its contents fail their checks (the file was cut short, zeroed or overwritten)");
}

}  // namespace kelm
