// Loading the in-memory adjacency at open from the stored "idx:out:" and
// "idx:in:" keys, and building it from the edges when there are none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "state/adjacency_names.h"
#include "schema/schema_tally.h"
#include "storage/adjacency_lists.h"
#include "storage/db_error.h"
#include "storage/storage.h"

namespace zudizid::graph {

// Reads the "idx:in:" and "idx:out:" keys of the default tree, each prefix
// in parallel key ranges. Keys whose node part is no id are skipped; a value
// that is no id list fails the load (the first such key in key order).
DbResult<storage::Adjacency> load_stored_adjacency(const storage::Storage& storage);

// An order-independent fingerprint of a multiset of ids: their count and
// the sum of a strong mix of each.
struct IdPrint {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  void add(const Uuid& id);
  void merge(const IdPrint& other) {
    count += other.count;
    sum += other.sum;
  }
  bool operator==(const IdPrint&) const = default;
};

// The lists Storage::load_adjacency builds from the edge records (each
// node's edge ids in edge-key order), read in parallel key ranges of the
// "edges" tree. Each record is walked as a full decode walks it, so the
// same record fails the build with the same error. A database without an
// "edges" tree has no edges; the read does not create one. Setting `cancel`
// ends the read early, with an error.
// With `names`, every entry carries its edge's ends and type, numbered
// there; without, every entry's ends are unknown. With `records`, the
// number of records read (every key of the tree) is put there; with
// `tally`, the schema's edge side of the records (schema::tally_store's).
DbResult<storage::Adjacency> adjacency_from_edges(const storage::Storage& storage, AdjacencyNames* names = nullptr,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  std::uint64_t* records = nullptr,
                                                  schema::SideCounts* tally = nullptr);

// The fingerprint of every key of the "edges" tree that is an id. Setting
// `cancel` ends the read early, with an error.
DbResult<IdPrint> edge_keys_print(const storage::Storage& storage, const std::atomic<bool>* cancel = nullptr);

// Whether every record of the "edges" tree is listed in some stored
// outgoing list and in some stored incoming list. Bulk edge flushes store
// only records and leave the lists to close, so after a crash or a drop
// without close this is false and the lists must be rebuilt from the edges.
// A fingerprint of both sides settles the usual case with no sort, and so
// does one of the lists of the nodes that have a record when deleted nodes
// left theirs; `edge_keys` is edge_keys_print's result when the caller has
// it already.
DbResult<bool> stored_lists_cover_edges(const storage::Storage& storage, const storage::Adjacency& stored,
                                        const IdPrint* edge_keys = nullptr);

// What the open reads of the "edges" tree ahead, on another thread, while
// it loads the indexes and the stored lists. Nothing writes the store before
// the replay, so these are the results the reads would give later: with
// `rebuild` (the log holds a commit, so the lists will likely be rebuilt),
// adjacency_from_edges; otherwise edge_keys_print. A read that fails keeps
// its error, so that the caller can run the read again and report it where
// it did. Setting `cancel` ends the reads early, with an error.
// `records`: the number of edge records the read met when it succeeded (the
// store's edge count before the replay: every key of the "edges" tree is an
// edge id). `tally`: the schema's edge side of those records, when every
// record decoded (the key print reads the records for it too).
struct EdgesAhead {
  std::optional<DbResult<IdPrint>> keys;
  std::optional<DbResult<storage::Adjacency>> lists;
  std::optional<std::uint64_t> records;
  std::optional<schema::SideCounts> tally;
};
EdgesAhead read_edges_ahead(const storage::Storage& storage, bool rebuild, AdjacencyNames* names,
                            const std::atomic<bool>& cancel);

// Stores every list of both maps under "idx:out:{}" / "idx:in:{}", each key
// with the bytes Storage::put_out_adjacency / put_in_adjacency would store,
// in key order, in batches of kAdjacencyKeysPerBatch keys rather than one
// batch per key (encoded in parallel): each batch is atomic, the whole call
// is not. A batch's keys are consecutive, so it must be large for them to
// reach many leaf parents, which its install spreads over the cores.
inline constexpr std::size_t kAdjacencyKeysPerBatch = 1u << 18;
DbResult<void> store_adjacency(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                               const storage::AdjacencyMap& incoming);

// store_adjacency for lists just rebuilt from the edges: a list whose key
// already holds exactly the bytes storing it would write is left as it is,
// so that an open after a clean close, whose stored lists match the edges,
// writes nothing. The stored values are compared in parallel pieces of
// consecutive keys, each with one ordered read; a piece whose read fails is
// written whole.
DbResult<void> store_rebuilt_adjacency(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                       const storage::AdjacencyMap& incoming);

using ListEntry = storage::ListEntry;

// The lists of both sides that the store lags (AdjacencyLock::unstored, or
// every list with all_unstored), stored as store_adjacency stores them. The
// caller holds storage_write_lock and both locks; it clears the marks.
struct AdjacencyLock;
DbResult<void> store_unstored_adjacency(const storage::Storage& storage, const AdjacencyLock& outgoing,
                                        const AdjacencyLock& incoming);

// The open's choice: the stored keys when there are any (`stored`),
// otherwise a rebuild from the edges; logs which one it took.
struct AdjacencyAtOpen {
  storage::Adjacency lists;
  bool stored = false;
};
// A rebuild numbers its entries' ends in `names` (may be null: unknown).
DbResult<AdjacencyAtOpen> load_adjacency_at_open(const storage::Storage& storage, AdjacencyNames* names = nullptr);

}  // namespace zudizid::graph
