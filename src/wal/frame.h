// Frames of the write-ahead log.
//
// A log written by this version begins with an 8-byte header, kLogHeader,
// followed by checked frames:
//   [0, 8)       N, the payload length, unsigned 64-bit little-endian
//   [8, 12)      CRC-32C of bytes [0, 8) and the payload, unsigned 32-bit
//                little-endian
//   [12, 12 + N) the payload: one record as compact JSON text
// A log written before checksums existed has no header: a plain sequence of
// frames from offset 0, each the length word and the payload. Its first
// length word's bytes 4..7 are zero (no record is 4 GiB), the header's are
// not, so the first eight bytes tell the two apart. Such a log is read as it
// is and gets appended frames of its own kind until the next checkpoint
// rewrites the file with the header.
//
// The end of the last frame that is whole (and, checked, matches its CRC)
// and decodes is the log's valid end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crc32c.h"

namespace zudizid::wal {

enum class FrameFormat : std::uint8_t { Legacy, Checked };

// Bytes 4..7 all non-zero: no legacy length word looks like it.
inline constexpr std::string_view kLogHeader{"ZWAL\xc3\xa7\x0d\x0a", 8};
inline constexpr std::uint64_t kLogHeaderSize = 8;

inline constexpr std::uint64_t kFrameLengthSize = 8;
inline constexpr std::uint64_t kFrameHeaderSize = 8;          // legacy: the length word
inline constexpr std::uint64_t kCheckedFrameHeaderSize = 12;  // length word and CRC

inline constexpr std::uint64_t frame_header_size(FrameFormat f) {
  return f == FrameFormat::Checked ? kCheckedFrameHeaderSize : kFrameHeaderSize;
}
// Where the first frame begins.
inline constexpr std::uint64_t first_frame_offset(FrameFormat f) {
  return f == FrameFormat::Checked ? kLogHeaderSize : 0;
}

inline void put_le(char* out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::uint64_t get_le(const unsigned char* p, std::size_t width) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < width; ++i) n |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return n;
}

inline std::uint64_t read_frame_length(const unsigned char* p) { return get_le(p, kFrameLengthSize); }

// The CRC a checked frame carries: of its length word, then its payload.
inline std::uint32_t frame_crc(const unsigned char* length_word, std::string_view payload) {
  return common::crc32c(common::crc32c(0, length_word, kFrameLengthSize), payload.data(), payload.size());
}

// Fills in the header of a checked frame whose payload was appended to
// `out` after kCheckedFrameHeaderSize placeholder bytes at `at`: a payload
// written straight into the batch is framed without a copy.
inline void seal_checked_frame(std::string& out, std::size_t at) {
  char* header = out.data() + at;
  const std::string_view payload(out.data() + at + kCheckedFrameHeaderSize, out.size() - at - kCheckedFrameHeaderSize);
  put_le(header, payload.size(), kFrameLengthSize);
  put_le(header + kFrameLengthSize, frame_crc(reinterpret_cast<const unsigned char*>(header), payload), 4);
}

inline void append_frame(std::string& out, std::string_view payload, FrameFormat format) {
  const std::size_t at = out.size();
  out.append(frame_header_size(format), '\0');
  out.append(payload);
  if (format == FrameFormat::Checked) {
    seal_checked_frame(out, at);
  } else {
    put_le(out.data() + at, payload.size(), kFrameLengthSize);
  }
}

// Which kind of log begins with `head` (the file's first bytes, fewer than
// kLogHeaderSize only when the file is that short); nullopt when it is
// neither: a damaged header.
inline std::optional<FrameFormat> format_of_head(std::string_view head) {
  if (head.size() < kLogHeaderSize) return FrameFormat::Legacy;  // no whole frame of either kind
  if (head.substr(0, kLogHeaderSize) == kLogHeader) return FrameFormat::Checked;
  if (head.substr(4, 4) == std::string_view("\0\0\0\0", 4)) return FrameFormat::Legacy;
  return std::nullopt;
}

}  // namespace zudizid::wal
