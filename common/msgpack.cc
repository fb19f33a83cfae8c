/*
 * Encodes and decodes MessagePack, where a marker byte gives the kind of a value and, for small
 * ones, the value or length itself. The writer appends the shortest form that fits to out_, and a
 * length beyond 32 bits writes nothing and records an error. The reader works in two steps:
 * read_head consumes the marker and its fixed-width fields, then the caller takes the payload or
 * items that follow, as read_value_after and skip_value_after do. Those two recurse through
 * containers within the budget in depth_.
 */
#include "common/msgpack.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "common/float_text.h"
#include "common/io_error.h"
#include "common/utf8.h"

namespace zudizid::common::msgpack {
namespace {

// The three end-of-input errors tell where the data stopped: before a marker, inside a fixed-width
// field, or inside a payload.
const Error kMarkerEof{"IO error while reading marker: failed to fill whole buffer"};
const Error kDataEof{"IO error while reading data: failed to fill whole buffer"};
const Error kPayloadEof{"IO error while reading data: unexpected end of file"};
const Error kDepth{"depth limit exceeded"};

}  // namespace

// The tests on upper bounds run in ascending order, so each needs only one comparison. Once 0xe0
// and above are handled, 0xc0..0xdf remain, which index the 32 names in marker order: 0x93 gives
// FixArray(3), 0xff gives FixNeg(-1), and 0xd9 is entry 25, Str8.
std::string marker_name(uint8_t m) {
  if (m <= 0x7f) return fmt::format("FixPos({})", m);
  if (m <= 0x8f) return fmt::format("FixMap({})", m & 0x0f);
  if (m <= 0x9f) return fmt::format("FixArray({})", m & 0x0f);
  if (m <= 0xbf) return fmt::format("FixStr({})", m & 0x1f);
  if (m >= 0xe0) return fmt::format("FixNeg({})", static_cast<int8_t>(m));
  static const char* const kNames[] = {
      "Null",    "Reserved", "False",   "True",    "Bin8",     "Bin16",    "Bin32",   "Ext8",
      "Ext16",   "Ext32",    "F32",     "F64",     "U8",       "U16",      "U32",     "U64",
      "I8",      "I16",      "I32",     "I64",     "FixExt1",  "FixExt2",  "FixExt4", "FixExt8",
      "FixExt16", "Str8",    "Str16",   "Str32",   "Array16",  "Array32",  "Map16",   "Map32",
  };
  return kNames[m - 0xc0];
}

// ---------------------------------------------------------------- writer

void Writer::put_be(uint64_t v, int bytes) {
  // Bits above the requested width are dropped, which write_int relies on when it passes the
  // 64-bit pattern of a negative number.
  for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

bool Writer::check_len(size_t n) {
  if (n <= 0xffffffffu) return true;
  // Only the first error is kept. A caller that gets false must write nothing, or a marker would
  // go out without a usable length.
  if (error_.empty()) error_ = fmt::format("length {} exceeds the MessagePack limit of 4294967295", n);
  return false;
}

void Writer::put_sized(uint8_t first_marker, int first_width, uint64_t v) {
  uint8_t marker = first_marker;
  int width = first_width;
  // Each following marker doubles the width. From 0xcc and width 1, the value 300 needs one step
  // and becomes cd 01 2c. Testing width < 8 first also prevents a shift by 64 bits, which is
  // undefined.
  while (width < 8 && (v >> (8 * width)) != 0) {
    ++marker;
    width *= 2;
  }
  out_.push_back(marker);
  put_be(v, width);
}

void Writer::write_uint(uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<uint8_t>(v));
  } else {
    put_sized(0xcc, 1, v);
  }
}

void Writer::write_int(int64_t v) {
  // Non-negative values take the unsigned forms, so a number has the same encoding whichever of
  // the two methods wrote it.
  if (v >= 0) return write_uint(static_cast<uint64_t>(v));
  uint64_t bits = static_cast<uint64_t>(v);
  if (v >= -32) {
    // The low byte of -32..-1 is 0xe0..0xff, which is already the marker: -1 is ff, while -33
    // needs d0 df.
    out_.push_back(static_cast<uint8_t>(bits));
  } else if (v >= -128) {
    out_.push_back(0xd0);
    put_be(bits, 1);
  } else if (v >= -32768) {
    out_.push_back(0xd1);
    put_be(bits, 2);
  } else if (v >= -2147483648LL) {
    out_.push_back(0xd2);
    put_be(bits, 4);
  } else {
    out_.push_back(0xd3);
    put_be(bits, 8);
  }
}

