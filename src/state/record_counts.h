// RecordCounts: the number of current node records ("node:{id}") and edge
// records of one graph, kept in memory so that node_count and edge_count
// read two numbers instead of walking every key.
//
// Invariants, all under the graph's storage_write_lock (every writer of
// records holds it):
// - While `exact`, `nodes` and `edges` equal the stored records: each
//   applied write set adds its RecordDelta once it is stored, never before,
//   so a set that is dropped (a failed staging, a staged run whose log
//   append failed) changes nothing. A bulk flush, which overwrites records
//   without reading them, adds its new records once its batch is stored
//   (graph/bulk_load.h); a write whose effect on the counts is not worked
//   out (a node flush while the label map is not loaded) clears `exact`,
//   and the next read recounts the stored keys.
// - `stored` is true while "meta:node_count"/"meta:edge_count" or the
//   clean-close marker "meta:clean_close" may be in the store. A checkpoint
//   writes the counts with exact counts, a clean close the marker last; the
//   first write after them removes them all in its own batch (a bulk flush,
//   whose batch can hold no removal, removes them and syncs first). So keys
//   found at open describe the store exactly as it is, unless the log's
//   replay wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace zudizid::graph {

struct RecordCounts {
  std::atomic<bool> exact{false};
  std::atomic<uint64_t> nodes{0};
  std::atomic<uint64_t> edges{0};
  bool stored = false;
  // The whole adjacency stored beside the clean-close marker (adjacency_lists.h)
  // was read by this handle's open or written by its close: while that
  // marker is still in the store (no write followed it), it holds the maps
  // as they are, and a close need not write it again.
  bool adjacency_pieces_current = false;
  // Likewise for the mapped lists file the marker names (mapped_lists.h):
  // this handle's open mapped it or its close wrote it.
  bool mapped_lists_current = false;
  // The node records the label map's walk saw when the handle was built
  // (none when the map came from stored lists or the walk failed): nothing
  // writes the store between that walk and the end of the open, which
  // takes it as the node count.
  std::optional<uint64_t> walked_nodes;
};

}  // namespace zudizid::graph
