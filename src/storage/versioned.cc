/*
 * Encodes and decodes node and edge versions, embeddings and path references as MessagePack
 * arrays, and closes a stored version by splicing a new valid_to into its bytes. Both kinds of
 * version share encode_versioned and decode_versioned, with a TailOrder supplying the order of
 * their last three fields. Decoding goes through read_struct, which hands each field's index to a
 * switch, so the field tables, the write order and the switches must agree. Closing in place works
 * only on the layout version_layout recognises; for other bytes it returns none, and the storage
 * code decodes and encodes the version again.
 */
#include "storage/versioned.h"

#include <array>
#include <chrono>
#include <cmath>

#include "storage/assign_field.h"
#include "storage/msgpack_fields.h"

namespace zudizid {
namespace {

using namespace records_internal;

// A name's position is the index `k` that decoding switches on, and matches the encoder's write
// order. Index 4 is prev_version for a node but valid_from for an edge, so a reordering here needs
// the same change in the tail orders and the shape masks.
constexpr std::string_view kVersionedNodeFields[] = {"id",           "version",    "timestamp", "node_data",
                                                     "prev_version", "valid_from", "valid_to"};
constexpr std::string_view kVersionedEdgeFields[] = {"id",         "version",  "timestamp",   "edge_data",
                                                     "valid_from", "valid_to", "prev_version"};
constexpr std::string_view kEmbeddingFields[] = {"node_id", "vector", "model", "version"};
constexpr std::string_view kEdgeEmbeddingFields[] = {"edge_id", "vector", "model", "version"};
constexpr std::string_view kPathRefFields[] = {"name", "node_model", "edge_model", "vector", "created_at"};

// The mask bits are the indexes of the std::optional fields: 4 is prev_version and 6 is valid_to.
// For edges the same two fields lie at 6 and 5.
const StructShape kVersionedNodeShape{"struct VersionedNode", "struct VersionedNode with 7 elements",
                                      kVersionedNodeFields, (1u << 4) | (1u << 6)};
const StructShape kVersionedEdgeShape{"struct VersionedEdge", "struct VersionedEdge with 7 elements",
                                      kVersionedEdgeFields, (1u << 5) | (1u << 6)};
const StructShape kEmbeddingShape{"struct Embedding", "struct Embedding with 4 elements", kEmbeddingFields};
const StructShape kEdgeEmbeddingShape{"struct EdgeEmbedding", "struct EdgeEmbedding with 4 elements",
                                      kEdgeEmbeddingFields};
const StructShape kPathRefShape{"struct PathReferenceEmbedding", "struct PathReferenceEmbedding with 5 elements",
                                kPathRefFields};

// `out` is the buffer `w` has been appending to. The writer is asked for failure once, after all
// writes, and the explicit move is needed because `out` is a reference and would otherwise be
// copied.
DbResult<std::vector<uint8_t>> finish(std::vector<uint8_t>& out, const mp::Writer& w) {
  if (w.failed()) return std::unexpected(DbError::msgpack_encode(w.error()));
  return std::move(out);
}

// An absent value still takes its slot as nil, so the array length stays fixed and later fields
// keep their positions.
void write_optional(mp::Writer& w, const std::optional<uint64_t>& v) {
  if (v)
    w.write_uint(*v);
  else
    w.write_nil();
}

void write_vector(mp::Writer& w, const std::vector<float>& v) {
  w.write_array_header(v.size());
  for (float f : v) w.write_f32(f);
}

// Decodes one record value at the start of `bytes`; `field` fills it in.
template <class T>
DbResult<T> decode(std::span<const uint8_t> bytes, const StructShape& shape,
                   const std::function<mp::Result<void>(T&, size_t, mp::Reader&, const mp::Head&)>& field) {
  mp::Reader reader(bytes);
  T record{};
  auto head = reader.read_head();
  if (!head) return std::unexpected(DbError::msgpack_decode(head.error().message));
  auto r = read_struct(reader, *head, shape, [&](size_t k, mp::Reader& rd, const mp::Head& h) {
    return field(record, k, rd, h);
  });
  if (!r) return std::unexpected(DbError::msgpack_decode(r.error().message));
  return record;
}

// A node or edge version: id, version, timestamp and the record, then
// prev_version, valid_from and valid_to in an order of their own per kind.
enum class Tail { PrevVersion, ValidFrom, ValidTo };
using TailOrder = std::array<Tail, 3>;
// Entry i describes field 4 + i of the matching name table. Stored versions rely on these
// positions, so another order would misread or refuse bytes already written.
constexpr TailOrder kNodeTail = {Tail::PrevVersion, Tail::ValidFrom, Tail::ValidTo};
constexpr TailOrder kEdgeTail = {Tail::ValidFrom, Tail::ValidTo, Tail::PrevVersion};

template <class V, class Data>
DbResult<EncodedVersion> encode_versioned(const V& v, const Data& data, const TailOrder& tail) {
  // Checked before any byte is written, so a refused record costs no buffer.
  if (auto ok = validate_properties_for_write(data.properties); !ok)
    return std::unexpected(DbError::msgpack_encode(ok.error()));
  EncodedVersion encoded{record_buffer(data.properties)};
  std::vector<uint8_t>& out = encoded.bytes;
  mp::Writer w(out);
  w.write_array_header(7);
  w.write_bin(v.id.span());
  w.write_uint(v.version);
  w.write_uint(v.timestamp);
  // The offset and size are taken around the record's own encoding, so the caller can store that
  // slice as the record itself. With an empty starting buffer, version 1 and timestamp 1700000000,
  // the record starts at 1 + 18 + 1 + 5 = 25: array header, id, version, timestamp.
  encoded.record_at = out.size();
  data.write_msgpack(w);
  encoded.record_size = out.size() - encoded.record_at;
  for (Tail t : tail) {
    switch (t) {
      case Tail::PrevVersion: write_optional(w, v.prev_version); break;
      case Tail::ValidFrom: w.write_uint(v.valid_from); break;
      case Tail::ValidTo: write_optional(w, v.valid_to); break;
    }
  }
  if (w.failed()) return std::unexpected(DbError::msgpack_encode(w.error()));
  return encoded;
}

template <class V, class Data>
DbResult<V> decode_versioned(std::span<const uint8_t> bytes, const StructShape& shape, Data V::*data,
                             const TailOrder& tail) {
  // `data` is a member pointer that selects node_data or edge_data, which lets one decoder serve
  // both kinds.
  return decode<V>(bytes, shape, [data, &tail](V& v, size_t k, mp::Reader& rd, const mp::Head& h) -> mp::Result<void> {
    switch (k) {
      case 0: return assign(v.id, read_uuid(rd, h));
      case 1: return assign(v.version, read_unsigned(rd, h, "u64"));
      case 2: return assign(v.timestamp, read_unsigned(rd, h, "u64"));
      case 3: return assign(v.*data, Data::from_msgpack(rd, h));
    }
    // Indexes 0 to 3 have returned above, so `k` is 4 to 6 here. For k = 4 an edge takes tail[0],
    // valid_from, and a node takes prev_version.
    switch (tail[k - 4]) {
      case Tail::PrevVersion: return assign(v.prev_version, read_optional_u64(rd, h));
      case Tail::ValidFrom: return assign(v.valid_from, read_unsigned(rd, h, "u64"));
      default: return assign(v.valid_to, read_optional_u64(rd, h));
    }
  });
}

// Where the fields of a stored version lie, read without decoding its
// record: its number and the byte span of its valid_to. None unless the
// bytes are the positional form the encoder writes, with nothing after it.
struct VersionLayout {
  uint64_t version = 0;
  size_t valid_to_at = 0;
  size_t valid_to_size = 0;
  // True when valid_to is stored as nil, meaning the version has not been closed.
  bool open = false;
};

std::optional<VersionLayout> version_layout(std::span<const uint8_t> bytes, const TailOrder& tail) {
  mp::Reader r(bytes);
  auto head = r.read_head();
  // 0x97 is MessagePack's one-byte header for an array of seven. A longer header for the same
  // length, or a map, is left to the full decoder.
  if (!head || head->kind != mp::Kind::Array || head->len != 7 || head->marker != 0x97) return std::nullopt;
  auto id = r.read_head();
  if (!id || id->kind != mp::Kind::Bin || id->len != 16 || !r.read_payload(16)) return std::nullopt;
  VersionLayout out;
  for (int k = 1; k <= 2; ++k) {
    auto n = r.read_head();
    if (!n || n->kind != mp::Kind::UInt) return std::nullopt;
    if (k == 1) out.version = n->u;
  }
  // The record is stepped over as one value, so its contents are not checked against the node or
  // edge fields.
  if (!r.skip_value()) return std::nullopt;
  bool seen_valid_to = false;
  for (Tail t : tail) {
    // The position before the head is where the field starts. An integer or nil is complete once
    // its head is read, so the difference afterwards is the field's whole size: 1 byte for nil, 5
    // for a 32-bit time.
    const size_t at = r.position();
    auto n = r.read_head();
    if (!n) return std::nullopt;
    const bool nil = n->kind == mp::Kind::Nil;
    // Nil is accepted for prev_version and valid_to, but valid_from must be a number.
    if (n->kind != mp::Kind::UInt && !(nil && t != Tail::ValidFrom)) return std::nullopt;
    if (t == Tail::ValidTo) {
      out.valid_to_at = at;
      out.valid_to_size = r.position() - at;
      out.open = nil;
      seen_valid_to = true;
    }
  }
  if (!seen_valid_to || r.remaining() != 0) return std::nullopt;
  return out;
}

// Builds a new buffer and leaves `stored` untouched. None means the layout was not recognised or
// the time could not be written. An already closed version with `keep_closed` gives its number and
// empty bytes, which the node callers take as nothing to write; without `keep_closed` its old time
// is replaced by `t`.
std::optional<ClosedVersionBytes> close_stored_version(std::span<const uint8_t> stored, uint64_t t, bool keep_closed,
                                                       const TailOrder& tail) {
  auto layout = version_layout(stored, tail);
  if (!layout) return std::nullopt;
  ClosedVersionBytes out{layout->version, {}};
  if (!layout->open && keep_closed) return out;
  // The bytes before valid_to, the time, the bytes after it.
  const size_t after = layout->valid_to_at + layout->valid_to_size;
  // Exactly the size it ends at: a hub's deletion holds one per edge.
  const size_t time_size = t < 128 ? 1 : t <= UINT8_MAX ? 2 : t <= UINT16_MAX ? 3 : t <= UINT32_MAX ? 5 : 9;
  // time_size follows the MessagePack integer widths: 100 takes 1 byte, 200 takes 2, 300 takes 3.
  // Closing an open 60-byte version at 1700000000 reserves 60 - 1 + 5 = 64, so neither the time
  // nor the bytes after it reallocate.
  out.bytes.reserve(stored.size() - layout->valid_to_size + time_size);
  out.bytes.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(layout->valid_to_at));
  mp::Writer w(out.bytes);
  w.write_uint(t);
  if (w.failed()) return std::nullopt;
  // For a node nothing is left to copy, since valid_to is its last field; for an edge this carries
  // prev_version over.
  out.bytes.insert(out.bytes.end(), stored.begin() + static_cast<std::ptrdiff_t>(after), stored.end());
  return out;
}

// `id` is a member pointer to node_id or edge_id, the one field whose name differs between the two
// embedding types.
template <class T>
DbResult<T> decode_embedding(std::span<const uint8_t> bytes, const StructShape& shape, Uuid T::*id) {
  return decode<T>(bytes, shape, [id](T& e, size_t k, mp::Reader& rd, const mp::Head& h) -> mp::Result<void> {
    switch (k) {
      case 0: return assign(e.*id, read_uuid(rd, h));
      case 1: return assign(e.vector, read_f32_vector(rd, h));
      case 2: return assign(e.model, read_string(rd, h));
      default: {
        // The upper bound passed here is what lets the cast to uint32_t below keep the value.
        auto v = read_unsigned(rd, h, "u32", UINT32_MAX);
        if (!v) return std::unexpected(v.error());
        e.version = static_cast<uint32_t>(*v);
        return {};
      }
    }
  });
}

DbResult<std::vector<uint8_t>> encode_embedding(const Uuid& id, const std::vector<float>& vector,
                                                const std::string& model, uint32_t version) {
  std::vector<uint8_t> out;
  // Each float takes 5 bytes, a marker and 4 of data; 32 is an allowance for the id, the headers
  // and the version. With 768 floats and a 10-byte model name this reserves 3882 bytes. It is an
  // estimate, and the vector can still grow.
  out.reserve(32 + 5 * vector.size() + model.size());
  mp::Writer w(out);
  w.write_array_header(4);
  w.write_bin(id.span());
  write_vector(w, vector);
  w.write_str(model);
  w.write_uint(version);
  return finish(out, w);
}

}  // namespace

