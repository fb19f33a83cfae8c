#include "graph/adjacency_load.h"

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "graph/graph.h"
#include "graph/encoded_batch.h"
#include "graph/key_ranges.h"
#include "kv/tree/bulk_install.h"
#include "storage/node_fields.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::graph {

namespace {

// The lists stored under "idx:{side}:{node}" keys (`prefix`), decoded in the
// key ranges of parallel_visit in parallel and then put into `map`; keys
// whose node part is no id are skipped.
DbResult<void> load_side(const storage::Storage& storage, std::string_view prefix, storage::AdjacencyMap& map) {
  std::vector<std::vector<std::pair<Uuid, std::vector<Uuid>>>> parts(kScanRanges);
  auto read = parallel_visit(storage.db().default_tree(), prefix,
                             [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
                               auto node = Uuid::parse(key.substr(prefix.size()));
                               if (!node) return {};
                               auto ids = records::decode_id_list(value);
                               if (!ids) return std::unexpected(std::move(ids.error()));
                               parts[r].emplace_back(*node, std::move(*ids));
                               return {};
                             });
  if (!read) return std::unexpected(std::move(read.error()));
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  map.reserve(total);
  for (auto& part : parts)
    for (auto& [node, ids] : part) map[node] = std::move(ids);
  return {};
}

}  // namespace

DbResult<storage::Adjacency> load_stored_adjacency(const storage::Storage& storage) {
  // "idx:in:" keys sort before "idx:out:" ones: the first list that does not
  // decode, in key order, is the one reported.
  storage::Adjacency out;
  if (auto r = load_side(storage, "idx:in:", out.incoming); !r) return std::unexpected(std::move(r.error()));
  if (auto r = load_side(storage, "idx:out:", out.outgoing); !r) return std::unexpected(std::move(r.error()));
  return out;
}

