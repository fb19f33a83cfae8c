/*
 * Turns a list of index records into bytes and back, and supplies the blank-name checks and the
 * debug text for such records. The encoder writes a count, the entries and a 12-byte checksum
 * trailer; the decoder checks and strips that trailer first, then reads the rest in order through
 * a bounds-checked cursor. Nothing in the bytes names a field, so both sides must keep the same
 * field order and widths. Decoding is all or nothing: the first bad field ends it with an error
 * text and no partial list.
 */
#include "index/index_metadata.h"

#include <fmt/format.h>

#include <cstring>

#include "common/crc32c.h"
#include "common/le_bytes.h"

namespace zudizid::index {

namespace {

// The 8-byte length comes first, so "ab" takes 10 bytes and an empty string 8. `s` must be valid
// UTF-8, since Reader::str refuses anything else.
void put_str(std::string& out, const std::string& s) {
  common::append_le<std::uint64_t>(out, s.size());
  out += s;
}

// Decodes one code point at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF included).
std::size_t utf8_next(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t len;
  char32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Subtracting keeps this from wrapping, as `i` is below the size here. A sequence cut off by the
  // end of the string is invalid.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with v = 3 and gives (3 << 6) | 0x29 =
    // 0xE9.
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte sequence must
  // reach.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_next(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The code points with Unicode's White_Space property; the zero-width space U+200B is not among
// them.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Works byte by byte; bytes from 0x80 up pass unchanged, so multi-byte characters stay whole.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

// A forward cursor over bytes it does not own. Every read checks the space left before moving, so
// `pos_` never passes the end and remaining() cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::expected<std::uint64_t, std::string> u64() {
    if (remaining() < 8) return eof();
    const std::uint64_t v = common::load_le<std::uint64_t>(bytes_.data() + pos_);
    pos_ += 8;
    return v;
  }

  std::expected<std::uint32_t, std::string> u32() {
    if (remaining() < 4) return eof();
    const std::uint32_t v = common::load_le<std::uint32_t>(bytes_.data() + pos_);
    pos_ += 4;
    return v;
  }

  std::expected<std::string, std::string> str(std::string_view what) {
    auto len = u64();
    if (!len) return std::unexpected(len.error());
    // Compared with what is left, not as `pos_ + *len`, which a huge damaged length could wrap
    // past the check.
    if (*len > remaining()) return eof();
    std::string_view s = bytes_.substr(pos_, *len);
    if (!valid_utf8(s)) {
      // The position reported is where the string starts, not the offending byte.
      return std::unexpected(fmt::format("invalid UTF-8 in {} at byte {}", what, pos_));
    }
    pos_ += *len;
    return std::string(s);
  }

