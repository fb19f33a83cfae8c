#include "graph/adjacency_load.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/parallel.h"
#include "schema/store_scan.h"
#include "graph/encoded_batch.h"
#include "graph/graph.h"
#include "storage/adjacency_reads.h"
#include "storage/load_writes.h"
#include "storage/record_scans.h"
#include "storage/record_view.h"
#include "storage/storage_lists.h"

namespace zudizid::graph {

namespace {

// One key range's lists of one side as read: their entries in arenas of at
// least kLoadArenaEntries each (a list never spans two), and each list's
// node, arena and place in it, in key order. An arena spans whole huge
// pages, so that filling it faults rarely.
constexpr std::size_t kLoadArenaEntries = (std::size_t{4} << 20) / sizeof(storage::AdjacencyEntry);
struct RangeLists {
  struct Arena {
    storage::AdjacencyArena entries;
    std::size_t room = 0, used = 0;
  };
  struct List {
    Uuid node;
    uint32_t arena = 0, first = 0, count = 0;
  };
  std::vector<Arena> arenas;
  std::vector<List> lists;

  // Where a list of `n` entries goes (it is recorded as the next list).
  storage::AdjacencyEntry* place(const Uuid& node, std::size_t n) {
    if (arenas.empty() || arenas.back().room - arenas.back().used < n) {
      const std::size_t room = std::max(n, kLoadArenaEntries);
      arenas.push_back({storage::new_arena(room), room, 0});
    }
    Arena& a = arenas.back();
    lists.push_back({node, static_cast<uint32_t>(arenas.size() - 1), static_cast<uint32_t>(a.used),
                     static_cast<uint32_t>(n)});
    storage::AdjacencyEntry* at = a.entries.get() + a.used;
    a.used += n;
    return at;
  }
};

// The stored lists of one side, decoded in the key ranges of
// storage::scan_adjacency_lists in parallel into arenas that the map then
// takes, its lists borrowing their ranges: no allocation per list. The
// keys are read once here, and leave the store's cache again.
DbResult<void> load_side(const storage::Storage& storage, bool outgoing, storage::AdjacencyMap& map) {
  std::vector<RangeLists> parts(storage::kScanRanges);
  // A stored value holds far fewer than AdjacencyList::kMaxSize ids.
  auto read = storage::scan_adjacency_lists(
      storage, outgoing, [&](size_t r, const Uuid& node, size_t n) { return parts[r].place(node, n); },
      storage::ReadCache::Once);
  if (!read) return std::unexpected(std::move(read.error()));
  size_t total = 0;
  for (const auto& part : parts) total += part.lists.size();
  map.reserve(total);
  std::optional<Uuid> last;
  for (RangeLists& part : parts) {
    std::vector<storage::AdjacencyEntry*> at;
    at.reserve(part.arenas.size());
    for (RangeLists::Arena& a : part.arenas) at.push_back(map.adopt(std::move(a.entries), a.used));
    for (const RangeLists::List& list : part.lists) {
      storage::AdjacencyEntry* first = at[list.arena] + list.first;
      // The keys ascend, and so do their ids unless one is spelt two ways:
      // a node above the last one is new to the map. Two keys of one node
      // leave the last list.
      if (!last || *last < list.node) {
        map.add_borrowed(list.node, first, list.count);
      } else if (!map.emplace_borrowed(list.node, first, list.count)) {
        storage::AdjacencyList copy;
        copy.reserve(list.count);
        for (uint32_t i = 0; i < list.count; ++i) copy.push_back(first[i]);
        map.insert_or_assign(list.node, std::move(copy));
      }
      if (!last || *last < list.node) last = list.node;
    }
    RangeLists().lists.swap(part.lists);
  }
  return {};
}

}  // namespace

DbResult<storage::Adjacency> load_stored_adjacency(const storage::Storage& storage) {
  // The incoming side's keys sort before the outgoing side's: the first list
  // that does not decode, in key order, is the one reported.
  // The sides load side by side (one's map fills while the other is read).
  storage::Adjacency out;
  std::array<DbResult<void>, 2> sides;
  common::parallel_for(2, [&](size_t side) {
    sides[side] = side == 0 ? load_side(storage, false, out.incoming) : load_side(storage, true, out.outgoing);
  });
  for (auto& side : sides)
    if (!side) return std::unexpected(std::move(side.error()));
  return out;
}

namespace {

// What a read of the edges that the open cancelled returns; the open drops it.
DbError cancelled() { return DbError::message("edge read cancelled"); }

// One per key range, each on its own cache line.
struct alignas(64) RangeFingerprint {
  IdPrint fp;
};
struct alignas(64) RangeFlag {
  bool value = true;
};

IdPrint merged(const std::vector<RangeFingerprint>& parts) {
  IdPrint all;
  for (const RangeFingerprint& part : parts) all.merge(part.fp);
  return all;
}

struct EdgeEnds {
  Uuid id, source, target;
  // Numbers of the source and the target and the type's id; kUnknownEnds
  // when the tables were not given or ran out.
  uint32_t source_number = storage::kUnknownEnds, target_number = storage::kUnknownEnds;
  uint32_t type = storage::kUnknownEnds;
};
using EdgeParts = std::vector<std::vector<EdgeEnds>>;

// One side's lists from the edge records of `parts` (the key ranges in
// order give the key order): node `end` of every edge lists its id. Each
// list holds its ids in edge-key order, and the nodes enter the map in the
// order of their first edge, so the map is the one a build taking the edges
// one at a time gives, iteration order included. The nodes are split into
// shards by their hash: each shard gathers its nodes' lists alone, and only
// the final inserts run on one thread.
storage::AdjacencyMap side_lists(const EdgeParts& parts, Uuid EdgeEnds::*end) {
  const bool outgoing = end == &EdgeEnds::source;
  constexpr size_t kShards = 32;
  std::vector<size_t> offset(parts.size() + 1, 0);
  for (size_t r = 0; r < parts.size(); ++r) offset[r + 1] = offset[r] + parts[r].size();
  // For every range, the positions of its edges in each shard, ascending.
  std::vector<std::vector<std::vector<size_t>>> routed(parts.size(), std::vector<std::vector<size_t>>(kShards));
  auto shard_of = [](const Uuid& node) { return (std::hash<Uuid>{}(node) >> 7) % kShards; };
  common::parallel_for(parts.size(), [&](size_t r) {
    for (size_t i = 0; i < parts[r].size(); ++i) routed[r][shard_of(parts[r][i].*end)].push_back(i);
  });
  // Each shard's entries go to one arena, its lists in node order; the map
  // takes the arenas and its lists borrow their ranges.
  struct List {
    Uuid node;
    uint32_t first = 0, count = 0;
  };
  struct Shard {
    storage::AdjacencyArena arena;
    size_t entries = 0;
    std::vector<List> lists;
  };
  std::vector<Shard> shards(kShards);
  // first[k]: the list of the node whose first edge is edge k (key order).
  std::vector<const List*> first(offset.back(), nullptr);
  common::parallel_for(kShards, [&](size_t s) {
    struct Item {
      Uuid node;
      size_t edge;  // position in key order
      AdjacencyEntry entry;
    };
    std::vector<Item> items;
    for (size_t r = 0; r < parts.size(); ++r) {
      for (size_t i : routed[r][s]) {
        const EdgeEnds& e = parts[r][i];
        const uint32_t far = outgoing ? e.target_number : e.source_number;
        const bool known = far != storage::kUnknownEnds && e.type != storage::kUnknownEnds;
        items.push_back({e.*end, offset[r] + i,
                         {e.id, known ? AdjacencyEntry::pack(far, e.type) : AdjacencyEntry::kUnknown}});
      }
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.node < b.node || (a.node == b.node && a.edge < b.edge); });
    Shard& shard = shards[s];
    shard.entries = items.size();
    shard.arena = storage::new_arena(items.size());
    for (size_t at = 0; at < items.size();) {
      size_t run = at + 1;
      while (run < items.size() && items[run].node == items[at].node) ++run;
      shard.lists.push_back({items[at].node, static_cast<uint32_t>(at), static_cast<uint32_t>(run - at)});
      for (; at < run; ++at) shard.arena[at] = items[at].entry;
    }
    // The lists are all in place: their addresses hold from here on.
    for (const List& list : shard.lists) first[items[list.first].edge] = &list;
  });
  routed.clear();
  routed.shrink_to_fit();
  storage::AdjacencyMap map;
  size_t lists = 0;
  std::array<AdjacencyEntry*, kShards> arena{};
  for (size_t s = 0; s < kShards; ++s) {
    lists += shards[s].lists.size();
    arena[s] = map.adopt(std::move(shards[s].arena), shards[s].entries);
  }
  map.reserve(lists);
  for (const List* list : first) {
    if (list == nullptr) continue;
    // The shard is the node's: its hash routed every edge of the node there,
    // so the node has this one list.
    map.add_borrowed(list->node, arena[shard_of(list->node)] + list->first, list->count);
  }
  return map;
}

}  // namespace

