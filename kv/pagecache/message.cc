/*
 * Converts message and segment headers to and from their log bytes and computes the checksums that
 * cover them. A message's checksum spans its body and its header, so the header is serialized and
 * the body put in place before the checksum is stamped over the first four bytes. Parsing a
 * message header checks only its form; decoding a segment header also compares the checksum and
 * reports the outcome in a flag.
 */
#include "kv/pagecache/message.h"

#include <cstring>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/serialization/varint.h"

namespace kelm::pagecache {

using serialization::varint_size;
using serialization::write_varint;

// An unknown byte is not an error here: deserialize goes on to parse the rest of the header and
// returns it with kind Corrupted, so callers have to look at the kind.
MessageKind message_kind_from_byte(uint8_t byte) {
  if (byte <= 11) return static_cast<MessageKind>(byte);
  ZLOG(Debug, "kelm::pagecache", "encountered unexpected message kind byte {}", byte);
  return MessageKind::Corrupted;
}

const char* message_kind_name(MessageKind kind) {
  // Indexed by the kind's numeric value, so the order here must follow the enum.
  static const char* const names[] = {"Corrupted", "Canceled",   "Cap",      "BatchManifest", "Free",       "Counter",
                                      "InlineMeta", "BlobMeta", "InlineNode", "BlobNode",     "InlineLink", "BlobLink"};
  auto i = static_cast<uint8_t>(kind);
  return i <= 11 ? names[i] : "Corrupted";
}

bool is_blob_kind(MessageKind kind) {
  return kind == MessageKind::BlobMeta || kind == MessageKind::BlobNode || kind == MessageKind::BlobLink;
}

const char* log_kind_name(LogKind kind) {
  switch (kind) {
    case LogKind::Replace: return "Replace";
    case LogKind::Link: return "Link";
    case LogKind::Free: return "Free";
    case LogKind::Skip: return "Skip";
  }
  return "Corrupted";
}

// Counter and meta messages count as Replace, as node messages do, because each carries a whole
// new state and not a change to an earlier one. Skip marks messages that change no page.
std::optional<LogKind> log_kind_of_message(MessageKind kind) {
  switch (kind) {
    case MessageKind::Counter:
    case MessageKind::InlineMeta:
    case MessageKind::BlobMeta:
    case MessageKind::InlineNode:
    case MessageKind::BlobNode: return LogKind::Replace;
    case MessageKind::InlineLink:
    case MessageKind::BlobLink: return LogKind::Link;
    case MessageKind::Free: return LogKind::Free;
    case MessageKind::Canceled:
    case MessageKind::Cap:
    case MessageKind::BatchManifest: return LogKind::Skip;
    case MessageKind::Corrupted: break;
  }
  ZLOG(Debug, "kelm::pagecache", "encountered unexpected message kind byte {}", static_cast<uint8_t>(kind));
  return std::nullopt;
}

Result<MessageKind> choose_message_kind(PageId pid, LogKind kind, bool blob) {
  if (auto k = message_kind_for(pid, kind, blob)) return *k;
  return std::unexpected(Error::reportable_bug(
      fmt::format("internal error: entered unreachable code: unexpected combination of PageId, LogKind, and blob "
                  "status: ({}, {}, {})",
                  pid, log_kind_name(kind), blob)));
}

size_t MessageHeader::serialized_size() const {
  return 5 + varint_size(len) + varint_size(segment_number) + varint_size(pid);
}

void MessageHeader::serialize_into(uint8_t* out) const {
  zudizid::common::store_le<uint32_t>(out, crc32);
  out[4] = static_cast<uint8_t>(kind);
  size_t at = 5;
  at += write_varint(len, out + at);
  at += write_varint(segment_number, out + at);
  write_varint(pid, out + at);
}

// The varints are read in the order serialize_into writes them, which differs from the order of
// the struct's fields. Neither the checksum nor whether len fits the remaining input is checked
// here.
Result<MessageHeader::Parsed> MessageHeader::deserialize(std::span<const uint8_t> in) {
  if (in.size() < 5) return std::unexpected(Error::corruption());
  MessageHeader h;
  h.crc32 = zudizid::common::load_le<uint32_t>(in.data());
  h.kind = message_kind_from_byte(in[4]);
  size_t at = 5;
  uint64_t* fields[] = {&h.len, &h.segment_number, &h.pid};
  for (uint64_t* f : fields) {
    auto v = serialization::read_varint(in.subspan(at));
    if (!v) return std::unexpected(Error::corruption());
    *f = v->value;
    at += v->size;
  }
  return Parsed{h, at};
}

std::string MessageHeader::debug() const {
  return fmt::format("MessageHeader {{ crc32: {}, kind: {}, segment_number: SegmentNumber({}), pid: {}, len: {} }}",
                     crc32, message_kind_name(kind), segment_number, pid, len);
}

// The body goes in first and its running value seeds the second call, so the result equals one
// pass over body and header tail joined. Swapping the two would change every stored checksum.
uint32_t message_crc(std::span<const uint8_t> body, std::span<const uint8_t> header_tail) {
  uint32_t crc = zudizid::common::crc32(0, body.data(), body.size());
  crc = zudizid::common::crc32(crc, header_tail.data(), header_tail.size());
  return ~crc;
}

// The span must end exactly where the body ends, since everything after the header is taken as
// body. Call this last: a later change to the kind, the varints or the body makes the stored value
// stale.
void stamp_message_crc(std::span<uint8_t> message, size_t header_len) {
  uint32_t crc = message_crc(message.subspan(header_len), message.subspan(4, header_len - 4));
  zudizid::common::store_le<uint32_t>(message.data(), crc);
}

std::string SegmentHeader::debug() const {
  return fmt::format("SegmentHeader {{ lsn: {}, max_stable_lsn: {}, ok: {} }}", lsn, max_stable_lsn, ok);
}

void encode_segment_header(Lsn lsn, Lsn max_stable_lsn, uint8_t out[kSegHeaderLen]) {
  // The XOR flips the low 63 bits and keeps the sign, so lsn 0 is stored as 0x7FFFFFFFFFFFFFFF,
  // and the same XOR restores it on reading. Both fields must be in place before the checksum is
  // taken over them.
  zudizid::common::store_le<uint64_t>(out + 4, static_cast<uint64_t>(lsn ^ kLsnXor));
  zudizid::common::store_le<uint64_t>(out + 12, static_cast<uint64_t>(max_stable_lsn ^ kLsnXor));
  zudizid::common::store_le<uint32_t>(out, ~zudizid::common::crc32(0, out + 4, 16));
}

// A mismatch still returns the decoded numbers, with ok false, so check ok before using either
// lsn.
SegmentHeader decode_segment_header(const uint8_t in[kSegHeaderLen]) {
  SegmentHeader h;
  uint32_t stored = ~zudizid::common::load_le<uint32_t>(in);
  h.lsn = static_cast<Lsn>(zudizid::common::load_le<uint64_t>(in + 4)) ^ kLsnXor;
  h.max_stable_lsn = static_cast<Lsn>(zudizid::common::load_le<uint64_t>(in + 12)) ^ kLsnXor;
  uint32_t computed = zudizid::common::crc32(0, in + 4, 16);
  h.ok = computed == stored;
  if (!h.ok)
    ZLOG(Debug, "kelm::pagecache::logger", "segment with lsn {} had computed crc {}, but stored crc {}", h.lsn, computed,
         stored);
  return h;
}

// r must be at least 32, or the length wraps around. With r = 100 the body is 68 bytes; the real
// header takes hl bytes, at most 32, so the message ends 32 - hl bytes before the segment does.
// That rest is zeroed but lies outside the checksum, and it falls in the red zone, where no
// message may start.
void write_cap(uint8_t* at, size_t r, uint64_t segment_number) {
  MessageHeader h;
  h.kind = MessageKind::Cap;
  h.len = r - kMaxMsgHeaderLen;
  h.segment_number = segment_number;
  h.pid = kCapPid;
  size_t hl = h.serialized_size();
  h.serialize_into(at);
  // Zeroing comes before the checksum, which reads these body bytes.
  std::memset(at + hl, 0, r - hl);
  uint32_t crc = message_crc({at + hl, h.len}, {at + 4, hl - 4});
  zudizid::common::store_le<uint32_t>(at, crc);
}

}  // namespace kelm::pagecache
