// The list and counter values of the storage layer's keys.
//
//   version list  MessagePack array of unsigned integers, highest first
//                 ("node:{}:versions"); 3, 2, 1 is 93 03 02 01
//   id list       MessagePack array of bin 8 ids (c4 10 + 16 bytes), in
//                 stored order ("ts:{}", "idx:in:{}", "idx:out:{}",
//                 "idx:prop:{}:{}"); the empty list is 90
//   counter       8 bytes big-endian ("meta:next_timestamp",
//                 "meta:next_tx_id"); readers right-align the first
//                 min(length, 8) bytes in eight zero bytes
//   current ptr   exactly 8 bytes little-endian ("node:{}:current")
//
// Decoders fail with DbError::Serialization "MessagePack deserialize error:
// {}" and never reserve more than 131,072 versions or 65,536 ids up front,
// whatever a header claims.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "common/uuid.h"
#include "storage/adjacency_map.h"
#include "storage/db_error.h"

namespace zudizid::records {

std::vector<uint8_t> encode_version_list(std::span<const uint64_t> versions);
DbResult<std::vector<uint64_t>> decode_version_list(std::span<const uint8_t> bytes);
// The version list `stored` with `version` added as a commit adds it (kept
// as it is when listed; else added and the list held highest first), made
// from the stored bytes without decoding them: a new highest version goes
// in front of the stored entries as they lie. None when the list is not a
// plainly encoded list held highest first, or `version` would go elsewhere
// than in front: the caller then decodes it.
std::optional<std::vector<uint8_t>> version_list_with(std::span<const uint8_t> stored, uint64_t version);

std::vector<uint8_t> encode_id_list(std::span<const common::Uuid> ids);
// The id list of the entries' edge ids (their ends are not stored). Under a
// side's shared lock this reads only the ids.
std::vector<uint8_t> encode_edge_id_list(std::span<const storage::AdjacencyEntry> entries);
// The same bytes in two parts, for a caller that places them itself: the
// array header of a list of `ids` entries into `header` (replacing what it
// held, its capacity kept), then kIdListEntry bytes per id written at `out`.
inline constexpr size_t kIdListEntry = 2 + 16;
void id_list_header(std::vector<uint8_t>& header, size_t ids);
void encode_id_list_entries(uint8_t* out, std::span<const common::Uuid> ids);
DbResult<std::vector<common::Uuid>> decode_id_list(std::span<const uint8_t> bytes);
// Whether `bytes` are exactly what encode_id_list(ids) gives (another
// encoding of the same ids is not).
bool id_list_encodes(std::span<const uint8_t> bytes, std::span<const common::Uuid> ids);
bool edge_id_list_encodes(std::span<const uint8_t> bytes, std::span<const storage::AdjacencyEntry> entries);
// The entries of a list in the plain encoding (every id a bin 8 of 16
// bytes, as encode_id_list writes them), read in place: `count` of
// kIdListEntry bytes each from `first`, within the bytes. Nullopt for any
// other bytes, which only the general decoder reads (and refuses) as it
// should.
struct PlainIdEntries {
  const uint8_t* first = nullptr;
  size_t count = 0;
};
std::optional<PlainIdEntries> plain_id_list_entries(std::span<const uint8_t> bytes);
// Whether the plain entry at `entry` is `id`.
inline bool plain_entry_is(const uint8_t* entry, const common::Uuid& id) {
  return std::memcmp(entry + 2, id.span().data(), 16) == 0;
}
// The same ids into `out` (its allocator kept), replacing what it held; on
// an error `out` holds an unspecified part of them.
DbResult<void> decode_id_list_into(std::pmr::vector<common::Uuid>& out, std::span<const uint8_t> bytes);
// An id list as adjacency entries with unknown ends.
DbResult<storage::AdjacencyList> decode_adjacency_list(std::span<const uint8_t> bytes);
// The same entries written where `place(n)` says, for a list of n entries
// (many lists into one arena): `place` is called once, unless the bytes are
// no id list (the error, and nothing placed).
DbResult<void> decode_adjacency_entries(std::span<const uint8_t> bytes,
                                        const std::function<storage::AdjacencyEntry*(size_t n)>& place);

std::vector<uint8_t> encode_counter(uint64_t value);
uint64_t read_counter(std::span<const uint8_t> bytes);

std::vector<uint8_t> encode_current_version(uint64_t version);
// nullopt unless exactly 8 bytes.
std::optional<uint64_t> read_current_version(std::span<const uint8_t> bytes);

}  // namespace zudizid::records