DbResult<storage::Adjacency> adjacency_from_edges(const storage::Storage& storage, AdjacencyNames* names,
                                                  const std::atomic<bool>* cancel, std::uint64_t* records,
                                                  schema::SideCounts* tally) {
  EdgeParts parts(storage::kScanRanges);
  std::optional<schema::RangeTallies> kinds;
  std::array<std::vector<std::string_view>, storage::kScanRanges> names_of;
  if (tally) kinds.emplace();
  // Per range, the types met so far: a graph has few, so the shared table
  // is asked once per type and range.
  std::vector<std::unordered_map<std::string, uint32_t>> types(storage::kScanRanges);
  // A read must not write: a store without an edges tree has no edge records.
  auto read = storage::scan_edge_records_once(storage, [&](size_t r, storage::EdgeRecord record) -> DbResult<void> {
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::unexpected(cancelled());
    EdgeEnds ends;
    std::string type;
    std::vector<std::string_view>& seen = names_of[r];
    seen.clear();
    auto walked = record.visit(ends.id, ends.source, ends.target, type, [&](std::string_view name, PropertyValue&&) {
      if (kinds) seen.push_back(name);
    });
    if (!walked) return walked;
    if (kinds) kinds->add(r, type, seen);
    if (names) {
      auto [it, fresh] = types[r].try_emplace(type, storage::kUnknownEnds);
      if (fresh) it->second = names->types.id(type).value_or(storage::kUnknownEnds);
      ends.type = it->second;
    }
    parts[r].push_back(ends);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (records) {
    *records = 0;
    for (const auto& part : parts) *records += part.size();
  }
  if (tally) *tally = kinds->join();
  if (names) {
    // Every end of every range, numbered shard by shard of the table.
    std::vector<EdgeEnds*> all;
    for (auto& part : parts) {
      for (EdgeEnds& e : part) all.push_back(&e);
    }
    std::vector<uint32_t> numbers(2 * all.size());
    names->nodes.number_all(
        numbers.size(), [&](size_t i) -> const Uuid& { return i % 2 ? all[i / 2]->target : all[i / 2]->source; },
        numbers.data());
    for (size_t k = 0; k < all.size(); ++k) {
      all[k]->source_number = numbers[2 * k];
      all[k]->target_number = numbers[2 * k + 1];
    }
  }
  storage::Adjacency adj;
  // The two sides are independent: built side by side.
  common::parallel_for(2, [&](size_t side) {
    if (side == 0) {
      adj.outgoing = side_lists(parts, &EdgeEnds::source);
    } else {
      adj.incoming = side_lists(parts, &EdgeEnds::target);
    }
  });
  return adj;
}

namespace {

// Calls f(range, id) for every edge record id, the key ranges of
// storage::scan_edge_record_ids in parallel.
template <class F>
DbResult<void> for_each_edge_id(const storage::Storage& storage, F&& f, const std::atomic<bool>* cancel = nullptr) {
  return storage::scan_edge_record_ids(storage, [&](size_t r, const Uuid& id) -> DbResult<void> {
    if (cancel && cancel->load(std::memory_order_relaxed)) return std::unexpected(cancelled());
    f(r, id);
    return {};
  });
}

// The ids of the current node records, ascending, from their keys alone.
DbResult<std::vector<Uuid>> node_record_ids(const storage::Storage& storage) {
  std::vector<std::vector<Uuid>> parts(storage::kScanRanges);
  auto read = storage::scan_node_record_ids(storage, [&](size_t r, const Uuid& id) -> DbResult<void> {
    parts[r].push_back(id);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<Uuid> ids;
  for (const auto& part : parts) ids.insert(ids.end(), part.begin(), part.end());
  return ids;
}

// The fingerprint of the ids listed in `map` by the owners `keep` accepts,
// its slots fingerprinted in pieces in parallel.
template <class Keep>
IdPrint listed_print(const storage::AdjacencyMap& map, Keep keep) {
  constexpr size_t kPieces = 64;
  const size_t slots = map.slot_count();
  std::vector<RangeFingerprint> parts(kPieces);
  common::parallel_for(kPieces, [&](size_t p) {
    IdPrint& print = parts[p].fp;
    for (size_t i = slots * p / kPieces; i < slots * (p + 1) / kPieces; ++i) {
      const auto* list = map.slot_at(i);
      if (list == nullptr || !keep(list->first)) continue;
      for (const AdjacencyEntry& e : list->second) print.add(e.edge);
    }
  });
  return merged(parts);
}

std::vector<Uuid> sorted_listed(const storage::AdjacencyMap& map) {
  std::vector<Uuid> ids;
  for (const auto& [_, list] : map) {
    for (const AdjacencyEntry& e : list) ids.push_back(e.edge);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

void IdPrint::add(const Uuid& id) {
  std::uint64_t h = std::hash<Uuid>{}(id);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  ++count;
  sum += h;
}

DbResult<IdPrint> edge_keys_print(const storage::Storage& storage, const std::atomic<bool>* cancel) {
  std::vector<RangeFingerprint> parts(storage::kScanRanges);
  if (auto r = for_each_edge_id(storage, [&](size_t range, const Uuid& id) { parts[range].fp.add(id); }, cancel); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return merged(parts);
}

namespace {

// edge_keys_print, and the schema's edge side from the records in the same
// pass. A record that does not decode leaves the print as it is and gives
// no tally (a full scan would fail on it, and so will the first recount).
DbResult<IdPrint> edge_keys_print_and_tally(const storage::Storage& storage, const std::atomic<bool>& cancel,
                                            std::optional<schema::SideCounts>& tally) {
  std::vector<RangeFingerprint> parts(storage::kScanRanges);
  schema::RangeTallies kinds;
  std::array<std::vector<std::string_view>, storage::kScanRanges> names_of;
  std::atomic<bool> undecodable{false};
  auto read = storage::scan_edge_records_with_ids(
      storage, [&](size_t r, const Uuid* id, storage::EdgeRecord record) -> DbResult<void> {
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled());
        if (id) parts[r].fp.add(*id);
        if (undecodable.load(std::memory_order_relaxed)) return {};
        Uuid edge, source, target;
        std::string type;
        std::vector<std::string_view>& seen = names_of[r];
        seen.clear();
        auto walked = record.visit(edge, source, target, type,
                                   [&](std::string_view name, PropertyValue&&) { seen.push_back(name); });
        if (!walked) {
          undecodable = true;
          return {};
        }
        kinds.add(r, type, seen);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  if (!undecodable) tally = kinds.join();
  return merged(parts);
}

}  // namespace

EdgesAhead read_edges_ahead(const storage::Storage& storage, bool rebuild, AdjacencyNames* names,
                            const std::atomic<bool>& cancel) {
  EdgesAhead ahead;
  if (rebuild) {
    std::uint64_t records = 0;
    schema::SideCounts tally;
    ahead.lists = adjacency_from_edges(storage, names, &cancel, &records, &tally);
    if (*ahead.lists) {
      ahead.records = records;
      ahead.tally = std::move(tally);
    }
  } else {
    ahead.keys = edge_keys_print_and_tally(storage, cancel, ahead.tally);
    if (*ahead.keys) {
      ahead.records = (*ahead.keys)->count;
    } else {
      ahead.tally.reset();
    }
  }
  return ahead;
}

DbResult<bool> stored_lists_cover_edges(const storage::Storage& storage, const storage::Adjacency& stored,
                                        const IdPrint* edge_keys) {
  auto every = [](const Uuid&) { return true; };
  const IdPrint out = listed_print(stored.outgoing, every), in = listed_print(stored.incoming, every);
  IdPrint records;
  if (edge_keys) {
    records = *edge_keys;
  } else {
    auto read = edge_keys_print(storage);
    if (!read) return std::unexpected(std::move(read.error()));
    records = *read;
  }
  if (out == records && in == records) return true;
  if (out.count < records.count || in.count < records.count) return false;
  // A node delete rewrites its neighbours' lists but leaves its own stored,
  // naming edges that are gone. The lists of the nodes that have a record
  // are a part of all lists: when they alone match the records, all lists
  // cover them.
  auto nodes = node_record_ids(storage);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto has_record = [&](const Uuid& owner) { return std::binary_search(nodes->begin(), nodes->end(), owner); };
  if (listed_print(stored.outgoing, has_record) == records && listed_print(stored.incoming, has_record) == records)
    return true;
  // Lists may also legitimately name an id twice (an edge flushed twice):
  // check membership exactly.
  const std::vector<Uuid> outs = sorted_listed(stored.outgoing), ins = sorted_listed(stored.incoming);
  std::vector<RangeFlag> covered(storage::kScanRanges);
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

// Drops from `entries` (in key order) every list whose key holds exactly the
// bytes store_lists would write for it. Consecutive pieces of the entries
// are compared in parallel, each against one ordered read of its key range
// (the ids' text sorts like their bytes, so the keys of a piece are in
// order); a piece whose read fails keeps all its entries.
void drop_stored_as_is(const storage::Storage& storage, std::vector<ListEntry>& entries, bool out) {
  constexpr std::size_t kPiece = 2048;
  const std::size_t pieces = (entries.size() + kPiece - 1) / kPiece;
  std::vector<std::uint8_t> keep(entries.size(), 1);
  common::parallel_for(pieces, [&](std::size_t p) {
    const std::size_t lo = p * kPiece, hi = std::min(entries.size(), lo + kPiece);
    const bool read = storage::visit_lists_stored_as_is(
        storage, out, hi - lo, [&](std::size_t i) -> const Uuid& { return entries[lo + i]->first; },
        [&](std::size_t i) -> std::span<const storage::AdjacencyEntry> { return entries[lo + i]->second; },
        [&](std::size_t i) { keep[lo + i] = 0; });
    if (!read) std::fill(keep.begin() + static_cast<std::ptrdiff_t>(lo), keep.begin() + static_cast<std::ptrdiff_t>(hi), 1);
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (keep[i]) entries[kept++] = entries[i];
  }
  entries.resize(kept);
}

// Stores the lists of `entries` in key order (a side's keys sort as its
// nodes' ids do): each batch then covers a
// narrow key range, so its writes land in few neighbouring leaves instead of
// all over the tree. With `skip_stored`, lists already stored as they would
// be are left out.
DbResult<void> store_lists(const storage::Storage& storage, std::vector<ListEntry> entries, bool out,
                           bool skip_stored = false) {
  storage::sort_lists_by_id(entries);
  if (skip_stored && !entries.empty()) drop_stored_as_is(storage, entries, out);
  std::vector<ListEntry> chunk;
  for (std::size_t at = 0; at < entries.size(); at += kAdjacencyKeysPerBatch) {
    chunk.assign(entries.begin() + static_cast<std::ptrdiff_t>(at),
                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), at + kAdjacencyKeysPerBatch)));
    auto batch = encode_batch(chunk, [out](ListEntry e) -> DbResult<storage::LoadWrite> {
      return storage::adjacency_list_write(out, e->first, records::encode_edge_id_list(e->second));
    });
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto r = storage::load_node_and_list_writes(storage, std::move(*batch)); !r) return r;
  }
  return {};
}

std::vector<ListEntry> unstored_lists(const AdjacencyLock& side) {
  if (side.all_unstored) return storage::every_list(side.map);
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
  if (auto r = store_lists(storage, storage::every_list(incoming), false); !r) return r;
  return store_lists(storage, storage::every_list(outgoing), true);
}

DbResult<void> store_rebuilt_adjacency(const storage::Storage& storage, const storage::AdjacencyMap& outgoing,
                                       const storage::AdjacencyMap& incoming) {
  if (auto r = store_lists(storage, storage::every_list(incoming), false, true); !r) return r;
  return store_lists(storage, storage::every_list(outgoing), true, true);
}

DbResult<void> store_unstored_adjacency(const storage::Storage& storage, const AdjacencyLock& outgoing,
                                        const AdjacencyLock& incoming) {
  if (auto r = store_lists(storage, unstored_lists(incoming), false); !r) return r;
  return store_lists(storage, unstored_lists(outgoing), true);
}

DbResult<AdjacencyAtOpen> load_adjacency_at_open(const storage::Storage& storage, AdjacencyNames* names) {
  auto stored = load_stored_adjacency(storage);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!stored->outgoing.empty() || !stored->incoming.empty()) {
    ZLOG(Info, "zudizid::graph", "Loaded {} outgoing and {} incoming adjacency entries", stored->outgoing.size(),
         stored->incoming.size());
    return AdjacencyAtOpen{std::move(*stored), true};
  }
  ZLOG(Info, "zudizid::graph", "No indices found, rebuilding from edges...");
  auto rebuilt = adjacency_from_edges(storage, names);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return AdjacencyAtOpen{std::move(*rebuilt), false};
}

}  // namespace zudizid::graph
