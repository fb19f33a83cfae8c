// GraphState: the in-memory state of one open graph, shared by every handle
// of it (graph::Graph) and changed by the commit module's apply step
// (commit/apply.h), which takes it as an argument.
//
// Members:
//   storage                 the stored records (storage::Storage)
//   outgoing_adjacency      node id -> edges whose source it is, each with
//                           its target and type when known
//   incoming_adjacency      node id -> edges whose target it is, each with
//                           its source and type when known
//   node_commit_timestamps  node id -> timestamp of its last applied write
//   schema_cache            the schema summary (schema/schema_cache.h)
//   index_manager           secondary indexes (may be absent in tests)
//   storage_write_lock      serialises every writer of stored graph data
//                           (commit batches, single writes, adjacency
//                           flushes, bulk flushes); it is also the commit
//                           exclusion of the commit pipeline
//   graph_version           raised by every applied mutation
//   embedding_indexes       per-model nearest-neighbour index cache
//   labels                  label -> node ids (label_map.h)
//   record_counts           current node and edge records (record_counts.h)
//   adjacency_names         node numbers and edge type ids that adjacency
//                           entries name ends by (adjacency_names.h)
//   visibility              makes each write visible whole
//                           (common/visibility.h): held exclusively by a
//                           writer while it changes anything above that a
//                           read can reach (the records in the store too),
//                           shared by a statement for its whole run
//
// Lock order on the write path: storage_write_lock, then the log's file and
// position locks (inside Wal::append_batch), then visibility, then
// outgoing_adjacency, then incoming_adjacency; the label map, the commit timestamps, the index
// registry and the mutexes of adjacency_names are leaves. Readers that learn
// an entry's ends hold one side's shared lock and then take
// adjacency_names' mutexes; they write only the entry's ends word,
// atomically (storage/adjacency_entry.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/thread_annotations.h"
#include "common/visibility.h"
#include "common/uuid.h"
#include "state/adjacency_names.h"
#include "state/label_map.h"
#include "state/record_counts.h"
#include "storage/adjacency_map.h"

namespace zudizid::storage {
class Storage;
}
namespace zudizid::schema {
class SchemaCache;
}
namespace zudizid::index {
class IndexManager;
}

namespace zudizid::graph {

class EmbeddingIndexCache;  // graph/vector/index_cache.h

using storage::AdjacencyEntry;
using storage::AdjacencyList;
using storage::AdjacencyMap;

// A map behind a reader-writer lock.
template <class Map>
struct Locked {
  mutable std::shared_mutex mu;
  Map map GUARDED_BY(mu);
};

// One side of the in-memory adjacency and which of its lists the store
// lags. A node's stored list ("idx:out:{id}" / "idx:in:{id}") holds the
// bytes of its list here unless the node is in `unstored` or `all_unstored`
// is set (no list of the map is known to be stored: it was built from the
// edges, or a bulk load found storing them all at close cheaper than marking
// its ends). Writes that store a list with the change that made it need not
// mark it. Changed under `mu` by holders of storage_write_lock.
struct AdjacencyLock : Locked<AdjacencyMap> {
  std::unordered_set<Uuid> unstored GUARDED_BY(mu);
  bool all_unstored GUARDED_BY(mu) = false;

  bool stored_as_is() const REQUIRES_SHARED(mu) { return unstored.empty() && !all_unstored; }
  void mark_stored() REQUIRES(mu) {
    unstored.clear();
    all_unstored = false;
  }
};
using CommitTimestamps = Locked<std::unordered_map<Uuid, uint64_t>>;

// What the store holds under "meta:edge_tally": nothing; the counts of the
// stored edge records; or bytes of unknown worth (a damaged copy, one that
// disagreed at open, one a failed write may have left).
enum class EdgeTallyKey : uint8_t { kAbsent, kCurrent, kUnknown };

struct GraphState {
  std::shared_ptr<storage::Storage> storage;
  AdjacencyLock outgoing_adjacency;
  AdjacencyLock incoming_adjacency;
  CommitTimestamps node_commit_timestamps;
  std::shared_ptr<schema::SchemaCache> schema_cache;
  std::shared_ptr<index::IndexManager> index_manager;
  std::mutex storage_write_lock ACQUIRED_BEFORE(outgoing_adjacency.mu, incoming_adjacency.mu);
  std::atomic<uint64_t> graph_version{1};
  std::shared_ptr<EmbeddingIndexCache> embedding_indexes;
  LabelMap labels;
  RecordCounts record_counts;
  std::shared_ptr<AdjacencyNames> adjacency_names;
  // A mark that the stored lists are current may be stored (valid or not):
  // graph/lists_current.h. Changed by holders of storage_write_lock.
  std::atomic<bool> lists_mark_stored{false};
  // What "meta:edge_tally" holds (commit/edge_tally.h). Read and changed by
  // holders of storage_write_lock.
  EdgeTallyKey edge_tally = EdgeTallyKey::kAbsent;
  common::VisibilityLock visibility;
};

}  // namespace zudizid::graph
