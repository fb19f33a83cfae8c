/*
 * Converts node and edge records, with their property maps, between their structs and MessagePack
 * or JSON. Writing to MessagePack goes through encode_record, which checks the properties,
 * reserves a buffer and runs the record's write_msgpack. Reading goes through a struct walk that
 * passes each field to a reader by its index, and a template parameter decides what happens to the
 * properties: build a map, fill slots or call a visitor. Reading chosen properties of a node first
 * tries RawRecord, a cursor over the exact layout that Node::write_msgpack produces, and falls
 * back to the struct walk on anything else. The two paths must agree on values and errors, so a
 * change to one usually needs the same change in the other.
 */
#include "storage/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/le_bytes.h"
#include "common/utf8.h"
#include "storage/assign_field.h"
#include "storage/json_fields.h"
#include "storage/msgpack_fields.h"
#include "storage/node_fields.h"

namespace zudizid {
namespace {

using namespace records_internal;
using mp::Kind;

// The position of a name here is the `field` index that read_node and Node::from_json switch on,
// and also the element order of the array form. Reordering the names would read stored arrays into
// the wrong members.
constexpr std::string_view kNodeFields[] = {"id", "label", "properties", "kind"};
// Positions 0 to 2 must stay the three ids, because read_edge and Edge::from_json test `field <=
// 2` to pick the id reader.
constexpr std::string_view kEdgeFields[] = {"id", "source", "target", "edge_type", "properties"};

// optional_mask keeps its default of 0 in both shapes, so a record stored as a map must carry each
// of the named fields.
const StructShape kNodeShape{"struct Node", "struct Node with 4 elements", kNodeFields};
const StructShape kEdgeShape{"struct Edge", "struct Edge with 5 elements", kEdgeFields};
const JsonStructShape kNodeJsonShape{"struct Node", "struct Node with 4 elements", kNodeFields};
const JsonStructShape kEdgeJsonShape{"struct Edge", "struct Edge with 5 elements", kEdgeFields};

// This text is fixed, while the lookup runs over kNodeKindNames. A kind added to that table must
// be added here too, and to the bound spelled out in kind_identifier's message.
const std::string kUnknownKind =
    "expected one of `Individual`, `Class`, `ObjectProperty`, `DataProperty`, `Restriction`, `AnnotationProperty`";

// The result views the same bytes without copying them, so it lasts no longer than the input does.
std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// The position in kNodeKindNames is cast straight to the enum, so the table must list the names in
// the order of the enum's values. The match is exact, including case.
std::expected<NodeKind, std::string> kind_from_name(std::string_view name) {
  for (size_t k = 0; k < kNodeKindNames.size(); ++k)
    if (name == kNodeKindNames[k]) return static_cast<NodeKind>(k);
  return std::unexpected(fmt::format("unknown variant `{}`, {}", name, kUnknownKind));
}

// The variant identifier: a name (str or bin) or an unsigned index.
mp::Result<NodeKind> kind_identifier(mp::Reader& reader, const mp::Head& head) {
  switch (head.kind) {
    case Kind::Str:
    case Kind::Bin: {
      // The payload has to be consumed before the name can be judged, so a truncated name reports
      // the read error and not an unknown variant.
      auto name = reader.read_payload(head.len);
      if (!name) return std::unexpected(name.error());
      auto kind = kind_from_name(as_text(*name));
      if (!kind) return std::unexpected(mp::Error{kind.error()});
      return *kind;
    }
    case Kind::UInt:
      // The index is compared at its full 64-bit width before the cast, so a huge number cannot
      // wrap round to a valid kind. Index 2 gives the third name in the table.
      if (head.u >= kNodeKindNames.size())
        return std::unexpected(invalid_value(fmt::format("integer `{}`", head.u), "variant index 0 <= i < 6"));
      return static_cast<NodeKind>(head.u);
    default: return std::unexpected(invalid_type_reading(reader, head, "variant identifier"));
  }
}

// Accepts a bare identifier or a map with one entry whose key is the identifier and whose value is
// nil, as in {"Class": nil}. An error returns without leave(), so the reader is not fit for
// further reading after a failure.
mp::Result<NodeKind> kind_from_msgpack(mp::Reader& reader, const mp::Head& head) {
  if (head.kind != Kind::Map) return kind_identifier(reader, head);
  // Tested before any entry is read: an empty map and a map of two entries both fail here with
  // their length in the message.
  if (head.len != 1)
    return std::unexpected(mp::Error{fmt::format("invalid length {}, expected map with a single key", head.len)});
  if (auto e = reader.enter(); !e) return std::unexpected(e.error());
  auto key = reader.read_head();
  if (!key) return std::unexpected(key.error());
  auto kind = kind_identifier(reader, *key);
  if (!kind) return kind;
  auto value = reader.read_head();
  if (!value) return std::unexpected(value.error());
  // A nil is complete in its head, so once this test passes the map's single entry has been fully
  // consumed.
  if (value->kind != Kind::Nil) return std::unexpected(invalid_type_reading(reader, *value, "unit"));
  reader.leave();
  return *kind;
}

// Reads a property map, handing each property read to `keep(slot, name,
// value)` in stored order (`name` views the input); with `only`, properties not named there are
// skipped undecoded and `slot` is the name's position in `only` (else 0).
template <class Keep>
mp::Result<void> read_properties(mp::Reader& reader, const mp::Head& head, const std::vector<std::string>* only,
                                 Keep&& keep) {
  if (head.kind != Kind::Map) return std::unexpected(invalid_type_reading(reader, head, "a map"));
  // Takes one level of the reader's nesting budget for the map, given back by leave() after the
  // last entry. Values nested inside are read with what remains.
  if (auto e = reader.enter(); !e) return std::unexpected(e.error());
  for (uint32_t k = 0; k < head.len; ++k) {
    auto key_head = reader.read_head();
    if (!key_head) return std::unexpected(key_head.error());
    auto name = read_text(reader, *key_head);
    if (!name) return std::unexpected(name.error());
    size_t slot = 0;
    if (only) {
      // With `only` = {"a", "b"}, a stored "b" gets slot 1, while a stored "c" gets slot 2, which
      // equals the size and means not asked for. If `only` repeats a name, the first position gets
      // the value.
      slot = static_cast<size_t>(std::find(only->begin(), only->end(), *name) - only->begin());
      if (slot == only->size()) {
        // The value still has to be stepped over, or the next round would take it for a property
        // name.
        if (auto skipped = reader.skip_value(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
    }
    auto value_head = reader.read_head();
    if (!value_head) return std::unexpected(value_head.error());
    auto pv = PropertyValue::read_msgpack(reader, *value_head);
    if (!pv) return std::unexpected(pv.error());
    // Called as soon as a value is read, so a fault later in the map comes after earlier
    // properties were already handed over. A name stored twice is handed over twice.
    keep(slot, *name, std::move(*pv));
  }
  reader.leave();
  return {};
}

mp::Result<PropertyMap> properties_from_msgpack(mp::Reader& reader, const mp::Head& head,
                                                const std::vector<std::string>* only = nullptr) {
  PropertyMap out;
  // The count comes from the input and may claim up to 2^32 - 1 entries, so it goes through
  // plausible_count before memory is reserved. An entry takes at least two bytes, one for the
  // name's head and one for the value's.
  if (head.kind == Kind::Map) out.reserve(reader.plausible_count(head.len, 2));
  auto r = read_properties(reader, head, only, [&](size_t, std::string_view name, PropertyValue&& value) {
    out.insert_or_assign(std::string(name), std::move(value));  // the last occurrence wins
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The Node struct walk, with `properties(reader, head)` reading the map.
template <class ReadProperties>
mp::Result<void> read_node(mp::Reader& reader, const mp::Head& head, Uuid& id, std::string& label, NodeKind& kind,
                           ReadProperties&& properties) {
  // read_struct settles which field comes next, whether the record is an array or a map, so the
  // fields may arrive in any order. A failure part way leaves the caller's variables partly
  // filled.
  return read_struct(reader, head, kNodeShape, [&](size_t field, mp::Reader& rd, const mp::Head& h) -> mp::Result<void> {
    switch (field) {
      case 0: return assign(id, read_uuid(rd, h));
      case 1: return assign(label, read_string(rd, h));
      case 2: return properties(rd, h);
      // The shape has four fields, so the default case is index 3, `kind`.
      default: return assign(kind, kind_from_msgpack(rd, h));
    }
  });
}

// The Edge struct walk, with `properties(reader, head)` reading the map.
template <class ReadProperties>
mp::Result<void> read_edge(mp::Reader& reader, const mp::Head& head, Uuid& id, Uuid& source, Uuid& target,
                           std::string& edge_type, ReadProperties&& properties) {
  return read_struct(reader, head, kEdgeShape, [&](size_t field, mp::Reader& rd, const mp::Head& h) -> mp::Result<void> {
    // The conditional picks the variable by reference, so the one assign call serves the three
    // ids: field 1 writes `source`.
    if (field <= 2) return assign(field == 0 ? id : field == 1 ? source : target, read_uuid(rd, h));
    if (field == 3) return assign(edge_type, read_string(rd, h));
    return properties(rd, h);
  });
}

// A null `only` keeps every property. With a list, the others are skipped undecoded and are simply
// missing from the returned node, so writing that node back would lose them.
mp::Result<Node> node_from_msgpack(mp::Reader& reader, const mp::Head& head, const std::vector<std::string>* only) {
  Node node;
  auto r = read_node(reader, head, node.id, node.label, node.kind, [&](mp::Reader& rd, const mp::Head& h) {
    return assign(node.properties, properties_from_msgpack(rd, h, only));
  });
  if (!r) return std::unexpected(r.error());
  return node;
}

// Shared by the two JSON forms of a kind; it turns the plain message of kind_from_name into a
// reader error.
js::Result<NodeKind> kind_from_json_name(js::Reader& reader, std::string_view name) {
  auto kind = kind_from_name(name);
  if (!kind) return std::unexpected(reader.error_here(kind.error()));
  return *kind;
}

// `properties` must be the record's own map: it is what gets validated and measured, while
// write_msgpack encodes the record itself.
template <class Record>
DbResult<std::vector<uint8_t>> encode_record(const Record& record, const PropertyMap& properties) {
  // Checked before encoding starts, so a value that may not be stored produces an error naming its
  // property and no bytes.
  if (auto ok = validate_properties_for_write(properties); !ok) return std::unexpected(DbError::msgpack_encode(ok.error()));
  std::vector<uint8_t> out = record_buffer(properties);
  // The writer appends to `out` by reference, so `out` has to outlive it and must not be touched
  // until the record is written.
  mp::Writer w(out);
  record.write_msgpack(w);
  // The write calls return nothing to check; a failure is held in the writer, and this test after
  // the last write is where it surfaces.
  if (w.failed()) return std::unexpected(DbError::msgpack_encode(w.error()));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- NodeKind

mp::Result<NodeKind> node_kind_from_msgpack(mp::Reader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return kind_from_msgpack(reader, *head);
}

// Accepts "Class" or {"Class": null}, the JSON counterparts of the two forms kind_from_msgpack
// takes.
js::Result<NodeKind> node_kind_from_json(js::Reader& reader) {
  int c = reader.peek_token();
  if (c == '"') {
    auto name = reader.parse_string();
    if (!name) return std::unexpected(name.error());
    return kind_from_json_name(reader, *name);
  }
  // Tested ahead of the brace so that input that ends here gets its own message and not "expected
  // value".
  if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing a value"));
  if (c != '{') return std::unexpected(reader.error_next("expected value"));
  reader.bump();
  if (auto e = reader.enter(); !e) return std::unexpected(e.error());
  // The variant identifier may be any JSON value; only a string names one.
  js::Result<NodeKind> kind;
  if (reader.peek_token() == '"') {
    auto name = reader.parse_string();
    if (!name) return std::unexpected(name.error());
    kind = kind_from_json_name(reader, *name);
  } else {
    // A key that is no string is parsed in full, because the error message names the type that was
    // found.
    auto v = reader.parse_value();
    if (!v) return std::unexpected(v.error());
    kind = std::unexpected(json_invalid_type(reader, *v, "variant identifier"));
  }
  if (!kind) return kind;
  c = reader.peek_token();
  if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing an object"));
  if (c != ':') return std::unexpected(reader.error_next("expected `:`"));
  reader.bump();
  auto unit = reader.parse_value();
  if (!unit) return std::unexpected(unit.error());
  if (!unit->is_null()) return std::unexpected(json_invalid_type(reader, *unit, "unit"));
  c = reader.peek_token();
  if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing an object"));
  // A comma after the first entry also ends here, so an object with two keys is refused.
  if (c != '}') return std::unexpected(reader.error_next("expected value"));
  reader.bump();
  reader.leave();
  return kind;
}

// ---------------------------------------------------------------- properties

void write_properties_msgpack(const PropertyMap& properties, mp::Writer& writer) {
  writer.write_map_header(properties.size());
  for (const auto& [name, value] : properties) {
    writer.write_str(name);
    value.to_msgpack(writer);
  }
}

mp::Result<PropertyMap> read_properties_msgpack(mp::Reader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return properties_from_msgpack(reader, *head);
}

// For callers that have already taken the map's head from the reader; the overload above would
// read the next head in its place.
mp::Result<PropertyMap> read_properties_msgpack(mp::Reader& reader, const mp::Head& head) {
  return properties_from_msgpack(reader, head);
}

// Writes the key as well as the object, so it must be called while the surrounding record's object
// is open.
void write_properties_json(js::Writer& writer, const PropertyMap& properties) {
  writer.key("properties");
  writer.begin_object();
  for (const auto& [name, value] : properties) {
    writer.key(name);
    value.to_json(writer);
  }
  writer.end_object();
}

// Reads a JSON object entry by entry, without first building a parsed tree of the whole. A name
// met twice keeps its last value, as in the MessagePack reader.
js::Result<PropertyMap> read_properties_json(js::Reader& reader) {
  if (reader.peek_token() != '{') {
    // The offending value is parsed only so that the error can say what type stood where the map
    // was expected.
    auto v = reader.parse_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(json_invalid_type(reader, *v, "a map"));
  }
  reader.bump();
  if (auto e = reader.enter(); !e) return std::unexpected(e.error());
  PropertyMap out;
  // Tells an empty object from a closing brace after a comma: `{}` is accepted on the first round,
  // while `{"a":1,}` fails below as a trailing comma.
  bool first = true;
  for (;;) {
    int c = reader.peek_token();
    if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing an object"));
    if (first && c == '}') {
      reader.bump();
      break;
    }
    if (!first) {
      if (c == '}') {
        reader.bump();
        break;
      }
      if (c != ',') return std::unexpected(reader.error_next("expected `,` or `}`"));
      reader.bump();
      c = reader.peek_token();
      // This has to come before the test for a quote, which would otherwise report the brace as a
      // key that is not a string.
      if (c == '}') return std::unexpected(reader.error_next("trailing comma"));
      if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing an object"));
    }
    first = false;
    if (c != '"') return std::unexpected(reader.error_next("key must be a string"));
    auto name = reader.parse_string();
    if (!name) return std::unexpected(name.error());
    c = reader.peek_token();
    if (c == js::Reader::kEof) return std::unexpected(reader.error_here("EOF while parsing an object"));
    if (c != ':') return std::unexpected(reader.error_next("expected `:`"));
    reader.bump();
    // A bytes value straight into its buffer, not through one parsed value
    // per byte; everything else through the general reader.
    if (PropertyBytes b; reader.read_byte_array(b)) {
      out.insert_or_assign(std::move(*name), PropertyValue::bytes(std::move(b)));
      continue;
    }
    // Falling through to here relies on read_byte_array leaving the value unread when it returns
    // false.
    auto value = reader.parse_value();
    if (!value) return std::unexpected(value.error());
    auto pv = PropertyValue::from_json(*value);
    if (!pv) return std::unexpected(reader.error_here(pv.error()));
    out.insert_or_assign(std::move(*name), std::move(*pv));
  }
  reader.leave();
  return out;
}

// Stops at the first property refused and puts its name in front of the value's message, since the
// value does not know its name.
std::expected<void, std::string> validate_properties_for_write(const PropertyMap& properties) {
  for (const auto& [name, value] : properties)
    if (auto r = value.validate_for_write(); !r) return std::unexpected(fmt::format("property `{}`: {}", name, r.error()));
  return {};
}

// An estimate used to size buffers: with no properties it is 128, and each property adds the
// per-field cost, its name's length and its value's own hint. An estimate that is too low costs a
// reallocation, not a wrong record.
size_t record_size_hint(const PropertyMap& properties, const PropertyValue::EncodingCosts& costs) {
  // Ids, a label or type, kind, versions and keys of a typical record.
  constexpr size_t kFixedFields = 128;
  size_t n = kFixedFields;
  for (const auto& [name, value] : properties) n += costs.per_field + name.size() + value.size_hint(costs);
  return n;
}

// The returned vector is empty; only its capacity is set, so a writer appends from the first byte.
std::vector<uint8_t> record_buffer(const PropertyMap& properties) {
  std::vector<uint8_t> out;
  out.reserve(record_size_hint(properties, PropertyValue::kMsgpackCosts));
  return out;
}

// Same walk as validate_properties_for_write but with the rule validate_for_wal applies, so
// passing one check says nothing about the other.
std::expected<void, std::string> validate_properties_for_wal(const PropertyMap& properties) {
  for (const auto& [name, value] : properties)
    if (auto r = value.validate_for_wal(); !r) return std::unexpected(fmt::format("property `{}`: {}", name, r.error()));
  return {};
}

// ---------------------------------------------------------------- Node

void Node::write_msgpack(mp::Writer& w) const {
  // read_stored_node_fields matches this layout byte for byte: a four-element array head, then id,
  // label, properties and kind. Changing the order or a field's form would send new records down
  // the slower general walk, and a changed order would also break reading by position.
  w.write_array_header(4);
  w.write_bin(id.span());
  w.write_str(label);
  write_properties_msgpack(properties, w);
  // Stored by name and not by number, so the enum's numeric values do not enter the record.
  w.write_str(node_kind_name(kind));
}

DbResult<std::vector<uint8_t>> Node::to_msgpack() const {
  return encode_record(*this, properties);
}

mp::Result<Node> Node::from_msgpack(mp::Reader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return from_msgpack(reader, *head);
}

mp::Result<Node> Node::from_msgpack(mp::Reader& reader, const mp::Head& head) {
  return node_from_msgpack(reader, head, nullptr);
}

// Decodes just the named properties and leaves the rest out of the node; an empty list gives a
// node without properties.
mp::Result<Node> node_from_msgpack_with(mp::Reader& reader, const std::vector<std::string>& properties) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return node_from_msgpack(reader, *head, &properties);
}

namespace {

// A bounds-checked cursor over the bytes of a stored record for the walk
// below. Each read returns false at a fault or at a form it leaves to
// mp::Reader's general walk.
class RawRecord {
 public:
  explicit RawRecord(std::span<const uint8_t> bytes) : begin_(bytes.data()), p_(begin_), end_(p_ + bytes.size()) {}

  // Bytes passed so far, which is the record's length once the last field has been read.
  size_t consumed() const { return static_cast<size_t>(p_ - begin_); }

  // Moves on only when the byte matches, so a mismatch leaves the cursor where it was.
  bool marker(uint8_t want) {
    if (p_ == end_ || *p_ != want) return false;
    ++p_;
    return true;
  }

  // A str head and its payload, which must be UTF-8 (a label or a name).
  bool text(std::string_view& out) { return raw_text(out) && utf8(out); }

  // A str head and its payload, unchecked.
  bool raw_text(std::string_view& out) {
    if (p_ == end_) return false;
    const uint8_t m = *p_++;
    size_t len;
    // The short str form keeps its length in the low five bits: 0xa5 is a string of 5 bytes.
    if ((m & 0xe0) == 0xa0) {
      len = m & 0x1f;
    } else if (m >= 0xd9 && m <= 0xdb) {
      // The heads 0xd9, 0xda and 0xdb are followed by a length of 1, 2 or 4 bytes, which the shift
      // yields from the head's offset. A bin head is left to the general walk.
      if (!be(1u << (m - 0xd9), len)) return false;
    } else {
      return false;
    }
    return payload(len, out);
  }

  // The 16 bytes of a bin 8 head of length 16.
  bool id_bytes(std::span<const uint8_t>& out) {
    // 18 is the two head bytes plus the 16 id bytes; testing it first covers the reads of p_[0]
    // and p_[1] too.
    if (left() < 18 || p_[0] != 0xc4 || p_[1] != 16) return false;
    out = {p_ + 2, 16};
    p_ += 18;
    return true;
  }

  // A map head's count (fixmap, map 16/32).
  bool map(uint32_t& count) {
    if (p_ == end_) return false;
    const uint8_t m = *p_;
    size_t n;
    // The short map form keeps its count in the low four bits: 0x83 is a map of 3 entries.
    if ((m & 0xf0) == 0x80) {
      ++p_;
      n = m & 0x0f;
    } else if (m == 0xde || m == 0xdf) {
      ++p_;
      if (!be(m == 0xde ? 2 : 4, n)) return false;
    } else {
      return false;
    }
    count = static_cast<uint32_t>(n);
    return true;
  }

  // A str value's text (valid UTF-8), or false with nothing read when the
  // next value is no str or not UTF-8.
  bool text_value(std::string_view& out) {
    if (p_ == end_ || !((*p_ & 0xe0) == 0xa0 || (*p_ >= 0xd9 && *p_ <= 0xdb))) return false;
    const uint8_t* at = p_;
    if (text(out)) return true;
    // raw_text may already have passed the string when its UTF-8 check fails, so the cursor goes
    // back for value() to read the same bytes afresh.
    p_ = at;
    return false;
  }

  // One value as PropertyValue::read_msgpack reads it into `out`, or skipped
  // as Reader::skip_value skips it (out null). Nil, booleans, numbers, str
  // and bin are read here; any other form through a Reader with `depth`
  // nesting budget left, as the general walk has at this place.
  bool value(std::optional<PropertyValue>* out, uint32_t depth) {
    if (p_ == end_) return false;
    // Kept because the fallback at the end must start from the head byte, which the next line
    // steps over.
    const uint8_t* at = p_;
    const uint8_t m = *p_++;
    size_t len = 0;
    if (m <= 0x7f) return put_int(out, m);
    // Heads from 0xe0 up are small negative numbers in one byte: 0xff is -1 and 0xe0 is -32.
    if (m >= 0xe0) return put_int(out, static_cast<int8_t>(m));
    if ((m & 0xe0) == 0xa0) return bytes_value(m & 0x1f, out);
    switch (m) {
      case 0xc0: return put(out, PropertyValue());
      case 0xc2: return put_bool(out, false);
      case 0xc3: return put_bool(out, true);
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        uint64_t u;
        if (!be(1u << (m - 0xcc), u)) return false;
        // An unsigned number too large for int64_t becomes a float: 2^63 - 1 stays an integer,
        // 2^63 is stored as a double. Large values may lose their low digits.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return put_int(out, static_cast<int64_t>(u));
        return put_float(out, static_cast<double>(u));
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const unsigned width = 1u << (m - 0xd0);
        uint64_t u;
        if (!be(width, u)) return false;
        const unsigned shift = 64 - 8 * width;
        // Shifting up and back down copies the sign bit into the upper bytes. For one byte 0xff
        // the shift is 56 and the result is -1; at width 8 the shift is 0 and the bits are already
        // complete.
        return put_int(out, shift ? static_cast<int64_t>(u << shift) >> shift : static_cast<int64_t>(u));
      }
      case 0xca: {
        uint64_t u;
        if (!be(4, u)) return false;
        // The four bytes are first read as a 32-bit float and then widened to double by the call,
        // which keeps the value exact.
        return put_float(out, std::bit_cast<float>(static_cast<uint32_t>(u)));
      }
      case 0xcb: {
        uint64_t u;
        if (!be(8, u)) return false;
        return put_float(out, std::bit_cast<double>(u));
      }
      case 0xd9: case 0xda: case 0xdb:
        return be(1u << (m - 0xd9), len) && bytes_value(len, out);
      case 0xc4: case 0xc5: case 0xc6:
        return be(1u << (m - 0xc4), len) && bytes_value(len, out);
      default: break;
    }
    // Arrays, maps and the remaining forms come here. The Reader starts at the head byte and gets
    // the budget left at this depth, so nesting is refused at the same level as in the general
    // walk.
    mp::Reader reader(std::span<const uint8_t>(at, static_cast<size_t>(end_ - at)), depth);
    if (out) {
      auto head = reader.read_head();
      if (!head) return false;
      auto read = PropertyValue::read_msgpack(reader, *head);
      if (!read) return false;
      *out = std::move(*read);
    } else if (!reader.skip_value()) {
      return false;
    }
    // position() counts from the Reader's own start, which was `at` and not the current cursor.
    p_ = at + reader.position();
    return true;
  }

  // The kind: a name as kind_identifier reads it; any other form through a
  // Reader with `depth` nesting budget left.
  bool kind(NodeKind& out, uint32_t depth) {
    if (p_ != end_ && (*p_ & 0xe0) == 0xa0) {
      std::string_view name;
      const size_t len = *p_++ & 0x1f;
      if (!payload(len, name)) return false;
      // Most often the kind `out` holds, the last record's.
      if (static_cast<size_t>(out) < kNodeKindNames.size() && common::same_bytes(name, kNodeKindNames[static_cast<size_t>(out)]))
        return true;
      for (size_t k = 0; k < kNodeKindNames.size(); ++k)
        if (common::same_bytes(name, kNodeKindNames[k])) {
          out = static_cast<NodeKind>(k);
          return true;
        }
      // An unknown name is not reported here: false makes the general walk read the record again,
      // and kind_from_name then gives the error with the list of kinds.
      return false;
    }
    // The head has not been consumed on this path, so the Reader sees the whole value. At the end
    // of input it gets an empty span and read_head fails.
    mp::Reader reader(std::span<const uint8_t>(p_, static_cast<size_t>(end_ - p_)), depth);
    auto head = reader.read_head();
    if (!head) return false;
    auto kind = kind_from_msgpack(reader, *head);
    if (!kind) return false;
    out = *kind;
    p_ += reader.position();
    return true;
  }

  // True when `s` is UTF-8.
  static bool utf8(std::string_view s) {
    // ASCII (no byte with its top bit set) is UTF-8; words at a time, the
    // last one overlapping the one before.
    const size_t n = s.size();
    const char* p = s.data();
    uint64_t high = 0;
    if (n >= 8) {
      for (size_t i = 0; i + 8 <= n; i += 8) high |= common::load_le<uint64_t>(p + i);
      // For n = 11 the loop covers bytes 0 to 7 and this load bytes 3 to 10, so the tail is tested
      // without a byte loop. For n = 8 it repeats the first load.
      high |= common::load_le<uint64_t>(p + n - 8);
    } else if (n >= 4) {
      // Two loads of four cover 4 to 7 bytes: for n = 5 they start at 0 and 1.
      high = common::load_le<uint32_t>(p) | common::load_le<uint32_t>(p + n - 4);
    } else {
      for (size_t i = 0; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
    }
    // The mask picks the top bit of each of the eight bytes. One set bit anywhere means the text
    // is not ASCII, and only then does the full check run.
    return (high & 0x8080808080808080ull) == 0 || common::is_valid_utf8(s);
  }

 private:
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  template <class T>
  bool be(unsigned width, T& out) {
    // Tested before any byte is taken, so a short input leaves the cursor in place.
    if (left() < width) return false;
    uint64_t v = 0;
    // MessagePack numbers are big-endian: the bytes 0x01 0x2c give 1 * 256 + 44 = 300. Widths here
    // go up to 8, which just fills `v`.
    for (unsigned k = 0; k < width; ++k) v = (v << 8) | *p_++;
    out = static_cast<T>(v);
    return true;
  }

  bool payload(size_t len, std::string_view& out) {
    // The length is compared with what is left and not added to the pointer first, since a length
    // read from the input could point far past the end.
    if (left() < len) return false;
    out = std::string_view(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    return true;
  }

  // A str or bin payload: a String value when it is UTF-8.
  bool bytes_value(size_t len, std::optional<PropertyValue>* out) {
    std::string_view s;
    if (!payload(len, s)) return false;
    // A skipped payload is passed without a UTF-8 check. A kept one that is not UTF-8 returns
    // false, leaving the decision to the general walk.
    if (!out) return true;
    if (!utf8(s)) return false;
    *out = PropertyValue::string(std::string(s));
    return true;
  }

  // A null `out` means the value is being skipped; success is still reported because its bytes
  // were consumed.
  static bool put(std::optional<PropertyValue>* out, PropertyValue&& value) {
    if (out) *out = std::move(value);
    return true;
  }
  // The scalars in place when the slot holds one of their kind already (as
  // it mostly does, filled by the record before).
  static bool put_bool(std::optional<PropertyValue>* out, bool v) {
    if (out && *out) (*out)->assign_bool(v);
    else if (out) out->emplace(PropertyValue::boolean(v));
    return true;
  }
  // The first test is for a null pointer, meaning skip, and the second for an optional that holds
  // a value. An empty optional has nothing to assign into, so the value is built in it.
  static bool put_int(std::optional<PropertyValue>* out, int64_t v) {
    if (out && *out) (*out)->assign_int(v);
    else if (out) out->emplace(PropertyValue::integer(v));
    return true;
  }
  static bool put_float(std::optional<PropertyValue>* out, double v) {
    if (out && *out) (*out)->assign_float(v);
    else if (out) out->emplace(PropertyValue::float64(v));
    return true;
  }

  // Members are initialised in the order declared here, and the constructor derives p_ from begin_
  // and end_ from p_, so this order must stay.
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
};

// Every value and text of `out` absent, `count` of each.
void clear_fields(size_t count, NodeFields& out) {
  // The vectors are rebuilt only when their size is wrong; otherwise the slots are emptied in
  // place and the storage is kept for the next record.
  if (out.values.size() != count || out.texts.size() != count) {
    out.values.assign(count, std::nullopt);
    out.texts.assign(count, std::nullopt);
    return;
  }
  for (size_t slot = 0; slot < count; ++slot) {
    if (out.values[slot]) out.values[slot].reset();
    out.texts[slot].reset();
  }
}

// node_fields_from_msgpack over the layout Node::write_msgpack stores (an
// array of four: id as bin 16, label, a map with str names, kind), in one
// pass over the raw bytes with the names compared in place, `reader`
// advanced past the record only at the end. False at the first byte of
// another layout or at any fault (`reader` untouched, `out` partly
// written): the general walk reads the record again and gives the same
// values or the same error. The nesting budget is a fresh Reader's, as
// every caller's is. `out` holds a slot for each property on entry, with
// whatever an earlier record left in it: a slot this record sets is
// overwritten, and the others are made absent at the end.
bool read_stored_node_fields(mp::Reader& reader, const std::vector<std::string>& properties, NodeFields& out,
                             std::span<const uint8_t> later) {
  // Works on a view of the unread bytes, so the reader itself does not move while the layout is
  // still in doubt.
  RawRecord raw(reader.rest());
  std::span<const uint8_t> id_bytes;
  // 0x94 is the head of an array with four elements, 0x90 plus 4.
  if (!raw.marker(0x94) || !raw.id_bytes(id_bytes)) return false;
  Uuid::Bytes id;
  std::memcpy(id.data(), id_bytes.data(), id.size());
  out.id = Uuid(id);
  // Records of a scan mostly share their label: one equal to the last
  // record's (already checked UTF-8) is neither checked nor copied again.
  std::string_view label;
  if (!raw.raw_text(label)) return false;
  // This relies on out.label being valid UTF-8 on entry. An empty label, as in a fresh string,
  // meets that too.
  if (!common::same_bytes(label, out.label)) {
    if (!RawRecord::utf8(label)) return false;
    out.label.assign(label);
  }
  uint32_t count;
  if (!raw.map(count)) return false;
  // The slots this record sets, one bit each (beyond 64 slots, every slot
  // is cleared first instead).
  const bool tracked = properties.size() <= 64;
  // With more than 64 slots there is no bit for each, so nothing from the last record is kept and
  // values are built anew.
  if (!tracked) clear_fields(properties.size(), out);
  uint64_t set = 0;
  // Inside the record's array and its property map.
  const uint32_t depth = mp::kDefaultDepthBudget - 2;
  for (uint32_t k = 0; k < count; ++k) {
    // A name equal to one asked for is as valid as that one; the others are
    // checked.
    std::string_view name;
    if (!raw.raw_text(name)) return false;
    // The first equal name wins, as with std::find in read_properties, so both walks fill the same
    // slot when a name is asked for twice.
    size_t slot = 0;
    while (slot < properties.size() && !common::same_bytes(properties[slot], name)) ++slot;
    if (slot == properties.size()) {
      if (!RawRecord::utf8(name) || !raw.value(nullptr, depth)) return false;
      continue;
    }
    if (tracked) set |= uint64_t{1} << slot;
    // An empty `later` postpones nothing; otherwise it needs an entry for each property, and a
    // nonzero one asks for a str to be left as a view of the input.
    if (!later.empty() && later[slot]) {
      std::string_view text;
      if (raw.text_value(text)) {
        // A slot holds a value or a text, not both, so the old value has to go when a text is set.
        if (out.values[slot]) out.values[slot].reset();
        out.texts[slot] = text;
        continue;
      }
    }
    // The text may come from the last record or from the same name earlier in this one; left in
    // place, it would override the new value in take_texts.
    out.texts[slot].reset();
    if (!raw.value(&out.values[slot], depth)) return false;
  }
  // The property map is closed by now, so only the record's array counts against the budget, one
  // level fewer than for the values.
  if (!raw.kind(out.kind, mp::kDefaultDepthBudget - 1)) return false;
  if (tracked) {
    // Bits of the slots this record did not set. With 3 properties the mask is 0b111, and if only
    // slot 1 was set, 0b101 remains: slots 0 and 2 are cleared. 64 is handled apart because
    // shifting a 64-bit number by 64 is undefined. Each round drops the lowest bit.
    for (uint64_t unset = ~set & (properties.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << properties.size()) - 1);
         unset != 0; unset &= unset - 1) {
      const size_t slot = static_cast<size_t>(std::countr_zero(unset));
      if (out.values[slot]) out.values[slot].reset();
      out.texts[slot].reset();
    }
  }
  // Moves the caller's reader past the record in one step; the bytes returned are not needed.
  return reader.read_payload(static_cast<uint32_t>(raw.consumed())).has_value();
}

}  // namespace

mp::Result<void> node_fields_from_msgpack(mp::Reader& reader, const std::vector<std::string>& properties,
                                          NodeFields& out, std::span<const uint8_t> later) {
  // Gives the raw walk the slots it expects. When the sizes already fit, the old values stay,
  // because they can be overwritten in place.
  if (out.values.size() != properties.size() || out.texts.size() != properties.size())
    clear_fields(properties.size(), out);
  if (read_stored_node_fields(reader, properties, out, later)) return {};
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  // The raw walk may have written some slots before it gave up, and the general walk touches only
  // the properties it finds, so leftovers would otherwise pass for this record's values.
  clear_fields(properties.size(), out);
  return read_node(reader, *head, out.id, out.label, out.kind, [&](mp::Reader& rd, const mp::Head& h) {
    return read_properties(rd, h, &properties, [&](size_t slot, std::string_view, PropertyValue&& value) {
      // This path does not look at `later`: a str ends up in `values` even where a text was asked
      // for, so callers must look in both places or call take_texts first.
      out.values[slot] = std::move(value);
    });
  });
}

// Turns the postponed texts into owned String values. It must run while the input they view is
// still alive; afterwards `values` alone holds the record's properties.
void take_texts(NodeFields& out) {
  for (size_t slot = 0; slot < out.texts.size(); ++slot)
    if (auto& text = out.texts[slot]) {
      out.values[slot] = PropertyValue::string(std::string(*text));
      text.reset();
    }
}

// For callers with no use for the kind, which is still read and checked.
mp::Result<void> visit_node_msgpack(mp::Reader& reader, Uuid& id, std::string& label,
                                    const std::function<void(std::string_view, PropertyValue&&)>& visit) {
  NodeKind kind;
  return visit_node_msgpack(reader, id, label, kind, visit);
}

// Hands over properties while the record is being read, so `visit` may already have run when an
// error is returned. In the array form the kind comes after the properties and is not yet set
// during the visits.
mp::Result<void> visit_node_msgpack(mp::Reader& reader, Uuid& id, std::string& label, NodeKind& kind,
                                    const std::function<void(std::string_view, PropertyValue&&)>& visit) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return read_node(reader, *head, id, label, kind, [&](mp::Reader& rd, const mp::Head& h) {
    return read_properties(rd, h, nullptr,
                           [&](size_t, std::string_view name, PropertyValue&& value) { visit(name, std::move(value)); });
  });
}

// `key` names the node inside an object the caller has already opened, and it is up to the caller
// to close that one.
void Node::to_json(js::Writer& w, std::string_view key, const Node& node) {
  w.key(key);
  w.begin_object();
  w.key("id");
  std::string id;
  node.id.append_to(id);
  w.string(id);
  w.key("label");
  w.string(node.label);
  write_properties_json(w, node.properties);
  w.key("kind");
  w.string(node_kind_name(node.kind));
  w.end_object();
}

// Uses the same field indexes as read_node, with JSON readers in place of the MessagePack ones.
// The node is returned only if the whole struct was read.
js::Result<Node> Node::from_json(js::Reader& reader) {
  Node node;
  auto r = read_json_struct(reader, kNodeJsonShape, [&](size_t field, js::Reader& rd) -> js::Result<void> {
    switch (field) {
      case 0: return assign(node.id, read_json_uuid(rd));
      case 1: return assign(node.label, read_json_string(rd));
      case 2: return assign(node.properties, read_properties_json(rd));
      default: return assign(node.kind, node_kind_from_json(rd));
    }
  });
  if (!r) return std::unexpected(r.error());
  return node;
}

// ---------------------------------------------------------------- Edge

void Edge::write_msgpack(mp::Writer& w) const {
  // Five elements in the order of kEdgeFields. The properties come last here, whereas a node has
  // its kind after them.
  w.write_array_header(5);
  w.write_bin(id.span());
  w.write_bin(source.span());
  w.write_bin(target.span());
  w.write_str(edge_type);
  write_properties_msgpack(properties, w);
}

DbResult<std::vector<uint8_t>> Edge::to_msgpack() const {
  return encode_record(*this, properties);
}

mp::Result<Edge> Edge::from_msgpack(mp::Reader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return from_msgpack(reader, *head);
}

// Keeps every property, as no list of names is passed on; a name stored twice ends with its last
// value.
mp::Result<Edge> Edge::from_msgpack(mp::Reader& reader, const mp::Head& head) {
  Edge edge;
  auto r = read_edge(reader, head, edge.id, edge.source, edge.target, edge.edge_type,
                     [&](mp::Reader& rd, const mp::Head& h) { return assign(edge.properties, properties_from_msgpack(rd, h)); });
  if (!r) return std::unexpected(r.error());
  return edge;
}

// The edge counterpart of visit_node_msgpack. In the array form the ids and the type are already
// set when `visit` runs; in a map they may come after the properties.
mp::Result<void> visit_edge_msgpack(mp::Reader& reader, Uuid& id, Uuid& source, Uuid& target, std::string& edge_type,
                                    const std::function<void(std::string_view, PropertyValue&&)>& visit) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  return read_edge(reader, *head, id, source, target, edge_type, [&](mp::Reader& rd, const mp::Head& h) {
    return read_properties(rd, h, nullptr,
                           [&](size_t, std::string_view name, PropertyValue&& value) { visit(name, std::move(value)); });
  });
}

void Edge::to_json(js::Writer& w, const Edge& edge) {
  w.key("edge");
  w.begin_object();
  std::string text;
  const std::pair<const char*, const Uuid*> ids[] = {{"id", &edge.id}, {"source", &edge.source}, {"target", &edge.target}};
  for (const auto& [name, id] : ids) {
    w.key(name);
    // The buffer is shared by the three ids and append_to adds to its end, so without this
    // `source` would be written with `id` in front of it.
    text.clear();
    id->append_to(text);
    w.string(text);
  }
  w.key("edge_type");
  w.string(edge.edge_type);
  write_properties_json(w, edge.properties);
  w.end_object();
}

js::Result<Edge> Edge::from_json(js::Reader& reader) {
  Edge edge;
  auto r = read_json_struct(reader, kEdgeJsonShape, [&](size_t field, js::Reader& rd) -> js::Result<void> {
    // As in read_edge, positions 0 to 2 are ids: field 2 falls through both comparisons to
    // `target`.
    if (field <= 2) return assign(field == 0 ? edge.id : field == 1 ? edge.source : edge.target, read_json_uuid(rd));
    if (field == 3) return assign(edge.edge_type, read_json_string(rd));
    return assign(edge.properties, read_properties_json(rd));
  });
  if (!r) return std::unexpected(r.error());
  return edge;
}

}  // namespace zudizid