DbResult<std::vector<uint8_t>> VersionedNode::to_msgpack() const {
  auto encoded = encode_versioned(*this, node_data, kNodeTail);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return std::move(encoded->bytes);
}

// Encodes `data` in place of this version's own node_data, which is not read and may be left
// default. Callers avoid copying the node and also get the record's offsets, which to_msgpack
// drops.
DbResult<EncodedVersion> VersionedNode::to_msgpack_with(const Node& data) const {
  return encode_versioned(*this, data, kNodeTail);
}

DbResult<VersionedNode> VersionedNode::from_msgpack(std::span<const uint8_t> bytes) {
  return decode_versioned(bytes, kVersionedNodeShape, &VersionedNode::node_data, kNodeTail);
}

DbResult<std::vector<uint8_t>> VersionedEdge::to_msgpack() const {
  auto encoded = encode_versioned(*this, edge_data, kEdgeTail);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return std::move(encoded->bytes);
}

DbResult<EncodedVersion> VersionedEdge::to_msgpack_with(const Edge& data) const {
  return encode_versioned(*this, data, kEdgeTail);
}

DbResult<VersionedEdge> VersionedEdge::from_msgpack(std::span<const uint8_t> bytes) {
  return decode_versioned(bytes, kVersionedEdgeShape, &VersionedEdge::edge_data, kEdgeTail);
}

