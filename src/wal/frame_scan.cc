#include "wal/frame_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <vector>

#include "common/log.h"
#include "wal/frame.h"

namespace zudizid::wal {

namespace {

constexpr const char* kTarget = "zudizid::wal";
constexpr std::size_t kWindow = 1 << 20;

// Reads up to n bytes at off; fewer only at the end of the file.
std::expected<std::size_t, common::IoError> pread_full(int fd, char* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::last_os_error());
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

// Sequential reader over a window buffer: most frames are small, so one
// positioned read serves many of them. Payloads larger than the window are
// read straight into their own buffer.
class SequentialReader {
 public:
  SequentialReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Fills `out` with [off, off + n); returns the number of bytes available
  // (fewer than n only at the end of the file).
  std::expected<std::size_t, common::IoError> read(std::uint64_t off, std::size_t n, std::string& out) {
    out.resize(n);
    if (n > kWindow) {
      auto r = pread_full(fd_, out.data(), n, off);
      if (r) out.resize(*r);
      return r;
    }
    if (off < win_off_ || off + n > win_off_ + win_.size()) {
      win_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size_ - std::min(size_, off))));
      if (win_.size() < n) win_.resize(n);
      auto r = pread_full(fd_, win_.data(), win_.size(), off);
      if (!r) return std::unexpected(r.error());
      win_.resize(*r);
      win_off_ = off;
    }
    std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(n, win_off_ + win_.size() - off));
    std::copy_n(win_.data() + (off - win_off_), avail, out.data());
    out.resize(avail);
    return avail;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::string win_;
  std::uint64_t win_off_ = 0;
};

// Looks for a whole, decodable frame (matching its CRC, when checked) that
// starts after `bad`. Compact JSON never contains a zero byte, so a length
// word below 2^56 (its top byte is zero) cannot hide inside a payload: a hit
// is a real frame, not text.
std::expected<std::optional<std::uint64_t>, common::IoError> find_whole_frame_after(
    int fd, std::uint64_t bad, std::uint64_t size, FrameFormat format, const FrameDecoder& decode) {
  const std::uint64_t hs = frame_header_size(format);
  std::string window;
  std::string payload;
  for (std::uint64_t base = bad + 1; base + hs + 2 <= size;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size - base));
    window.resize(want);
    auto got = pread_full(fd, window.data(), want, base);
    if (!got) return std::unexpected(got.error());
    window.resize(*got);
    const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
    // Candidates need their header and first two payload bytes in the window.
    std::size_t last = window.size() >= hs + 2 ? window.size() - hs - 2 : 0;
    for (std::size_t i = 0; i <= last && window.size() >= hs + 2; ++i) {
      if (bytes[i + hs] != '{' || bytes[i + hs + 1] != '"') continue;
      std::uint64_t q = base + i;
      std::uint64_t n = read_frame_length(bytes + i);
      if (n < 2 || n > size - q - hs) continue;
      payload.resize(static_cast<std::size_t>(n));
      auto r = pread_full(fd, payload.data(), payload.size(), q + hs);
      if (!r) return std::unexpected(r.error());
      if (*r != n) continue;
      if (format == FrameFormat::Checked &&
          frame_crc(bytes + i, payload) != static_cast<std::uint32_t>(get_le(bytes + i + kFrameLengthSize, 4))) {
        continue;
      }
      if (decode(payload, false)) return q;
    }
    if (window.size() < want || last + 1 >= window.size()) break;
    base += last + 1;
  }
  return std::nullopt;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Whether every byte of [from, size) is zero.
std::expected<bool, common::IoError> zeros_to_end(int fd, std::uint64_t from, std::uint64_t size) {
  std::string window;
  for (std::uint64_t at = from; at < size;) {
    window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size - at)));
    auto got = pread_full(fd, window.data(), window.size(), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    window.resize(*got);
    if (!all_zero(window)) return false;
    at += *got;
  }
  return true;
}

// The kind of log the file holds, from its first bytes.
std::expected<FrameFormat, common::IoError> read_format(SequentialReader& reader) {
  std::string head;
  auto h = reader.read(0, kLogHeaderSize, head);
  if (!h) return std::unexpected(h.error());
  auto format = format_of_head(head);
  if (!format) {
    std::string hex;
    for (unsigned char c : head) hex += fmt::format("{:02x}", c);
    return std::unexpected(common::IoError(
        common::IoErrorKind::InvalidData,
        fmt::format("WAL begins with neither the log header nor a record (first bytes {}); refusing to read it",
                    hex)));
  }
  return *format;
}

}  // namespace

