// The whole in-memory adjacency stored by a clean close, so that the next
// open reads it in a few large pieces instead of one "idx:" key per node,
// with each entry's far end and edge type, so that a hop after the open
// reads no edge record. The manifest "meta:adjacency_lists" and the pieces
// "adj:out:{p}" / "adj:in:{p}" (bytes: adjacency_pieces.h) hold per side
// the lists in node id order, each in its own order.
//
// A piece holds whole lists and closes before kAdjacencyPieceBytes unless a
// single list is larger. The "idx:" keys stay the store's lists: commits
// change those, and the first write after the close removes the marker, so
// these pieces are read only while the marker says they went with it
// (storage::keys::marker_has_adjacency): then they are the maps as the close
// left them. A manifest or piece that does not read back exactly (size,
// checksum, count, order, ends in range, version) is ignored and the open
// reads the "idx:" keys; a first-format manifest (edge ids alone) loads
// with every entry's ends unknown.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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

// The tables the maps' ends words number by (state/adjacency_names.h
// keeps them): an entry's far half is a node number, its type half a type
// id.
struct EndsTables {
  // Node numbers handed out so far (a word may hold a later one).
  uint64_t node_numbers = 0;
  // The id of a node number that a known ends word holds; safe to call
  // from several threads at once.
  std::function<const common::Uuid&(uint32_t number)> node_id;
  // Type names by id; an id past the end stores as unknown ends.
  std::vector<std::string> types;
};

// Stages the manifest and the pieces of both maps into `w`, with the removal
// of the pieces an earlier manifest listed that these do not overwrite.
// Known ends are stored renumbered: the far end as its position among the
// nodes with a list, the type as an id into the manifest's names; a far end
// without a list of its own stores as unknown. Callers hold both maps'
// locks, shared at least. `piece_bytes` is the size a piece closes before.
DbResult<void> stage_adjacency_lists(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                     const storage::AdjacencyMap& incoming, const EndsTables& tables,
                                     storage::WriteSet& w, std::size_t piece_bytes = kAdjacencyPieceBytes);

// The maps as stored, and the tables their ends words number by.
struct StoredAdjacency {
  storage::Adjacency lists;
  // With ends: every known entry's far half is a position in `nodes` (the
  // ascending ids of every node with a list on either side), its type half
  // a position in `types`. Without (a first-format store), every entry's
  // ends are unknown and both are empty.
  bool ends = false;
  std::vector<common::Uuid> nodes;
  std::vector<std::string> types;
};

// The stored maps, each filled in id order as a load of the "idx:" keys
// fills it; none when there is no manifest or it or a piece does not read
// back. Reading, decoding and filling overlap: each side is read in one
// ordered pass while its pieces are decoded on several threads and filled
// into the map in order.
DbResult<std::optional<StoredAdjacency>> read_adjacency_lists(const storage::Storage& storage);

}  // namespace zudizid::storage
