// The whole in-memory adjacency stored by a clean close, so that the next
// open reads it in a few large pieces instead of one "idx:" key per node.
//
//   "meta:adjacency_lists"   the manifest: for the outgoing side, then the
//                            incoming side, u32 number of pieces, then per
//                            piece u32 number of lists, u32 CRC-32C of the
//                            piece's bytes and u64 its size; little-endian
//   "adj:out:{p}", "adj:in:{p}"   piece p of a side (clean_close.h):
//                            lists one after another, each the node's id
//                            (16 bytes), u32 number of edge ids and the ids
//                            (16 bytes each), nodes ascending over the side
//
// A piece holds whole lists and closes before kAdjacencyPieceBytes unless a
// single list is larger. The "idx:" keys stay the store's lists: commits
// change those, and the first write after the close removes the marker, so
// these pieces are read only while the marker says they went with it
// (storage::keys::marker_has_adjacency): then they are the maps as the close
// left them. A manifest or piece that does not read back exactly (size,
// checksum, count, order) is ignored and the open reads the "idx:" keys.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "storage/adjacency_map.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::storage {

// One node's list in a map, by address.
using ListEntry = const std::pair<const common::Uuid, AdjacencyList>*;

// Every list of `map`, in the map's order.
std::vector<ListEntry> every_list(const AdjacencyMap& map);
// Puts `entries` in id order (the order of their "idx:" keys and of the
// pieces below).
void sort_lists_by_id(std::vector<ListEntry>& entries);
// every_list in id order.
std::vector<ListEntry> lists_by_id(const AdjacencyMap& map);

inline constexpr std::size_t kAdjacencyPieceBytes = 4u << 20;

// Stages the manifest and the pieces of both maps into `w`, with the removal
// of the pieces an earlier manifest listed that these do not overwrite.
// `piece_bytes` is the size a piece closes before.
DbResult<void> stage_adjacency_lists(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                     const storage::AdjacencyMap& incoming, storage::WriteSet& w,
                                     std::size_t piece_bytes = kAdjacencyPieceBytes);

// The stored maps, each filled in id order as a load of the "idx:" keys
// fills it; none when there is no manifest or it or a piece does not read
// back. Reading, decoding and filling overlap: each side is read in one
// ordered pass while its pieces are decoded on several threads and filled
// into the map in order.
DbResult<std::optional<storage::Adjacency>> read_adjacency_lists(const storage::Storage& storage);

}  // namespace zudizid::storage