 private:
  std::unexpected<std::string> eof() const {
    return std::unexpected(fmt::format("unexpected end of input at byte {}", pos_));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Smallest encoded entry: three empty strings and the fixed fields.
constexpr std::uint64_t kMinEntryBytes = 44;

}  // namespace

// An empty string counts as blank; one with invalid UTF-8 does not.
bool is_blank(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_next(s, i, &cp);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

// Returns the message for the first fault, label before property, or nullopt when both are usable.
std::optional<std::string> index_definition_fault(std::string_view label, std::string_view property) {
  if (is_blank(label)) return std::string("Index label must not be empty or whitespace only");
  if (is_blank(property)) return std::string("Index property must not be empty or whitespace only");
  return std::nullopt;
}

std::string debug_string(const IndexMetadata& m) {
  return fmt::format(
      "IndexMetadata {{ name: {}, label: {}, property: {}, index_type: {}, created_at: {}, "
      "size: {} }}",
      debug_quote(m.name), debug_quote(m.label), debug_quote(m.property),
      index_type_name(m.index_type), to_iso8601(m.created_at), m.size);
}

namespace {

// Eight bytes: seven letters and 0x01. With the 4-byte checksum they make up kTrailerSize.
constexpr std::string_view kChecksumMark{"ZIDXCRC\x01", 8};
constexpr std::size_t kTrailerSize = 12;

// The entries' bytes: all of them without a trailer, else those the
// trailer's checksum vouches for.
std::expected<std::string_view, std::string> checked_content(std::string_view bytes) {
  // Past this test there are at least 12 bytes, so the subtractions below cannot wrap.
  if (!has_checksum_trailer(bytes)) return bytes;
  const std::string_view content = bytes.substr(0, bytes.size() - kTrailerSize);
  const std::uint32_t stored = common::load_le<std::uint32_t>(bytes.data() + bytes.size() - 4);
  if (common::crc32c(content) != stored) {
    return std::unexpected(std::string("its checksum does not match its content"));
  }
  return content;
}

}  // namespace

// An empty list still encodes to 20 bytes: the count and the trailer.
std::string encode_metadata(const std::vector<IndexMetadata>& entries) {
  std::string out;
  common::append_le<std::uint64_t>(out, entries.size());
  for (const auto& e : entries) {
    put_str(out, e.name);
    put_str(out, e.label);
    put_str(out, e.property);
    common::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(e.index_type));
    // Only whole seconds are kept. A negative time survives the unsigned cast, as decoding casts
    // it back.
    common::append_le<std::uint64_t>(out, static_cast<std::uint64_t>(e.created_at.seconds));
    common::append_le<std::uint64_t>(out, e.size);
  }
  // Taken before the mark is appended, because checked_content sums only the bytes ahead of the
  // trailer.
  const std::uint32_t crc = common::crc32c(out);
  out.append(kChecksumMark);
  common::append_le<std::uint32_t>(out, crc);
  return out;
}

std::expected<std::vector<IndexMetadata>, std::string> decode_metadata(std::string_view bytes) {
  auto content = checked_content(bytes);
  if (!content) return std::unexpected(content.error());
  Reader r(*content);
  auto count = r.u64();
  if (!count) return std::unexpected(count.error());
  std::vector<IndexMetadata> out;
  // The count is unproven input, so the reservation is capped by what could fit: an entry needs at
  // least 3 * 8 + 4 + 8 + 8 = 44 bytes, so 100 bytes left reserve at most 2. A count too large
  // then fails in the loop at the end of input.
  out.reserve(std::min<std::uint64_t>(*count, r.remaining() / kMinEntryBytes));
  for (std::uint64_t i = 0; i < *count; ++i) {
    IndexMetadata m;
    auto name = r.str("name");
    if (!name) return std::unexpected(name.error());
    auto label = r.str("label");
    if (!label) return std::unexpected(label.error());
    auto property = r.str("property");
    if (!property) return std::unexpected(property.error());
    auto tag = r.u32();
    if (!tag) return std::unexpected(tag.error());
    auto type = index_type_from_tag(*tag);
    if (!type) {
      return std::unexpected(fmt::format(
          "invalid value: integer `{}`, expected variant index 0 <= i < 4", *tag));
    }
    auto secs = r.u64();
    if (!secs) return std::unexpected(secs.error());
    const auto seconds = static_cast<std::int64_t>(*secs);
    if (!is_legal_timestamp(seconds)) {
      return std::unexpected(fmt::format("value is not a legal timestamp: {}", seconds));
    }
    auto size = r.u64();
    if (!size) return std::unexpected(size.error());
    m.name = std::move(*name);
    m.label = std::move(*label);
    m.property = std::move(*property);
    m.index_type = *type;
    m.created_at = UtcTime{seconds, 0};
    m.size = *size;
    out.push_back(std::move(m));
  }
  // A file without the trailer is trusted only where it is exactly the
  // earlier layout: a damaged trailer or a cut file leaves bytes over.
  if (r.remaining() != 0) return std::unexpected(fmt::format("{} bytes follow its last entry", r.remaining()));
  return out;
}

// Looks for the mark only; whether the checksum matches is left to checked_content. The size test
// must come first, or the subtraction would wrap on short input.
bool has_checksum_trailer(std::string_view bytes) {
  return bytes.size() >= kTrailerSize && bytes.substr(bytes.size() - kTrailerSize, 8) == kChecksumMark;
}

}  // namespace zudizid::index
