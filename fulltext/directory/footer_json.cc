/*
 * Parses the footer JSON into a version and a CRC. Both levels use the same record reader, which
 * calls back once per field; the callback stores the value and marks the field as seen. Missing
 * fields are looked for only after the record has ended, and every parse error is turned into an
 * I/O error at the end.
 */
#include <fmt/format.h>

#include "fulltext/common/json_de.h"
#include "fulltext/directory/footer.h"

namespace fendral {

namespace {

using json_de::De;
template <class T>
using JResult = json_de::Result<T>;

JResult<Version> read_version(De& de) {
  Version v;
  bool has[4] = {};
  // Never destroyed: a reader opened on a detached watch-callback thread may
  // still be reading it while the process runs its static destructors.
  static const std::vector<std::string_view>& kFields =
      *new std::vector<std::string_view>{"major", "minor", "patch", "index_format_version"};
  auto r = de.record("struct Version", kFields, [&](std::string_view key) -> JResult<bool> {
    uint32_t* slot = nullptr;
    for (size_t i = 0; i < 4; ++i) {
      if (key == kFields[i]) {
        slot = i == 0 ? &v.major : i == 1 ? &v.minor : i == 2 ? &v.patch : &v.index_format_version;
        has[i] = true;
      }
    }
    // False tells the record reader that the key is not one of ours; nothing has been read from
    // the input for it.
    if (!slot) return false;
    auto n = de.u32();
    if (!n) return std::unexpected(n.error());
    *slot = *n;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  // Finds the first field that was not seen. In the array form its index is also the number of
  // elements given: [0,26] stops at i = 2 and reports "invalid length 2", while an object names
  // the missing key.
  for (size_t i = 0; i < 4; ++i) {
    if (has[i]) continue;
    if (de.seq_len()) {
      return std::unexpected(de.custom(fmt::format("invalid length {}, expected struct Version with 4 elements", i)));
    }
    return std::unexpected(de.missing(kFields[i]));
  }
  return v;
}

}  // namespace

IoResult<Footer> Footer::from_json(std::string_view text) {
  De de(text);
  Footer footer;
  bool has_version = false, has_crc = false;
  auto r = de.record("struct Footer", {"version", "crc"}, [&](std::string_view key) -> JResult<bool> {
    if (key == "version") {
      auto v = read_version(de);
      if (!v) return std::unexpected(v.error());
      footer.version = *v;
      has_version = true;
      return true;
    }
    if (key == "crc") {
      auto c = de.u32();
      if (!c) return std::unexpected(c.error());
      footer.crc = *c;
      has_crc = true;
      return true;
    }
    return false;
  });
  auto check = [&]() -> JResult<void> {
    if (!r) return std::unexpected(r.error());
    if (!has_version || !has_crc) {
      if (de.seq_len()) {
        return std::unexpected(
            de.custom(fmt::format("invalid length {}, expected struct Footer with 2 elements", *de.seq_len())));
      }
      return std::unexpected(de.missing(has_version ? "crc" : "version"));
    }
    // Runs last, so a missing field is reported before anything wrong behind the record.
    return de.finish();
  }();
  if (!check) {
    const auto& e = check.error();
    // A message that starts with "EOF" means the text ended too early, and callers can tell that
    // from malformed JSON by the error kind.
    auto kind = e.message.rfind("EOF", 0) == 0 ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData;
    return io_fail(kind, e.to_string());
  }
  return footer;
}

}  // namespace fendral
