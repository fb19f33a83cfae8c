// The bytes of the whole adjacency a clean close stores (adjacency_lists.h
// says when they are written and read): the manifest "meta:adjacency_lists"
// and the pieces "adj:out:{p}" / "adj:in:{p}". All numbers little-endian.
//
// Manifest, current format (kAdjacencyPiecesVersion):
//   u32 kAdjacencyManifestTag, u8 version, u32 node count N, u32 type count
//   T, the T type names (u32 length, bytes) in id order; then for the
//   outgoing side, then the incoming side, u32 number of pieces and per
//   piece u32 number of lists, u32 CRC-32C of the piece's bytes and u64 its
//   size; last a u32 CRC-32C of every byte before it.
// Piece, current format: lists one after another, each the node's id (16
//   bytes), u32 number of entries and the entries, each the edge id (16
//   bytes), u32 far and u32 type, nodes ascending over the side. `type` is
//   an id into the manifest's names and `far` the position of the edge's
//   far end in the ascending ids of every node that has a list on either
//   side (N of them); or far 0 with type kUnknownEnds (ends not known) or
//   kUnlearnableEnds (not to be learned: adjacency_entry.h).
//
// The first format (no tag, no version): the manifest is the two sides'
// piece tables alone, and a piece's entries are edge ids alone (16 bytes).
// Its lists load with every entry's ends unknown. A first-format manifest
// cannot begin with the tag: it would list 2^32 - 1 pieces in 64 GiB.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "storage/adjacency_map.h"

namespace zudizid::storage {

inline constexpr uint32_t kAdjacencyManifestTag = 0xFFFFFFFFu;
inline constexpr uint8_t kAdjacencyPiecesVersion = 2;

struct AdjacencyPieceInfo {
  uint32_t lists = 0;
  uint32_t crc = 0;
  uint64_t bytes = 0;
  bool operator==(const AdjacencyPieceInfo&) const = default;
};

struct AdjacencyManifest {
  // False for the first format: pieces of edge ids alone.
  bool ends = true;
  uint32_t nodes = 0;              // N, with ends
  std::vector<std::string> types;  // with ends
  // Per side (0 outgoing, 1 incoming), its pieces.
  std::array<std::vector<AdjacencyPieceInfo>, 2> sides;
};

std::vector<uint8_t> encode_adjacency_manifest(const AdjacencyManifest& m);
// The manifest, or why it is not one ("it does not match its checksum", "it
// is of another version", "it does not read back").
std::optional<AdjacencyManifest> decode_adjacency_manifest(std::span<const uint8_t> bytes, std::string& why);

// The bytes of one list in a piece with ends, and its parts: the head at
// the list's start, then each entry.
inline constexpr std::size_t kAdjacencyHeadBytes = 20;
inline constexpr std::size_t kAdjacencyEntryBytes = 24;
inline constexpr std::size_t adjacency_list_bytes(std::size_t entries) {
  return kAdjacencyHeadBytes + entries * kAdjacencyEntryBytes;
}
void put_adjacency_head(uint8_t* at, const common::Uuid& node, uint32_t count);
// `word`: the ends word in the stored numbering (the far half a position
// among the N nodes, the type half a manifest id, or one of the unknown
// words).
void put_adjacency_entry(uint8_t* at, const common::Uuid& edge, uint64_t word);

// A decoded piece: its entries in one arena, and each list's node and range
// of the arena, in piece order.
struct DecodedAdjacencyPiece {
  struct List {
    common::Uuid node;
    uint32_t first = 0, count = 0;
  };
  AdjacencyArena arena;
  std::size_t entries = 0;
  std::vector<List> lists;
};

// A piece's lists, or none when it is not the piece `info` describes, its
// nodes are not ascending, or (with ends) an entry's ends are out of `m`'s
// range. The ends words hold the stored numbers as they are.
std::optional<DecodedAdjacencyPiece> decode_adjacency_piece(std::span<const uint8_t> bytes,
                                                            const AdjacencyPieceInfo& info,
                                                            const AdjacencyManifest& m);

}  // namespace zudizid::storage
