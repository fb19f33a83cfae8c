// The mapped lists: a file a clean close writes beside the store, holding
// both sides of the in-memory adjacency as the maps lay them out (each
// side's node ids in slot order, the offsets of their lists, the maps'
// table of slots by hash, and the entries with their ends words), the node
// numbering those words name and the edge type names. The next open maps
// the file instead of decoding the adjacency pieces: the maps' lists borrow
// their entries from the mapping, whose pages are read only when a list is.
//
// The file belongs to the marker's batch: the close writes and syncs it
// first (temporary name, fsync, rename, directory fsync), then stages
// "meta:mapped_lists" (version, file name, size, header checksum) with the
// marker. An open uses the file only while the marker stands and the record
// names it with its size and checksum; the file's header carries its
// version and a CRC-32C per block of the rest, all checked before anything
// is mapped. Anything else (no record, file missing, cut, grown, zeroed, a
// byte changed, another version) is a reason, and the open reads the store.
//
// Layout, little-endian, every section at a multiple of 4096 bytes:
//   header        MappedHeader, then a u32 CRC-32C per block of the body
//   numbering     node ids by number (16 bytes each)
//   slots         u32 numbers by hash of their ids (numbering_slots)
//   types         per type: u32 length, then the name
//   per side (outgoing, incoming):
//     ids         node ids in slot order (16 bytes each)
//     offsets     u64 per list and one more: list i is [offsets[i], offsets[i+1])
//     table       u32 slot numbers by hash (AdjacencyMap::table_for)
//     entries     AdjacencyEntry (edge id, ends word)
//
// The mapping is private and writable: a list changed in place after the
// open copies its page, the file itself never changes; a list that grows
// moves to storage of its own as any borrowed list does.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/adjacency_lists.h"
#include "storage/adjacency_map.h"
#include "storage/db_error.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::storage {

inline constexpr uint64_t kMappedListsVersion = 1;
// The files are named "{prefix}{16 hex digits}"; their temporaries end in ".tmp".
inline constexpr std::string_view kMappedListsPrefix = "mapped-lists-";

// What the marker's batch records of the file.
// `stamp` is the close's state stamp (the stored clocks, which every write
// moves): a record that an older build's close left standing beside its own
// marker, after writes this build never saw, names a file of another state.
struct MappedListsName {
  std::string file;
  uint64_t bytes = 0;
  uint32_t header_crc = 0;
  std::string stamp;
};

// Writes the file for both maps into `dir`, durably; its name record for
// stage_mapped_lists_name. Callers hold both maps' locks, shared at least.
// Known ends whose number or type id `tables` has not handed out store as
// unknown.
DbResult<MappedListsName> write_mapped_lists(const std::filesystem::path& dir, const AdjacencyMap& outgoing,
                                             const AdjacencyMap& incoming, const EndsTables& tables,
                                             std::string stamp);

// The stored record read; none when there is none or it does not read back.
DbResult<std::optional<MappedListsName>> stored_mapped_lists_name(const Storage& storage);
DbResult<void> stage_mapped_lists_name(WriteSet& w, const MappedListsName& name);
DbResult<void> remove_mapped_lists_name(WriteSet& w);

// The record's bytes and back; nullopt when they do not read back.
std::vector<uint8_t> encode_mapped_lists_name(const MappedListsName& name);
std::optional<MappedListsName> decode_mapped_lists_name(std::span<const uint8_t> bytes);

// The table a numbering is looked up by: for ids[i] (number i), i at the
// first free cell from its hash on, in a power of two of cells at least 16
// and at most half full; kUnknownEnds where empty.
std::vector<uint32_t> numbering_slots(std::span<const common::Uuid> ids);

// The maps as the file holds them, their lists borrowing from the mapping,
// and the tables their ends words number by: numbers are positions in
// `numbering` (found through `numbering_slots`, both left in the mapping,
// which `mapping` holds), type ids positions in `types`.
struct MappedLists {
  Adjacency lists;
  std::shared_ptr<void> mapping;
  std::span<const common::Uuid> numbering;
  std::span<const uint32_t> numbering_slots;
  std::vector<std::string> types;
};
// The file the record names in `dir`, checked whole and mapped; when it
// cannot be used, the reason why (for the open's log).
std::expected<MappedLists, std::string> map_named_lists(const Storage& storage, const std::filesystem::path& dir,
                                                       std::string_view stamp);

// Removes from `dir` the mapped-lists files and temporaries other than
// `keep` (best effort: a file left is ignored by later opens).
void remove_other_mapped_lists(const std::filesystem::path& dir, std::string_view keep);

}  // namespace zudizid::storage
