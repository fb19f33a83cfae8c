#include "kv/damage.h"

#include <fmt/format.h>

namespace kelm {

Error damaged_file(const std::filesystem::path& file, std::string_view what) {
  return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::InvalidData,
                                            fmt::format("the store file {} is damaged: {}", file.string(), what)));
}

}  // namespace kelm
