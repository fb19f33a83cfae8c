/*
 * Writes and reads the tail that closes an index file. On the way out, body bytes pass through a
 * proxy that keeps a running CRC-32 and, once terminated, adds the JSON, its length and the magic
 * number. On the way in, the file is taken apart from its end: the fixed 8-byte tail gives the
 * JSON length, which in turn gives the place where the body stops. The CRC is only carried here;
 * comparing it with the body is left to the caller of split_footer.
 */
#include "fulltext/directory/footer.h"

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/le_bytes.h"

namespace fendral {

const Version& engine_version() {
  static const Version v{0, 26, 1, 7};
  return v;
}

std::string Footer::to_json() const {
  std::string out;
  out.reserve(128);
  out += fmt::format(R"({{"version":{{"major":{},"minor":{},"patch":{},"index_format_version":{}}},"crc":{}}})",
                     version.major, version.minor, version.patch, version.index_format_version, crc);
  return out;
}

IoResult<size_t> FooterProxy::write(std::span<const uint8_t> bytes) {
  if (!inner_ || !crc_) contract_violation("called `Option::unwrap()` on a `None` value");
  auto n = inner_->write(bytes);
  if (!n) return n;
  // The inner writer may take fewer bytes than it was offered, so only the first n are hashed.
  // Hashing them all would count the rest twice when the caller offers it again.
  crc_ = zudizid::common::crc32(*crc_, bytes.data(), *n);
  return n;
}

IoResult<void> FooterProxy::flush() {
  if (!inner_) contract_violation("called `Option::unwrap()` on a `None` value");
  return inner_->flush();
}

IoResult<void> FooterProxy::terminate_ref() {
  if (!inner_ || !crc_) contract_violation("called `Option::unwrap()` on a `None` value");
  uint32_t crc = *crc_;
  // Both members are emptied before the first footer byte goes out, so a write or a second
  // terminate_ref after this ends in contract_violation instead of adding bytes behind the footer.
  // This holds even when one of the writes below fails.
  crc_.reset();
  std::unique_ptr<TerminatingWrite> inner = std::move(inner_);
  Footer footer{engine_version(), crc};
  std::string json = footer.to_json();
  std::vector<uint8_t> tail;
  zudizid::common::append_le<uint32_t>(tail, static_cast<uint32_t>(json.size()));
  zudizid::common::append_le<uint32_t>(tail, kFooterMagic);
  if (auto r = inner->write_all(json); !r) return r;
  if (auto r = inner->write_all(std::span<const uint8_t>(tail.data(), 4)); !r) return r;
  if (auto r = inner->write_all(std::span<const uint8_t>(tail.data() + 4, 4)); !r) return r;
  return inner->terminate_ref();
}

IoResult<std::pair<Footer, FileSlice>> split_footer(const FileSlice& file) {
  size_t len = file.len();
  if (len < 4) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 4 bytes (len={}).", len));
  }
  if (len < 8) {
    // Too short for the 8-byte tail: corrupt, never read before the start.
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than 8 bytes (len={}).", len));
  }
  auto tail = file.read_range(len - 8, len);
  if (!tail) return std::unexpected(tail.error());
  const uint8_t* p = tail->data();
  uint32_t json_len = zudizid::common::load_le<uint32_t>(p);
  uint32_t magic = zudizid::common::load_le<uint32_t>(p + 4);
  if (magic != kFooterMagic) {
    return io_fail(IoErrorKind::InvalidData,
                   "Footer magic byte mismatch. File corrupted or index was created using old an Fendral version "
                   "which is not supported anymore. Please use Fendral 0.15 or above to recreate the index.");
  }
  if (json_len > kFooterMaxJsonLen) {
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the "
                               "index was created with a different & old version of Fendral.",
                               json_len));
  }
  if (len < uint64_t{json_len} + 8) {
    return io_fail(IoErrorKind::UnexpectedEof,
                   fmt::format("File corrupted. The file is smaller than it's footer bytes (len={}).",
                               uint64_t{json_len} + 8));
  }
  // With a file of 1000 bytes and a JSON of 80, the body is 0..912, the JSON 912..992 and the tail
  // 992..1000. The check above keeps the subtraction from wrapping; an empty body is allowed.
  size_t body_len = len - json_len - 8;
  auto json = file.read_range(body_len, len - 8);
  if (!json) return std::unexpected(json.error());
  auto footer = Footer::from_json(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->len()));
  if (!footer) return std::unexpected(footer.error());
  return std::pair<Footer, FileSlice>(*footer, file.sub_slice(0, body_len));
}

}  // namespace fendral