std::string FrameCorruption::message() const {
  return fmt::format(
      "{}WAL is corrupted at offset {} ({}) but whole records follow at offset {}; refusing to cut the log "
      "there because that would drop committed transactions",
      file.empty() ? std::string() : fmt::format("the log file {} is damaged: ", file), offset, reason, next_record);
}

std::expected<FrameScanResult, FrameScanError> scan_frames(int fd, const FrameDecoder& decode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(common::last_os_error());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  SequentialReader reader(fd, size);
  auto format = read_format(reader);
  if (!format) return std::unexpected(std::move(format.error()));
  const std::uint64_t hs = frame_header_size(*format);
  FrameScanResult result{.valid_end = 0, .file_size = size, .frames = 0, .format = *format};
  std::string header;
  std::string payload;
  std::string bad_reason;  // empty: stopped at the end of the file or a partial header
  std::uint64_t p = first_frame_offset(*format);
  for (;;) {
    auto h = reader.read(p, hs, header);
    if (!h) return std::unexpected(h.error());
    if (*h < hs) break;  // the end, or a partial frame header: silent
    const auto* head = reinterpret_cast<const unsigned char*>(header.data());
    if (*format == FrameFormat::Checked && all_zero(header)) {
      auto zeros = zeros_to_end(fd, p, size);
      if (!zeros) return std::unexpected(zeros.error());
      if (*zeros) {
        result.zero_tail = true;
        break;
      }
      ZLOG(Warn, kTarget, "WAL record header is zeroed but data follows — torn tail, stopping scan");
      bad_reason = "zeroed frame header";
      break;
    }
    std::uint64_t n = read_frame_length(head);
    if (n > size - p - hs) {  // no wrap-around: p + hs <= size here
      ZLOG(Warn, kTarget, "WAL record length ({}) exceeds file — torn tail, stopping scan", n);
      bad_reason = fmt::format("record length {} exceeds the file", n);
      break;
    }
    auto r = reader.read(p + hs, static_cast<std::size_t>(n), payload);
    if (!r) return std::unexpected(r.error());
    if (*r < n) {
      ZLOG(Warn, kTarget, "WAL payload truncated — torn tail, stopping scan");
      bad_reason = "payload truncated";
      break;
    }
    if (*format == FrameFormat::Checked &&
        frame_crc(head, payload) != static_cast<std::uint32_t>(get_le(head + kFrameLengthSize, 4))) {
      ZLOG(Warn, kTarget, "WAL record checksum mismatch — torn tail, stopping scan");
      bad_reason = "checksum mismatch";
      break;
    }
    if (auto d = decode(payload, true); !d) {
      ZLOG(Warn, kTarget, "WAL tail record undecodable ({}) — torn tail, stopping scan", d.error());
      bad_reason = fmt::format("record undecodable: {}", d.error());
      break;
    }
    p += hs + n;
    ++result.frames;
  }
  result.valid_end = p;

  if (p < size && !result.zero_tail) {
    if (bad_reason.empty()) bad_reason = "partial frame header";
    auto next = find_whole_frame_after(fd, p, size, *format, decode);
    if (!next) return std::unexpected(next.error());
    if (*next) return std::unexpected(FrameCorruption{p, bad_reason, **next, {}});
  }
  return result;
}

bool any_payload_starts_with(int fd, std::string_view prefix) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  SequentialReader reader(fd, size);
  auto format = read_format(reader);
  if (!format) return false;
  const std::uint64_t hs = frame_header_size(*format);
  std::string header, head;
  for (std::uint64_t p = first_frame_offset(*format);;) {
    auto h = reader.read(p, hs, header);
    if (!h || *h < hs) return false;
    if (*format == FrameFormat::Checked && all_zero(header)) return false;  // preallocated space
    const std::uint64_t n = read_frame_length(reinterpret_cast<const unsigned char*>(header.data()));
    if (n > size - p - hs) return false;
    if (n >= prefix.size()) {
      auto r = reader.read(p + hs, prefix.size(), head);
      if (!r) return false;
      if (head == prefix) return true;
    }
    p += hs + n;
  }
}

}  // namespace zudizid::wal
