/*
 * Turns the bytes at a log offset into a checked LogRead. The two public readers wrap the open
 * file or an in-memory segment in a Source and share read_impl, so both apply the same checks. It
 * parses the header, bounds the length, verifies the checksum and then the segment number, and
 * after that sorts the message by kind, following blob messages into their blob file. Messages
 * that fail these checks come back as a Corrupted value, while failed IO and broken invariants
 * come back as errors.
 */
#include "kv/pagecache/logger.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/pagecache/blob_io.h"

namespace kelm::pagecache {

using zudizid::common::IoError;
using zudizid::common::IoErrorKind;

namespace {
constexpr const char* kTarget = "kelm::pagecache::logger";
// Size of the smallest first read. A message whose header and body fit in it together needs
// neither a second read nor a heap buffer for reading.
constexpr size_t kWindow = 128;

// Where message bytes come from: the file or a segment image.
struct Source {
  virtual ~Source() = default;
  // Fills the n bytes at lid (n >= the 128-byte header window); missing
  // bytes stay zero.
  virtual IoResult<void> window(LogOffset lid, uint8_t* out, size_t n) = 0;
  // Reads exactly n bytes at lid.
  virtual IoResult<void> exact(LogOffset lid, uint8_t* out, size_t n) = 0;
};

struct FileSource final : Source {
  File& file;
  explicit FileSource(File& f) : file(f) {}
  IoResult<void> window(LogOffset lid, uint8_t* out, size_t n) override {
    // A short read at the end of the file is accepted here; the caller passes a zeroed buffer, so
    // the tail it parses is defined.
    auto r = read_up_to_at(file, out, n, lid);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  IoResult<void> exact(LogOffset lid, uint8_t* out, size_t n) override { return read_all_at(file, out, n, lid); }
};

struct ImageSource final : Source {
  std::span<const uint8_t> image;
  LogOffset base;
  ImageSource(std::span<const uint8_t> i, LogOffset b) : image(i), base(b) {}
  static IoError eof() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill buffer"); }
  IoResult<void> window(LogOffset lid, uint8_t* out, size_t n) override {
    // Testing lid < base first keeps the subtraction from going below zero. A lid exactly at the
    // end of the image passes and copies nothing, leaving the caller's zeros in place.
    if (lid < base || lid - base > image.size()) return std::unexpected(eof());
    size_t at = lid - base;
    n = std::min(n, image.size() - at);
    if (n > 0) std::memcpy(out, image.data() + at, n);
    return {};
  }
  IoResult<void> exact(LogOffset lid, uint8_t* out, size_t n) override {
    // Comparing the bytes left with n, rather than adding n to the offset, cannot overflow however
    // large n is.
    if (lid < base || lid - base > image.size() || image.size() - (lid - base) < n) return std::unexpected(eof());
    if (n > 0) std::memcpy(out, image.data() + (lid - base), n);
    return {};
  }
};

Result<LogRead> read_impl(const LogConfig& config, Source& src, LogOffset lid, uint64_t expected,
                          uint64_t size_hint = 0) {
  const uint64_t seg = config.segment_size;
  // With 524288-byte segments, lid 600000 gives seg_start 524288 and a ceiling of 1048576.
  LogOffset seg_start = lid - lid % seg;
  LogOffset ceiling = seg_start + seg;
  ZLOG(Trace, kTarget, "reading message from segment: {} at lid: {}", seg_start, lid);
  if (seg_start + kSegHeaderLen > lid)
    return std::unexpected(Error::reportable_bug("assertion failed: seg_start + SEG_HEADER_LEN as LogOffset <= lid"));
  // The length check below relies on this: as long as a header takes at most kMaxMsgHeaderLen
  // bytes, ceiling - lid - hl cannot drop below zero.
  if (ceiling - lid < kMaxMsgHeaderLen)
    return std::unexpected(Error::reportable_bug("tried to read a message from the red zone"));

  // One read takes the header window, or the whole message when its size is
  // known (never past the segment).
  const size_t first = std::max<uint64_t>(kWindow, std::min<uint64_t>(size_hint, ceiling - lid));
  uint8_t header_window[kWindow] = {};
  std::vector<uint8_t> longer;
  uint8_t* buf = header_window;
  // A hint of 0 or 40 leaves first at 128 and the stack buffer in use. A hint of 5000 with 3000
  // bytes left before the ceiling gives first = 3000 and a heap buffer, which resize zeroes like
  // the stack one.
  if (first > kWindow) {
    longer.resize(first);
    buf = longer.data();
  }
  if (auto r = src.window(lid, buf, first); !r) return std::unexpected(Error::io(r.error()));
  auto parsed = MessageHeader::deserialize({buf, kWindow});
  if (!parsed) return std::unexpected(parsed.error());
  const MessageHeader& h = parsed->header;
  const size_t hl = parsed->size;
  ZLOG(Trace, kTarget, "read message header at lid {}: {}", lid, h.debug());

  // Must come before the body is sized, so that a garbage length cannot trigger a huge allocation
  // or a read into the next segment.
  if (h.len > ceiling - lid - hl) {
    ZLOG(Trace, kTarget, "read a corrupted message with impossibly long length {}", h.len);
    return LogRead::corrupted();
  }
  if (h.kind == MessageKind::Corrupted) {
    ZLOG(Trace, kTarget, "read a corrupted message with Corrupted MessageKind: {}", message_kind_name(h.kind));
    return LogRead::corrupted();
  }
  std::vector<uint8_t> body;
  // The first read stopped short of the body's end, so the whole body is read again and the part
  // already held is dropped. With first = 128 and a 20-byte header, a body of 108 bytes still fits
  // and one of 109 takes this second read.
  if (h.len > first - hl) {
    body.resize(h.len);
    if (auto r = src.exact(lid + hl, body.data(), h.len); !r) return std::unexpected(Error::io(r.error()));
  } else if (buf == longer.data()) {
    // The read's own buffer becomes the body; the header moves to the window.
    std::memcpy(header_window, buf, hl);
    // The checksum below reads the header through buf, which must not point into longer once that
    // has been moved into body.
    buf = header_window;
    longer.erase(longer.begin(), longer.begin() + static_cast<std::ptrdiff_t>(hl));
    longer.resize(h.len);
    body = std::move(longer);
  } else {
    body.assign(buf + hl, buf + hl + h.len);
  }
  // The sum runs over the body and the header without its first four bytes, so it also protects
  // the kind, pid and segment number used below.
  uint32_t crc = message_crc(body, {buf + 4, hl - 4});
  if (crc != h.crc32) {
    ZLOG(Trace, kTarget, "read a message with a bad checksum with header {}", h.debug());
    return LogRead::corrupted();
  }
  // The checksum has already vouched for this number, so a mismatch points to an intact message
  // that belongs to another use of the segment.
  if (h.segment_number != expected) {
    ZLOG(Debug, kTarget, "header {} does not contain expected segment_number {}", h.debug(), expected);
    return LogRead::corrupted();
  }
  LogRead out;
  // This is the footprint in the log, not the payload size: a blob message with a 20-byte header
  // has length 28 however large its blob is.
  out.length = static_cast<uint32_t>(hl + h.len);
  switch (h.kind) {
    case MessageKind::Canceled:
      ZLOG(Trace, kTarget, "read failed of len {}", h.len);
      out.kind = LogRead::Kind::Canceled;
      return out;
    case MessageKind::Cap:
      ZLOG(Trace, kTarget, "read pad in segment number {}", h.segment_number);
      out.kind = LogRead::Kind::Cap;
      out.segment_number = h.segment_number;
      return out;
    case MessageKind::BatchManifest:
      // The load below reads eight bytes from body, so a body of another length has to stop here.
      if (h.len != 8) return std::unexpected(Error::reportable_bug("batch manifest body is not 8 bytes"));
      out.kind = LogRead::Kind::BatchManifest;
      out.batch_lsn = static_cast<Lsn>(zudizid::common::load_le<uint64_t>(body.data()));
      return out;
    case MessageKind::BlobMeta:
    case MessageKind::BlobNode:
    case MessageKind::BlobLink: {
      if (h.len != 8) return std::unexpected(Error::reportable_bug("blob message body is not 8 bytes"));
      Lsn id = static_cast<Lsn>(zudizid::common::load_le<uint64_t>(body.data()));
      auto blob = blob_io::load_blob(config.path, id);
      if (!blob) {
        const auto* io = blob.error().get_if<Error::Io>();
        // Only a missing blob file becomes a value, with the header and blob id for the caller to
        // act on. Other load failures are passed on as errors.
        if (io && io->error.kind() == IoErrorKind::NotFound) {
          ZLOG(Debug, kTarget, "underlying blob file not found for blob {} in segment number {}", id,
               h.segment_number);
          out.kind = LogRead::Kind::DanglingBlob;
          out.header = h;
          out.blob_id = id;
          return out;
        }
        ZLOG(Debug, kTarget, "failed to read blob: {}", blob.error().display());
        return std::unexpected(blob.error());
      }
      // The blob file records a kind of its own. The two must agree, because the kind decides how
      // the blob's data is decoded later.
      if (blob->kind != h.kind)
        return std::unexpected(Error::reportable_bug(fmt::format("blob {} has kind {} but its message has kind {}", id,
                                                                 message_kind_name(blob->kind),
                                                                 message_kind_name(h.kind))));
      ZLOG(Trace, kTarget, "read a successful blob message for blob {} in segment number {}", id, h.segment_number);
      out.kind = LogRead::Kind::Blob;
      out.header = h;
      out.blob = std::move(blob->data);
      out.blob_id = id;
      return out;
    }
    // Kinds without a case of their own, such as Free, Counter and InlineNode, hand over their
    // body undecoded.
    default:
      ZLOG(Trace, kTarget, "read a successful inline message");
      out.kind = LogRead::Kind::Inline;
      out.header = h;
      out.data = std::move(body);
      return out;
  }
}

std::string bytes_debug(const std::vector<uint8_t>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

}  // namespace

std::string LogRead::debug() const {
  switch (kind) {
    case Kind::Inline: return fmt::format("Inline({}, {}, {})", header.debug(), bytes_debug(data), length);
    case Kind::Blob: return fmt::format("Blob({}, {}, {}, {})", header.debug(), blob.debug(), blob_id, length);
    case Kind::Canceled: return fmt::format("Canceled({})", length);
    case Kind::Cap: return fmt::format("Cap(SegmentNumber({}))", segment_number);
    case Kind::Corrupted: return "Corrupted";
    case Kind::DanglingBlob: return fmt::format("DanglingBlob({}, {}, {})", header.debug(), blob_id, length);
    case Kind::BatchManifest: return fmt::format("BatchManifest({}, {})", batch_lsn, length);
  }
  return "Corrupted";
}

Result<SegmentHeader> read_segment_header(File& file, LogOffset lid) {
  ZLOG(Trace, kTarget, "reading segment header at {}", lid);
  uint8_t buf[kSegHeaderLen];
  if (auto r = read_all_at(file, buf, kSegHeaderLen, lid); !r) return std::unexpected(Error::io(r.error()));
  SegmentHeader h = decode_segment_header(buf);
  // A low lsn is only logged; the header is still returned, and judging it is left to the caller.
  if (h.lsn < static_cast<Lsn>(lid))
    ZLOG(Debug, kTarget, "segment had lsn {} but we expected something greater, as the base lid is {}", h.lsn, lid);
  return h;
}

Result<LogRead> read_message(const LogConfig& config, LogOffset lid, uint64_t expected_segment_number,
                             uint64_t size_hint) {
  FileSource src(*config.file);
  return read_impl(config, src, lid, expected_segment_number, size_hint);
}

// No size hint is passed, since a second copy from memory costs no IO. Blob messages still open
// their blob file under config.path, so reading from an image can touch the disk.
Result<LogRead> read_message_from_image(const LogConfig& config, std::span<const uint8_t> image, LogOffset image_lid,
                                        LogOffset lid, uint64_t expected_segment_number) {
  ImageSource src(image, image_lid);
  return read_impl(config, src, lid, expected_segment_number);
}

}  // namespace kelm::pagecache