DbResult<storage::Adjacency> adjacency_from_edges(const storage::Storage& storage) {
  auto edges = storage.db().open_tree(storage::keys::kEdgesTree);
  if (!edges) return std::unexpected(DbError(edges.error()));
  struct Ends {
    Uuid id, source, target;
  };
  std::vector<std::vector<Ends>> parts(kScanRanges);
  auto read = parallel_visit(*edges, "", [&](size_t r, std::string_view, std::span<const uint8_t> value) -> DbResult<void> {
    common::msgpack::Reader reader(value);
    Ends ends;
    std::string type;
    auto walked = visit_edge_msgpack(reader, ends.id, ends.source, ends.target, type, [](std::string_view, PropertyValue&&) {});
    if (!walked) return std::unexpected(DbError::msgpack_decode(walked.error().message));
    parts[r].push_back(ends);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  storage::Adjacency adj;
  for (const auto& part : parts) {
    for (const Ends& e : part) {
      adj.outgoing[e.source].push_back(e.id);
      adj.incoming[e.target].push_back(e.id);
    }
  }
  return adj;
}

namespace {

// An order-independent fingerprint of a multiset of ids: their count and the
// sum of a strong mix of each.
struct Fingerprint {
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  void add(const Uuid& id) {
    std::uint64_t h = std::hash<Uuid>{}(id);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    ++count;
    sum += h;
  }
  void merge(const Fingerprint& other) {
    count += other.count;
    sum += other.sum;
  }
  bool operator==(const Fingerprint&) const = default;
};

// One per key range, each on its own cache line.
struct alignas(64) RangeFingerprint {
  Fingerprint fp;
};
struct alignas(64) RangeFlag {
  bool value = true;
};

// Calls f(range, id) for every edge record key of the "edges" tree, the
// key ranges of parallel_visit in parallel.
template <class F>
DbResult<void> for_each_edge_id(const storage::Storage& storage, F&& f) {
  // Opening an absent tree would create it: a database without one has no
  // edge records.
  const auto names = storage.db().tree_names();
  if (std::none_of(names.begin(), names.end(),
                   [](const kelm::IVec& n) { return n.view() == storage::keys::kEdgesTree; })) {
    return {};
  }
  auto tree = storage.db().open_tree(storage::keys::kEdgesTree);
  if (!tree) return std::unexpected(DbError(tree.error()));
  return parallel_visit(*tree, "", [&](size_t r, std::string_view key, std::span<const uint8_t>) -> DbResult<void> {
    if (auto id = Uuid::parse(key)) f(r, *id);
    return {};
  });
}

std::vector<Uuid> sorted_listed(const storage::AdjacencyMap& map) {
  std::vector<Uuid> ids;
  for (const auto& [_, list] : map) ids.insert(ids.end(), list.begin(), list.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

DbResult<bool> stored_lists_cover_edges(const storage::Storage& storage, const storage::Adjacency& stored) {
  Fingerprint out, in, records;
  for (const auto& [_, list] : stored.outgoing)
    for (const Uuid& id : list) out.add(id);
  for (const auto& [_, list] : stored.incoming)
    for (const Uuid& id : list) in.add(id);
  std::vector<RangeFingerprint> parts(kScanRanges);
  if (auto r = for_each_edge_id(storage, [&](size_t range, const Uuid& id) { parts[range].fp.add(id); }); !r) {
    return std::unexpected(std::move(r.error()));
  }
  for (const RangeFingerprint& part : parts) records.merge(part.fp);
  if (out == records && in == records) return true;
  // Lists may legitimately name an id twice (an edge flushed twice): check
  // membership exactly.
  if (out.count < records.count || in.count < records.count) return false;
  const std::vector<Uuid> outs = sorted_listed(stored.outgoing), ins = sorted_listed(stored.incoming);
  std::vector<RangeFlag> covered(kScanRanges);
  if (auto r = for_each_edge_id(storage, [&](size_t range, const Uuid& id) {
        bool& flag = covered[range].value;
        flag = flag && std::binary_search(outs.begin(), outs.end(), id) && std::binary_search(ins.begin(), ins.end(), id);
      });
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return std::all_of(covered.begin(), covered.end(), [](const RangeFlag& f) { return f.value; });
}

namespace {

using ListEntry = const std::pair<const Uuid, std::vector<Uuid>>*;

// Stores the lists of `entries` in key order ("idx:in:" sorts before
// "idx:out:", the ids' text like their bytes): each batch then covers a
// narrow key range, so its writes land in few neighbouring leaves instead of
// all over the tree.
DbResult<void> store_lists(const storage::Storage& storage, std::vector<ListEntry> entries, bool out) {
  std::sort(entries.begin(), entries.end(), [](ListEntry a, ListEntry b) { return a->first < b->first; });
  std::vector<ListEntry> chunk;
  for (std::size_t at = 0; at < entries.size(); at += kAdjacencyKeysPerBatch) {
    chunk.assign(entries.begin() + static_cast<std::ptrdiff_t>(at),
                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + kAdjacencyKeysPerBatch)));
    auto batch = encode_batch(chunk, [out](ListEntry e) -> DbResult<std::pair<kelm::IVec, kelm::IVec>> {
      const std::string key = out ? storage::keys::out_adjacency(e->first) : storage::keys::in_adjacency(e->first);
      return std::pair{kelm::IVec::from_slice(key), kelm::IVec::from_vec(records::encode_id_list(e->second))};
    });
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto r = kelm::apply_load_batch(storage.db().default_tree(), std::move(*batch)); !r) {
      return std::unexpected(DbError(r.error()));
    }
  }
  return {};
}

std::vector<ListEntry> every_list(const storage::AdjacencyMap& map) {
  std::vector<ListEntry> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  return entries;
}

std::vector<ListEntry> unstored_lists(const AdjacencyLock& side) {
  if (side.all_unstored) return every_list(side.map);
  std::vector<ListEntry> entries;
  entries.reserve(side.unstored.size());
  for (const Uuid& id : side.unstored) {
    // A node deleted since it was marked has no list left to store.
    if (auto it = side.map.find(id); it != side.map.end()) entries.push_back(&*it);
  }
  return entries;
}

}  // namespace

DbResult<void> store_adjacency(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                               const storage::AdjacencyMap& incoming) {
  if (auto r = store_lists(storage, every_list(incoming), false); !r) return r;
  return store_lists(storage, every_list(outgoing), true);
}

DbResult<void> store_unstored_adjacency(const storage::Storage& storage, const AdjacencyLock& outgoing,
                                        const AdjacencyLock& incoming) {
  if (auto r = store_lists(storage, unstored_lists(incoming), false); !r) return r;
  return store_lists(storage, unstored_lists(outgoing), true);
}

DbResult<AdjacencyAtOpen> load_adjacency_at_open(const storage::Storage& storage) {
  auto stored = load_stored_adjacency(storage);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->outgoing.empty() || !stored->incoming.empty()) {
    ZLOG(Info, "zudizid::graph", "Loaded {} outgoing and {} incoming adjacency entries", stored->outgoing.size(),
         stored->incoming.size());
    return AdjacencyAtOpen{std::move(*stored), true};
  }
  ZLOG(Info, "zudizid::graph", "No indices found, rebuilding from edges...");
  auto rebuilt = adjacency_from_edges(storage);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return AdjacencyAtOpen{std::move(*rebuilt), false};
}

}  // namespace zudizid::graph