void Writer::write_f32(float v) {
  out_.push_back(0xca);
  put_be(std::bit_cast<uint32_t>(v), 4);
}

void Writer::write_f64(double v) {
  out_.push_back(0xcb);
  put_be(std::bit_cast<uint64_t>(v), 8);
}

void Writer::write_str(std::string_view s) {
  size_t n = s.size();
  if (!check_len(n)) return;
  // Lengths up to 31 fit the five low bits of the marker. The bytes are copied without a UTF-8
  // check.
  if (n < 32) {
    out_.push_back(static_cast<uint8_t>(0xa0 | n));
  } else {
    put_sized(0xd9, 1, n);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::write_bin(std::span<const uint8_t> b) {
  size_t n = b.size();
  if (!check_len(n)) return;
  // Binary data has no fix form, so even an empty span gets a length byte: c4 00.
  put_sized(0xc4, 1, n);
  out_.insert(out_.end(), b.begin(), b.end());
}

void Writer::put_count(size_t n, uint8_t fix_marker, uint8_t first_marker) {
  if (!check_len(n)) return;
  if (n < 16) {
    out_.push_back(static_cast<uint8_t>(fix_marker | n));
  } else {
    // Containers have no 8-bit count, so the widths start at 2: an array of 16 items begins dc 00
    // 10.
    put_sized(first_marker, 2, n);
  }
}

void Writer::write_array_header(size_t n) { put_count(n, 0x90, 0xdc); }

// Must agree with put_count: the marker alone, or the marker with a 2-byte or 4-byte count.
size_t Writer::count_header_size(size_t n) { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; }

void Writer::write_map_header(size_t n) { put_count(n, 0x80, 0xde); }

void Writer::write_byte_array(std::span<const uint8_t> bytes) {
  write_array_header(bytes.size());
  if (failed()) return;
  // Bytes from 0x80 up need a 0xcc marker in front. Counting them first gives the exact size for a
  // single resize, after which the loop writes through a plain pointer: {5, 200} becomes 92 05 cc
  // c8.
  size_t high = 0;
  for (uint8_t b : bytes) high += b >> 7;
  size_t at = out_.size();
  out_.resize(at + bytes.size() + high);
  uint8_t* p = out_.data() + at;
  for (uint8_t b : bytes) {
    if (b >= 0x80) *p++ = 0xcc;
    *p++ = b;
  }
}

void Writer::write_ext(int8_t type, std::span<const uint8_t> data) {
  size_t n = data.size();
  if (!check_len(n)) return;
  // Five lengths have markers of their own; any other, 0 included, gets a length field. The type
  // byte follows the length, so 3 bytes of type 5 begin c7 03 05.
  switch (n) {
    case 1: out_.push_back(0xd4); break;
    case 2: out_.push_back(0xd5); break;
    case 4: out_.push_back(0xd6); break;
    case 8: out_.push_back(0xd7); break;
    case 16: out_.push_back(0xd8); break;
    default: put_sized(0xc7, 1, n);
  }
  out_.push_back(static_cast<uint8_t>(type));
  out_.insert(out_.end(), data.begin(), data.end());
}

// ---------------------------------------------------------------- reader

Result<uint8_t> Reader::peek_marker() const {
  if (pos_ >= size_) return std::unexpected(kMarkerEof);
  return data_[pos_];
}

Result<uint64_t> Reader::read_be(int bytes) {
  if (remaining() < static_cast<size_t>(bytes)) {
    // A short read uses up the rest of the input, so a following read_head reports the end instead
    // of decoding the leftover bytes as markers.
    pos_ = size_;
    return std::unexpected(kDataEof);
  }
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | data_[pos_++];
  return v;
}

// For strings, binary, ext and containers only the head is consumed, and the caller must take len
// bytes, items or entries before reading the next head.
Result<Head> Reader::read_head() {
  if (pos_ >= size_) return std::unexpected(kMarkerEof);
  Head h;
  const uint8_t m = data_[pos_++];
  h.marker = m;
  // Fix forms carry their value, length or count in the marker itself.
  if (m <= 0x7f) {
    h.kind = Kind::UInt;
    h.u = m;
    return h;
  }
  if (m >= 0xe0) {
    h.kind = Kind::SInt;
    h.i = static_cast<int8_t>(m);
    return h;
  }
  if (m <= 0x8f) {
    h.kind = Kind::Map;
    h.len = m & 0x0f;
    return h;
  }
  if (m <= 0x9f) {
    h.kind = Kind::Array;
    h.len = m & 0x0f;
    return h;
  }
  if (m <= 0xbf) {
    h.kind = Kind::Str;
    h.len = m & 0x1f;
    return h;
  }
  // The other markers are followed by big-endian data of a fixed width: the
  // value of a scalar, the length of a payload or the count of a container.
  int width = 0;
  switch (m) {
    case 0xc0: h.kind = Kind::Nil; return h;
    // The reserved marker is returned as a kind of its own, not as an error, so callers that must
    // reject it have to test for it.
    case 0xc1: h.kind = Kind::Reserved; return h;
    case 0xc2: case 0xc3: h.kind = Kind::Bool; h.boolean = m == 0xc3; return h;
    // Within a group the width doubles from marker to marker, so the distance from the first one
    // is the exponent: 0xc6 gives 1 << 2, a 4-byte length.
    case 0xc4: case 0xc5: case 0xc6: h.kind = Kind::Bin; width = 1 << (m - 0xc4); break;
    case 0xc7: case 0xc8: case 0xc9: h.kind = Kind::Ext; width = 1 << (m - 0xc7); break;
    case 0xca: h.kind = Kind::F32; width = 4; break;
    case 0xcb: h.kind = Kind::F64; width = 8; break;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: h.kind = Kind::UInt; width = 1 << (m - 0xcc); break;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: h.kind = Kind::SInt; width = 1 << (m - 0xd0); break;
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      // Fix ext: the length is in the marker, the data is the type byte.
      h.kind = Kind::Ext;
      h.len = 1u << (m - 0xd4);
      width = 1;
      break;
    case 0xd9: case 0xda: case 0xdb: h.kind = Kind::Str; width = 1 << (m - 0xd9); break;
    case 0xdc: case 0xdd: h.kind = Kind::Array; width = 2 << (m - 0xdc); break;
    default: h.kind = Kind::Map; width = 2 << (m - 0xde); break;  // 0xde, 0xdf
  }
  auto v = read_be(width);
  if (!v) return std::unexpected(v.error());
  switch (h.kind) {
    case Kind::F32:
      h.f32 = std::bit_cast<float>(static_cast<uint32_t>(*v));
      // The widened copy lets code such as describe use f for both float widths.
      h.f = h.f32;
      break;
    case Kind::F64: h.f = std::bit_cast<double>(*v); break;
    case Kind::UInt: h.u = *v; break;
    case Kind::SInt: {
      // Moves the sign bit up to bit 63 and shifts back arithmetically to extend it: d1 ff 38 has
      // shift 48 and gives -200. The kind follows the marker, not the sign, so d0 05 is an SInt
      // holding 5.
      int shift = 64 - 8 * width;
      h.i = shift ? static_cast<int64_t>(*v << shift) >> shift : static_cast<int64_t>(*v);
      break;
    }
    case Kind::Ext:
      // For fix ext, v already holds the type byte and len is set; the sized forms need a second
      // read for it.
      if (m <= 0xc9) {  // ext 8/16/32: the length, then the type byte
        h.len = static_cast<uint32_t>(*v);
        v = read_be(1);
        if (!v) return std::unexpected(v.error());
      }
      h.ext_type = static_cast<int8_t>(*v);
      break;
    default: h.len = static_cast<uint32_t>(*v); break;  // Str, Bin, Array, Map
  }
  return h;
}

Result<std::span<const uint8_t>> Reader::read_payload(uint32_t len) {
  if (remaining() < len) {
    pos_ = size_;
    return std::unexpected(kPayloadEof);
  }
  // The span points into the reader's input without copying, so it must not outlive that buffer.
  std::span<const uint8_t> out(data_ + pos_, len);
  pos_ += len;
  return out;
}

Result<void> Reader::enter() {
  // The last level is never handed out: a budget of 1 refuses the first container. Each success
  // must be paired with leave().
  if (depth_ <= 1) return std::unexpected(kDepth);
  --depth_;
  return {};
}

// Takes up to count integers 0..255 in their one-byte or 0xcc form and returns how many it took.
// It stops without error at any other marker or at a 0xcc cut off by the end, leaving pos_ there
// for the ordinary reader to handle. A null out only skips; otherwise out needs room for count
// bytes.
size_t Reader::byte_run(uint64_t count, uint8_t* out) {
  const uint8_t* p = data_ + pos_;
  const uint8_t* const stop = data_ + size_;
  uint64_t k = 0;
  for (; k < count && p != stop; ++k) {
    uint8_t b;
    if (*p <= 0x7f) {
      b = *p++;
    } else if (*p == 0xcc && stop - p >= 2) {
      b = p[1];
      p += 2;
    } else {
      break;
    }
    if (out) out[k] = b;
  }
  pos_ = static_cast<size_t>(p - data_);
  return static_cast<size_t>(k);
}

size_t Reader::read_byte_run(uint32_t count, std::vector<uint8_t>& out) {
  const size_t first = out.size();
  out.resize(first + plausible_count(count));
  const size_t taken = byte_run(out.size() - first, out.data() + first);
  // Drops the places the run did not fill, leaving the earlier contents followed by the bytes
  // taken. A result below count means the remaining items are still unread.
  out.resize(first + taken);
  return taken;
}

Result<Value> Reader::read_value() {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  return read_value_after(*h);
}

// The head must be the one just read, with the reader still directly behind it. Scalars need
// nothing more, since their value is in the head.
Result<Value> Reader::read_value_after(const Head& head) {
  Value v;
  v.head = head;
  switch (head.kind) {
    case Kind::Str:
    case Kind::Bin:
    case Kind::Ext: {
      auto p = read_payload(head.len);
      if (!p) return std::unexpected(p.error());
      v.bytes.assign(reinterpret_cast<const char*>(p->data()), p->size());
      return v;
    }
    case Kind::Array: {
      if (auto e = enter(); !e) return std::unexpected(e.error());
      // The count comes from the input and may claim far more items than follow, so the
      // reservation goes through plausible_count instead of using len directly.
      v.items.reserve(plausible_count(head.len));
      for (uint32_t k = 0; k < head.len; ++k) {
        auto item = read_value();
        if (!item) return std::unexpected(item.error());
        v.items.push_back(std::move(*item));
      }
      leave();
      return v;
    }
    case Kind::Map: {
      if (auto e = enter(); !e) return std::unexpected(e.error());
      v.entries.reserve(plausible_count(head.len, 2));
      for (uint32_t k = 0; k < head.len; ++k) {
        auto key = read_value();
        if (!key) return std::unexpected(key.error());
        auto val = read_value();
        if (!val) return std::unexpected(val.error());
        // Entries keep their input order, and a repeated key is kept as a further entry.
        v.entries.emplace_back(std::move(*key), std::move(*val));
      }
      leave();
      return v;
    }
    default:
      return v;
  }
}

Result<void> Reader::skip_value() {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  return skip_value_after(*h);
}

Result<void> Reader::skip_value_after(const Head& head) {
  switch (head.kind) {
    case Kind::Str:
    case Kind::Bin:
    case Kind::Ext: {
      auto p = read_payload(head.len);
      if (!p) return std::unexpected(p.error());
      return {};
    }
    case Kind::Array:
    case Kind::Map: {
      if (auto e = enter(); !e) return e;
      // A map holds two values per entry, and the 64-bit product keeps large counts from wrapping.
      // For an array, k starts where byte_run stopped, so one whose eleventh item is a string goes
      // on item by item from k = 10.
      uint64_t n = head.kind == Kind::Map ? 2ull * head.len : head.len;
      // A bytes value is millions of small integers: passed over in one run.
      for (uint64_t k = head.kind == Kind::Array ? byte_run(n, nullptr) : 0; k < n; ++k)
        if (auto r = skip_value(); !r) return r;
      leave();
      return {};
    }
    default:
      return {};
  }
}

// ---------------------------------------------------------------- describe

std::string describe(const Head& head, std::span<const uint8_t> payload) {
  switch (head.kind) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return head.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", head.u);
    case Kind::SInt: return fmt::format("integer `{}`", head.i);
    case Kind::F32:
    case Kind::F64: return "floating point `" + float_debug(head.f) + "`";
    case Kind::Str: {
      std::string_view s(reinterpret_cast<const char*>(payload.data()), payload.size());
      // Text that is not valid UTF-8 cannot be quoted, so it is described as bytes.
      if (!is_valid_utf8(s)) return "byte array";
      return "string " + debug_quote(s);
    }
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "newtype struct";
    case Kind::Reserved: break;
  }
  return "reserved marker";
}

std::string describe(const Value& value) {
  // For a string, bytes holds the payload that read_value_after copied, so both overloads give the
  // same text.
  return describe(value.head, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.bytes.data()),
                                                        value.bytes.size()));
}

}  // namespace zudizid::common::msgpack
