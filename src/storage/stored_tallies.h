// The stored counts behind the schema summary: per kind (label or edge
// type) its records and how many of them carry each property name, and the
// two stored copies of them.
//
//   side                 little-endian: u64 records, u32 kinds and per kind
//                        (in first-appearance order) its name (u32 length,
//                        bytes), u64 records, u32 property names and per
//                        name the name and u64 records carrying it
//   "meta:edge_tally"    u8 version (kEdgeTallyVersion), the edge side, then
//                        a u32 CRC-32C of every byte before it; kept in step
//                        with the edge records by every batch that moves them
//   "meta:schema_tally"  u8 version (kSchemaTallyVersion), the state stamp of
//                        the clean close that stored it (u32 length, bytes),
//                        the node side and the edge side, then a u32 CRC-32C
//                        of every byte before it
//
// A side reads back only when it adds up: every kind once with at least one
// record, the records summing to the total, each name carried by at least
// one of its kind's records and by no more than all of them. A reader gets
// the counts or why the stored copy is not taken: "it does not match its
// checksum", "it is of another version", "it does not read back", and, for
// a schema copy of another stamp, an empty text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/db_error.h"

namespace zudizid::storage {

class Storage;
class WriteSet;

struct KindCounts {
  std::uint64_t records = 0;
  std::unordered_map<std::string, std::uint64_t> names;  // name -> records carrying it
};

// One side (nodes or edges) of the counts.
struct SideCounts {
  std::vector<std::string> order;  // kinds with at least one record, first appearance first
  std::unordered_map<std::string, KindCounts> kinds;
  std::uint64_t total = 0;

  // Counts one record of `kind` carrying `names` (each name once).
  template <class Names>
  void add(const std::string& kind, const Names& names) {
    auto [it, fresh] = kinds.try_emplace(kind);
    if (fresh) order.push_back(kind);
    ++it->second.records;
    ++total;
    for (const auto& name : names) ++it->second.names[std::string(name)];
  }
  // Appends `later`, a tally of records that come after these in scan order.
  void append(SideCounts&& later);
};

inline constexpr std::uint8_t kEdgeTallyVersion = 1;
inline constexpr std::uint8_t kSchemaTallyVersion = 1;

// Why a stored copy is not taken (see above), or the counts.
template <class T>
using TallyRead = std::expected<T, std::string>;

std::vector<uint8_t> encode_edge_tally(const SideCounts& edges);
TallyRead<SideCounts> decode_edge_tally(std::span<const uint8_t> bytes);
// "meta:edge_tally" decoded; none when absent.
DbResult<std::optional<TallyRead<SideCounts>>> stored_edge_tally(const Storage& storage);

struct SchemaSides {
  SideCounts nodes, edges;
};
std::vector<uint8_t> encode_schema_tally(const SideCounts& nodes, const SideCounts& edges, std::string_view stamp);
inline std::vector<uint8_t> encode_schema_tally(const SchemaSides& sides, std::string_view stamp) {
  return encode_schema_tally(sides.nodes, sides.edges, stamp);
}
TallyRead<SchemaSides> decode_schema_tally(std::span<const uint8_t> bytes, std::string_view stamp);
// "meta:schema_tally" decoded with `stamp`; none when absent.
DbResult<std::optional<TallyRead<SchemaSides>>> stored_schema_tally(const Storage& storage, std::string_view stamp);
// Stages the copy of these counts with `stamp`.
DbResult<void> stage_schema_tally(WriteSet& w, const SideCounts& nodes, const SideCounts& edges,
                                  std::string_view stamp);

}  // namespace zudizid::storage
