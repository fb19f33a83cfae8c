/*
 * Turns version lists, id lists, counters and current version pointers into bytes and back. Id
 * lists have two ways in: when every entry has the plain 18-byte layout the ids are copied
 * straight out, and other bytes go to the general MessagePack decoder, which gives the ids or the
 * error. The id writers place that same plain layout, so their output takes the quick way when
 * read back. The functions keep no state between calls.
 */
#include "storage/storage_lists.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/msgpack.h"
#include "storage/msgpack_fields.h"

namespace zudizid::records {

namespace mp = common::msgpack;
namespace ri = records_internal;

namespace {

// The two caps bound only the memory reserved ahead; a longer list still decodes, with the vector
// growing as it goes.
constexpr size_t kMaxReservedVersions = 131072;
constexpr size_t kMaxReservedIds = 65536;

// Reads the array header of a list value.
mp::Result<uint32_t> read_list_header(mp::Reader& reader) {
  auto head = reader.read_head();
  if (!head) return std::unexpected(head.error());
  if (head->kind != mp::Kind::Array) return std::unexpected(ri::invalid_type_reading(reader, *head, "a sequence"));
  // This count is only what the header claims. Callers hold it against the bytes that remain
  // before they rely on it.
  return head->len;
}

// Decodes a list into `out` (its allocator kept), replacing what it held.
template <class Vec, class ReadOne>
DbResult<void> decode_list_into(Vec& out, std::span<const uint8_t> bytes, size_t reserve_cap, ReadOne read_one) {
  mp::Reader reader(bytes);
  auto n = read_list_header(reader);
  if (!n) return std::unexpected(DbError::msgpack_decode(n.error().message));
  // Cleared only once the header has been read: a bad header leaves `out` as it was, while a bad
  // element later on leaves the ones before it.
  out.clear();
  // An element takes at least one byte, so the bytes left bound the count too: a header claiming a
  // million elements with 5 bytes behind it reserves 5.
  out.reserve(std::min<size_t>({*n, reserve_cap, reader.remaining()}));
  for (uint32_t k = 0; k < *n; ++k) {
    auto head = reader.read_head();
    if (!head) return std::unexpected(DbError::msgpack_decode(head.error().message));
    auto v = read_one(reader, *head);
    if (!v) return std::unexpected(DbError::msgpack_decode(v.error().message));
    out.push_back(*v);
  }
  return {};
}

template <class T, class ReadOne>
DbResult<std::vector<T>> decode_list(std::span<const uint8_t> bytes, size_t reserve_cap, ReadOne read_one) {
  std::vector<T> out;
  if (auto r = decode_list_into(out, bytes, reserve_cap, read_one); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

// Writes the versions in the order given, without sorting. version_list_with accepts only lists
// held highest first, so callers should pass them that way.
std::vector<uint8_t> encode_version_list(std::span<const uint64_t> versions) {
  std::vector<uint8_t> out;
  mp::Writer w(out);
  w.write_array_header(versions.size());
  for (uint64_t v : versions) w.write_uint(v);
  return out;
}

DbResult<std::vector<uint64_t>> decode_version_list(std::span<const uint8_t> bytes) {
  return decode_list<uint64_t>(bytes, kMaxReservedVersions, [](mp::Reader& r, const mp::Head& h) {
    return ri::read_unsigned(r, h, "u64");
  });
}

// Stored 3, 1 (92 03 01) with 5 gives 93 05 03 01, and with 3 gives the same bytes back. With 2 it
// gives none, as 2 belongs between the two.
std::optional<std::vector<uint8_t>> version_list_with(std::span<const uint8_t> stored, uint64_t version) {
  mp::Reader r(stored);
  auto head = r.read_head();
  if (!head || head->kind != mp::Kind::Array) return std::nullopt;
  const size_t header = r.position();
  if (header != mp::Writer::count_header_size(head->len)) return std::nullopt;
  bool listed = false;
  // Starts at the maximum so that the first entry passes whatever it is; after that each entry may
  // not exceed the one before it.
  uint64_t above = UINT64_MAX;
  for (uint32_t k = 0; k < head->len; ++k) {
    auto v = r.read_head();
    if (!v || v->kind != mp::Kind::UInt || v->u > above) return std::nullopt;
    above = v->u;
    listed |= v->u == version;
    // A higher entry stands in front, so `version` cannot go first. This also stops at a version
    // listed further back: 3, 1 with 1 gives none at the 3, and the caller's decoding finds it.
    if (!listed && v->u > version) return std::nullopt;
  }
  // Bytes behind the last entry would be copied along below, so such a list is left to the caller.
  if (r.remaining() != 0) return std::nullopt;
  if (listed) return std::vector<uint8_t>(stored.begin(), stored.end());
  std::vector<uint8_t> out;
  // Capacity only: the longest unsigned entry takes 9 bytes, and the vector grows by itself if
  // more is needed.
  out.reserve(stored.size() + 10);
  mp::Writer w(out);
  w.write_array_header(head->len + 1);
  w.write_uint(version);
  // Copies from behind the old header, since the new one may differ in length: going from 15 to 16
  // entries takes it from one byte to three.
  out.insert(out.end(), stored.begin() + static_cast<std::ptrdiff_t>(header), stored.end());
  return out;
}

// Every id of a list is written as bin 8 of 16 bytes: marker, length, id.
constexpr uint8_t kBin8 = 0xc4;
constexpr size_t kIdEntry = kIdListEntry;

namespace {

// These overloads let the two templates below serve bare ids and adjacency entries alike; of an
// entry, only the edge id counts.
const common::Uuid& listed_id(const common::Uuid& id) { return id; }
const common::Uuid& listed_id(const storage::AdjacencyEntry& entry) { return entry.edge; }

template <class T>
std::vector<uint8_t> encode_ids(std::span<const T> ids) {
  std::vector<uint8_t> out;
  // Must come before the resize, since it clears `out`. The entries then start right behind the
  // header: 3 ids make 1 + 3 * 18 = 55 bytes.
  id_list_header(out, ids.size());
  size_t at = out.size();
  out.resize(at + ids.size() * kIdEntry);
  // The bytes write_bin gives each id, placed directly: lists run long and
  // are rewritten whole on every change.
  for (const T& id : ids) {
    out[at] = kBin8;
    out[at + 1] = 16;
    std::memcpy(out.data() + at + 2, listed_id(id).span().data(), 16);
    at += kIdEntry;
  }
  return out;
}

template <class T>
bool ids_encode(std::span<const uint8_t> bytes, std::span<const T> ids) {
  // The header as the writer gives it: an array head of the id count in
  // its shortest form (read, not written: this runs once per list of a
  // whole store).
  mp::Reader r(bytes);
  auto head = r.read_head();
  const size_t n = ids.size();
  const size_t shortest = mp::Writer::count_header_size(n);
  // The position test refuses a longer header for the same count, such as dc 00 03 where 93 would
  // do.
  if (!head || head->kind != mp::Kind::Array || head->len != n || r.position() != shortest) return false;
  // With the exact length settled here, the loop below cannot read past the bytes.
  if (bytes.size() != shortest + n * kIdEntry) return false;
  const uint8_t* p = bytes.data() + shortest;
  for (const T& id : ids) {
    // Entries are compared place by place, so the same ids in another order do not match.
    if (p[0] != kBin8 || p[1] != 16 || std::memcmp(p + 2, listed_id(id).span().data(), 16) != 0) return false;
    p += kIdEntry;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> encode_id_list(std::span<const common::Uuid> ids) { return encode_ids(ids); }

std::vector<uint8_t> encode_edge_id_list(std::span<const storage::AdjacencyEntry> entries) { return encode_ids(entries); }

void id_list_header(std::vector<uint8_t>& header, size_t ids) {
  // The writer appends, so a reused buffer would otherwise keep its former header in front.
  header.clear();
  mp::Writer w(header);
  w.write_array_header(ids);
}

// The caller provides ids.size() * kIdListEntry writable bytes at `out`; nothing here can check
// that.
void encode_id_list_entries(uint8_t* out, std::span<const common::Uuid> ids) {
  // The bytes write_bin gives each id, placed directly: lists run long and
  // are rewritten whole on every change.
  for (const common::Uuid& id : ids) {
    out[0] = kBin8;
    out[1] = 16;
    std::memcpy(out + 2, id.span().data(), 16);
    out += kIdEntry;
  }
}

bool id_list_encodes(std::span<const uint8_t> bytes, std::span<const common::Uuid> ids) {
  return ids_encode(bytes, ids);
}

bool edge_id_list_encodes(std::span<const uint8_t> bytes, std::span<const storage::AdjacencyEntry> entries) {
  return ids_encode(bytes, entries);
}

std::optional<PlainIdEntries> plain_id_list_entries(std::span<const uint8_t> bytes) {
  mp::Reader reader(bytes);
  auto n = read_list_header(reader);
  // Counts whole entries in what is left: 40 bytes hold 2, so a header claiming 3 is refused. The
  // loop below relies on this to stay within the bytes.
  if (!n || reader.remaining() / kIdEntry < *n) return std::nullopt;
  const uint8_t* first = bytes.data() + reader.position();
  const uint8_t* p = first;
  for (uint32_t i = 0; i < *n; ++i, p += kIdEntry) {
    if (p[0] != kBin8 || p[1] != 16) return std::nullopt;
  }
  // `first` points into the caller's bytes, which must outlive the result. An empty list gives
  // count 0, not nullopt.
  return PlainIdEntries{first, *n};
}

namespace {

// A list whose every id is a bin 8 of 16 bytes, as encode_id_list writes
// it: read without the general decoder, which gives the same ids for it.
// Anything else (older encodings, damage) is left to the general decoder,
// for its results and its error texts.
template <class Vec>
bool decode_plain_id_list(Vec& out, std::span<const uint8_t> bytes) {
  auto entries = plain_id_list_entries(bytes);
  // `out` is still untouched here, so the general decoder can start over with it.
  if (!entries) return false;
  out.resize(entries->count);
  const uint8_t* p = entries->first;
  for (common::Uuid& id : out) {
    common::Uuid::Bytes b;
    std::memcpy(b.data(), p + 2, 16);
    id = common::Uuid(b);
    p += kIdEntry;
  }
  return true;
}

template <class Vec>
DbResult<void> decode_id_list_as(Vec& out, std::span<const uint8_t> bytes) {
  if (decode_plain_id_list(out, bytes)) return {};
  return decode_list_into(out, bytes, kMaxReservedIds,
                          [](mp::Reader& r, const mp::Head& h) { return ri::read_uuid(r, h); });
}

}  // namespace

DbResult<std::vector<common::Uuid>> decode_id_list(std::span<const uint8_t> bytes) {
  std::vector<common::Uuid> out;
  if (auto r = decode_id_list_as(out, bytes); !r) return std::unexpected(std::move(r.error()));
  return out;
}

DbResult<void> decode_id_list_into(std::pmr::vector<common::Uuid>& out, std::span<const uint8_t> bytes) {
  return decode_id_list_as(out, bytes);
}

namespace {

// Skips the marker and length bytes without testing them: call it only on entries that
// plain_id_list_entries has accepted.
common::Uuid plain_entry_id(const uint8_t* entry) {
  common::Uuid::Bytes b;
  std::memcpy(b.data(), entry + 2, 16);
  return common::Uuid(b);
}

}  // namespace

DbResult<storage::AdjacencyList> decode_adjacency_list(std::span<const uint8_t> bytes) {
  storage::AdjacencyList out;
  if (auto entries = plain_id_list_entries(bytes)) {
    out.resize(entries->count);
    const uint8_t* p = entries->first;
    for (storage::AdjacencyEntry& e : out) {
      e.edge = plain_entry_id(p);
      p += kIdEntry;
    }
    return out;
  }
  auto ids = decode_id_list(bytes);
  if (!ids) return std::unexpected(std::move(ids.error()));
  return storage::unknown_entries(*ids);
}

DbResult<void> decode_adjacency_entries(std::span<const uint8_t> bytes,
                                        const std::function<storage::AdjacencyEntry*(size_t n)>& place) {
  if (auto entries = plain_id_list_entries(bytes)) {
    // `place` is asked only after every entry has been checked, so a bad list claims no room. It
    // must return space for the full count, and is also called with 0 for an empty list.
    storage::AdjacencyEntry* at = place(entries->count);
    const uint8_t* p = entries->first;
    for (size_t i = 0; i < entries->count; ++i, p += kIdEntry) at[i] = storage::AdjacencyEntry{plain_entry_id(p)};
    return {};
  }
  // Decoded into a vector of its own first, because the count is certain only once the whole list
  // has been read without error.
  auto ids = decode_id_list(bytes);
  if (!ids) return std::unexpected(std::move(ids.error()));
  storage::AdjacencyEntry* at = place(ids->size());
  for (size_t i = 0; i < ids->size(); ++i) at[i] = storage::AdjacencyEntry{(*ids)[i]};
  return {};
}

std::vector<uint8_t> encode_counter(uint64_t value) {
  std::vector<uint8_t> out(8);
  // Filled from the last byte back, lowest byte first: 258 becomes 00 00 00 00 00 00 01 02.
  for (int k = 7; k >= 0; --k, value >>= 8) out[k] = static_cast<uint8_t>(value);
  return out;
}

uint64_t read_counter(std::span<const uint8_t> bytes) {
  // A short value reads as if zeros stood in front: 01 02 is 258, and no bytes at all is 0. Past
  // eight bytes the rest is ignored.
  const size_t n = std::min<size_t>(bytes.size(), 8);
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | bytes[k];
  return v;
}

// The opposite byte order to encode_counter: 258 starts 02 01 here, so the two formats must not be
// read with each other's reader.
std::vector<uint8_t> encode_current_version(uint64_t version) {
  std::vector<uint8_t> out(8);
  for (int k = 0; k < 8; ++k, version >>= 8) out[k] = static_cast<uint8_t>(version);
  return out;
}

std::optional<uint64_t> read_current_version(std::span<const uint8_t> bytes) {
  // Stricter than read_counter: a short or long value is refused instead of being read as some
  // other version.
  if (bytes.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | bytes[k];
  return v;
}

}  // namespace zudizid::records