std::optional<ClosedVersionBytes> close_stored_node_version(std::span<const uint8_t> stored, uint64_t t,
                                                            bool keep_closed) {
  return close_stored_version(stored, t, keep_closed, kNodeTail);
}

// An edge's prev_version follows valid_to, so its tail order must be used here; the node order
// would place valid_to at the wrong field.
std::optional<ClosedVersionBytes> close_stored_edge_version(std::span<const uint8_t> stored, uint64_t t,
                                                            bool keep_closed) {
  return close_stored_version(stored, t, keep_closed, kEdgeTail);
}

DbResult<std::vector<uint8_t>> Embedding::to_msgpack() const { return encode_embedding(node_id, vector, model, version); }

DbResult<Embedding> Embedding::from_msgpack(std::span<const uint8_t> bytes) {
  return decode_embedding<Embedding>(bytes, kEmbeddingShape, &Embedding::node_id);
}

DbResult<std::vector<uint8_t>> EdgeEmbedding::to_msgpack() const {
  return encode_embedding(edge_id, vector, model, version);
}

DbResult<EdgeEmbedding> EdgeEmbedding::from_msgpack(std::span<const uint8_t> bytes) {
  return decode_embedding<EdgeEmbedding>(bytes, kEdgeEmbeddingShape, &EdgeEmbedding::edge_id);
}

