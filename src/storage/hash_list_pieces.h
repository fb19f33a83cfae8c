// The byte format of the hash indexes' lists that a clean close stores
// (what they hold and when they are read: graph/hash_lists.h).
//
//   "meta:hash_lists"   the manifest, little-endian: u8 version (1), the
//                       state stamp of the close (u32 length, bytes), u32
//                       number of indexes, then per index its name, label and
//                       property (u32 length, bytes each), u64 entries (ids
//                       over all keys), u32 pieces, and per piece u32 bytes
//                       and u32 CRC-32C
//   "hix:{i}:{p}"       piece p of index number i (clean_close.h): whole
//                       keys, each as the key's value stored as records store
//                       values, u32 number of ids and the ids, 16 bytes
//                       each, in the index's order; a piece ends after the
//                       key that takes it past kHashPieceBytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "storage/db_error.h"
#include "storage/property_value.h"

namespace zudizid::storage {

class Storage;

inline constexpr std::size_t kHashPieceBytes = std::size_t{1} << 20;
inline constexpr std::uint8_t kHashListsVersion = 1;

struct HashListsManifest {
  struct Piece {
    uint32_t bytes = 0;
    uint32_t crc = 0;
  };
  struct Index {
    std::string name, label, property;
    std::uint64_t entries = 0;
    std::vector<Piece> pieces;
  };
  std::string stamp;
  std::vector<Index> indexes;
};

std::vector<uint8_t> encode_hash_lists_manifest(const HashListsManifest& manifest);
// None when the bytes are not a manifest of this version.
std::optional<HashListsManifest> parse_hash_lists_manifest(std::span<const uint8_t> bytes);

// Appends one key with its ids to the pieces (a new piece once the last
// one has passed kHashPieceBytes).
void append_hash_list(std::vector<std::vector<uint8_t>>& pieces, const PropertyValue& key,
                      std::span<const common::Uuid> ids);

// The (key, id) entries of one piece, in its order; none when it does not
// decode (a key with no id included).
using HashListEntries = std::vector<std::pair<PropertyValue, common::Uuid>>;
std::optional<HashListEntries> decode_hash_list_piece(std::span<const uint8_t> bytes);

// The stored manifest read: none when there is none, an inner none when it
// does not read back.
DbResult<std::optional<std::optional<HashListsManifest>>> stored_hash_lists_manifest(const Storage& storage);

// The entries of index number `i`, listed in the manifest as `listed`: its
// pieces read in order, checked against their sizes and checksums, decoded
// on several threads and joined, or why they are not taken ("a piece is
// missing", "a piece does not match its checksum", "a piece does not
// decode", "the entries do not add up to the count"). A failed read is the
// result.
DbResult<std::expected<HashListEntries, std::string>> read_hash_list_entries(const Storage& storage, uint32_t i,
                                                                           const HashListsManifest::Index& listed);

}  // namespace zudizid::storage