DbResult<std::vector<uint8_t>> PathReferenceEmbedding::to_msgpack() const {
  std::vector<uint8_t> out;
  mp::Writer w(out);
  w.write_array_header(5);
  w.write_str(name);
  w.write_str(node_model);
  w.write_str(edge_model);
  write_vector(w, vector);
  w.write_uint(created_at);
  return finish(out, w);
}

// The cases follow the write order in to_msgpack, with created_at as the last index, 4.
DbResult<PathReferenceEmbedding> PathReferenceEmbedding::from_msgpack(std::span<const uint8_t> bytes) {
  return decode<PathReferenceEmbedding>(
      bytes, kPathRefShape,
      [](PathReferenceEmbedding& p, size_t k, mp::Reader& rd, const mp::Head& h) -> mp::Result<void> {
        switch (k) {
          case 0: return assign(p.name, read_string(rd, h));
          case 1: return assign(p.node_model, read_string(rd, h));
          case 2: return assign(p.edge_model, read_string(rd, h));
          case 3: return assign(p.vector, read_f32_vector(rd, h));
          default: return assign(p.created_at, read_unsigned(rd, h, "u64"));
        }
      });
}

// Tests the squared norm in float: {3, 4} gives 25 and passes. Very small components can underflow
// to a sum of 0 and are refused as zero-norm, while one of 1e20 overflows to infinity. A NaN
// compares unequal to 0, so it passes the zero test and is caught by isfinite.
DbResult<void> check_path_reference_vector(std::span<const float> vector) {
  if (vector.empty()) return std::unexpected(DbError::query_execution("PathReferenceEmbedding E-8 cannot persist an empty vector"));
  float sum = -0.0f;
  for (float x : vector) sum = sum + x * x;
  if (sum == 0.0f) {
    return std::unexpected(DbError::query_execution("PathReferenceEmbedding E-8 cannot persist a zero-norm vector"));
  }
  if (!std::isfinite(sum)) {
    return std::unexpected(
        DbError::query_execution("PathReferenceEmbedding E-8 cannot persist a vector with a non-finite norm"));
  }
  return {};
}

uint64_t unix_seconds_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time, so
  // it becomes 0. Fractions of a second are dropped, and since this is the wall clock, later calls
  // may return equal or smaller values.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace zudizid
