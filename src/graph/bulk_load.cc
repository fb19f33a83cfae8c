#include "graph/bulk_load.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/log.h"
#include "common/parallel.h"
#include "graph/lists_current.h"
#include "commit/apply.h"
#include "graph/adjacency_load.h"
#include "graph/encoded_batch.h"
#include "graph/record_count_upkeep.h"
#include "index/index_manager.h"
#include "schema/schema_cache.h"
#include "storage/load_writes.h"
#include "storage/ordered_reads.h"
#include "storage/storage_lists.h"

namespace zudizid::graph {

namespace {

// Appends the stored list of each node on the `outgoing` side: the id list
// `side` holds for it (none: an empty list), encoded on several threads;
// `side` is only read.
DbResult<void> put_id_lists(LoadWrites& writes, bool outgoing, const AdjacencyLock& side,
                            const std::vector<Node>& nodes) {
  static const storage::AdjacencyList kNone;
  auto lists = encode_batch(nodes, [&](const Node& n) -> DbResult<storage::LoadWrite> {
    auto it = side.map.find(n.id);
    return storage::adjacency_list_write(outgoing, n.id,
                                         records::encode_edge_id_list(it == side.map.end() ? kNone : it->second));
  });
  if (!lists) return std::unexpected(std::move(lists.error()));
  writes.insert(writes.end(), std::make_move_iterator(lists->begin()), std::make_move_iterator(lists->end()));
  return {};
}

// Runs `a` and `b`, on two threads when a flush of `items` entries makes
// that worth a hand-off.
template <class A, class B>
void side_by_side(std::size_t items, A&& a, B&& b) {
  constexpr std::size_t kParallelFrom = 1024;
  if (items < kParallelFrom) {
    a();
    b();
    return;
  }
  common::parallel_for(2, [&](std::size_t i) {
    if (i == 0) {
      a();
    } else {
      b();
    }
  });
}

// Hands a flushed batch's emptied vector back as the buffer, so the next
// batch fills memory already there instead of growing a new vector (fresh
// pages and a copy at every doubling).
template <class T>
void reuse(std::vector<T>& buffer, std::vector<T>&& flushed) {
  if (!buffer.empty()) return;
  flushed.clear();
  buffer = std::move(flushed);
}

// Appends each edge's id to the list of its `end` node, in buffer order
// (creating a missing list), and marks the nodes whose stored list falls
// behind. A large batch looks its lists up on several threads (finds only,
// the map is not changed there), creates the missing ones, then appends
// shard by shard of lists, each shard's edges in buffer order on one
// thread: every list grows exactly as the plain loop grows it.
void grow_side(AdjacencyLock& side, const std::vector<Edge>& edges, const std::vector<std::uint64_t>& ends,
               Uuid Edge::*end) {
  constexpr std::size_t kPiece = 1024, kShardBits = 6;
  const std::size_t n = edges.size();
  if (n < BulkLoader::kShardedGrowthFrom) {
    for (std::size_t i = 0; i < n; ++i) side.map[edges[i].*end].push_back({edges[i].id, ends[i]});
  } else {
    std::vector<storage::AdjacencyList*> lists(n);
    common::parallel_for((n + kPiece - 1) / kPiece, [&](std::size_t p) {
      for (std::size_t i = p * kPiece, stop = std::min(n, i + kPiece); i < stop; ++i) {
        auto it = side.map.find(edges[i].*end);
        lists[i] = it == side.map.end() ? nullptr : &it->second;
      }
    });
    // A reference to a mapped value survives the rehash an insertion may do.
    constexpr std::size_t kShards = std::size_t{1} << kShardBits;
    std::vector<std::uint8_t> shard_of(n);
    std::vector<std::size_t> start(kShards + 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (!lists[i]) lists[i] = &side.map[edges[i].*end];
      shard_of[i] = static_cast<std::uint8_t>((reinterpret_cast<std::uintptr_t>(lists[i]) * 0x9E3779B97F4A7C15ull) >>
                                              (64 - kShardBits));
      ++start[shard_of[i] + 1];
    }
    // The edges of each shard, in buffer order.
    for (std::size_t s = 0; s < kShards; ++s) start[s + 1] += start[s];
    std::vector<std::size_t> order(n), next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[next[shard_of[i]]++] = i;
    common::parallel_for(kShards, [&](std::size_t s) {
      for (std::size_t k = start[s]; k < start[s + 1]; ++k) {
        lists[order[k]]->push_back({edges[order[k]].id, ends[order[k]]});
      }
    });
  }
  if (side.all_unstored) return;
  // Once a quarter of the lists lag, the close stores them all instead (a
  // list stored as it is writes nothing): a large load would otherwise look
  // up both ends of every edge in `unstored` at every flush.
  if (!side.unstored.empty() && 4 * side.unstored.size() >= side.map.size()) {
    std::unordered_set<Uuid>().swap(side.unstored);
    side.all_unstored = true;
    return;
  }
  if (n < BulkLoader::kShardedGrowthFrom) {
    for (const Edge& e : edges) side.unstored.insert(e.*end);
    return;
  }
  // Most ends are marked already: only the others are inserted.
  std::vector<std::uint8_t> marked(n);
  common::parallel_for((n + kPiece - 1) / kPiece, [&](std::size_t p) {
    for (std::size_t i = p * kPiece, stop = std::min(n, i + kPiece); i < stop; ++i) {
      marked[i] = side.unstored.contains(edges[i].*end);
    }
  });
  for (std::size_t i = 0; i < n; ++i) {
    if (!marked[i]) side.unstored.insert(edges[i].*end);
  }
}

// How many of `edges` add a record to `tree`: each id given as new does,
// and each other id once unless the tree holds it already.
// Ids the caller did not draw new: those whose record the flush replaces
// (read before it does) and those the flush writes more than once. Their
// earlier entries no longer say what the record says.
struct RewrittenEdges {
  std::size_t added = 0;
  std::vector<Edge> replaced;
  std::unordered_set<Uuid> repeated;
  bool unreadable = false;  // a replaced record did not decode
};

DbResult<RewrittenEdges> new_edge_records(const Graph& graph, const std::vector<Edge>& edges,
                                          const std::vector<std::uint8_t>& new_ids) {
  RewrittenEdges out;
  std::unordered_set<Uuid> others;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (new_ids[i]) {
      ++out.added;
    } else if (!others.insert(edges[i].id).second) {
      out.repeated.insert(edges[i].id);
    }
  }
  const storage::Storage& st = *graph.state().storage;
  auto seen = storage::visit_edges_stored(st, others, [&](const Uuid& id, bool stored) -> DbResult<void> {
    if (!stored) {
      ++out.added;
    } else if (auto old = st.get_edge(id)) {
      out.replaced.push_back(std::move(*old));
    } else {
      out.unreadable = true;
    }
    return {};
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return out;
}

// The schema summary's change by an edge flush: each id's last edge of the
// batch added (an id the caller drew new is in the batch once), each record
// it replaces removed.
schema::SchemaDelta edge_flush_delta(const std::vector<Edge>& edges, const std::vector<std::uint8_t>& new_ids,
                                     const RewrittenEdges& rewritten) {
  schema::SchemaDelta delta;
  if (rewritten.unreadable) delta.mark_inexact();
  for (const Edge& old : rewritten.replaced) delta.edge_removed(old);
  std::unordered_set<Uuid> later;  // repeated ids met from the end
  for (std::size_t i = edges.size(); i-- > 0;) {
    if (!new_ids[i] && rewritten.repeated.contains(edges[i].id) && !later.insert(edges[i].id).second) continue;
    delta.edge_added(edges[i]);
  }
  return delta;
}

// Stores a flush's load batch (`store`), and the schema summary takes its
// `delta` as it takes a commit's. A batch that fails may have left part of
// its writes: the counts are then not known, and the next read recounts.
template <class Store>
DbResult<void> store_load_batch(GraphState& state, const schema::SchemaDelta& delta, Store&& store) {
  const auto ticket = state.schema_cache->before_store();
  auto stored = store();
  if (!stored) {
    forget_record_counts(state);
    schema::SchemaDelta unknown;
    unknown.mark_inexact();
    state.schema_cache->after_store(ticket, &unknown);
    return stored;
  }
  state.schema_cache->after_store(ticket, &delta);
  return {};
}

// Marks the entries of `edge` in `node`'s list as not known, but for the
// last one when `keep_last` (the node is still the edge's end there: this
// flush appended that one); the caller holds the side's exclusive lock.
void unlearn_old_entries(AdjacencyLock& side, const Uuid& node, const Uuid& edge, bool keep_last) {
  auto it = side.map.find(node);
  if (it == side.map.end()) return;
  storage::AdjacencyList& list = it->second;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].edge != edge) continue;
    if (last) list[*last].ends = AdjacencyEntry::kUnlearnable;
    last = i;
  }
  if (last && !keep_last) list[*last].ends = AdjacencyEntry::kUnlearnable;
}

// Puts `failed` back in front of whatever `buffer` holds now.
template <class T>
void restore(std::vector<T>& buffer, std::vector<T>&& failed) {
  if (!buffer.empty()) failed.insert(failed.end(), std::make_move_iterator(buffer.begin()),
                                     std::make_move_iterator(buffer.end()));
  buffer = std::move(failed);
}

// The record each node of a flush replaces, in batch order: the batch's
// own earlier node of its id, else the stored record. The store is read (in
// one ordered pass) only for the ids the label map does not rule out.
// `unreadable`: a stored record that does not decode is replaced, unknown.
struct ReplacedNodes {
  commit::IndexChanges changes;  // (replaced, new) per node
  bool unreadable = false;
};

DbResult<ReplacedNodes> replaced_nodes(const GraphState& state, const std::vector<Node>& nodes) {
  ReplacedNodes out;
  out.changes.reserve(nodes.size());
  std::unordered_map<Uuid, std::size_t> earlier;
  std::vector<Uuid> to_read;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    auto [it, fresh] = earlier.try_emplace(n.id, i);
    if (!fresh) {
      out.changes.emplace_back(std::optional<Node>(nodes[it->second]), &n);
      it->second = i;
      continue;
    }
    out.changes.emplace_back(std::nullopt, &n);
    if (state.labels.lists(n.id, std::nullopt) != false) to_read.push_back(n.id);
  }
  if (to_read.empty()) return out;
  std::sort(to_read.begin(), to_read.end());
  std::unordered_map<Uuid, std::optional<Node>> stored;
  std::optional<DbError> failed;
  storage::visit_nodes_of(*state.storage, to_read, [&](const Uuid& id, DbResult<Node>&& node) {
    if (node) {
      stored.emplace(id, std::move(*node));
    } else if (node.error().kind() == DbError::Kind::Serialization) {
      out.unreadable = true;  // overwritten as it is
    } else if (!failed) {
      failed = std::move(node.error());
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  // Each id's first node in the batch replaces the stored record.
  std::unordered_set<Uuid> met;
  for (auto& [old, now] : out.changes) {
    if (!met.insert(now->id).second) continue;
    if (auto it = stored.find(now->id); it != stored.end()) old = std::move(it->second);
  }
  return out;
}

// The memory a buffered record holds, estimated: the record, its texts
// past the short-string room, and each property's map entry with its
// value's payload.
std::size_t heap_size(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

std::size_t held_size(const PropertyMap& properties) {
  constexpr std::size_t kEntry = sizeof(PropertyMap::value_type) + 2 * sizeof(void*);
  std::size_t n = properties.bucket_count() * sizeof(void*);
  for (const auto& [name, value] : properties) {
    n += kEntry + heap_size(name) + value.size_hint(PropertyValue::kMsgpackCosts);
  }
  return n;
}

std::size_t held_size(const Node& n) { return sizeof(Node) + heap_size(n.label) + held_size(n.properties); }
std::size_t held_size(const Edge& e) {
  return sizeof(Edge) + 1 + heap_size(e.edge_type) + held_size(e.properties);
}

}  // namespace

BulkLoader::BulkLoader(const Graph& graph, std::uint64_t batch_size, std::uint64_t held_bytes)
    : start_time_(std::chrono::steady_clock::now()),
      graph_(graph.clone()),
      batch_size_(batch_size),
      held_budget_(held_bytes) {
  const auto room = static_cast<std::size_t>(std::min(batch_size_, kMaxReserved));
  node_buffer_.reserve(room);
  edge_buffer_.reserve(room);
}

BulkLoader::~BulkLoader() {
  if (auto r = store_lists(); !r) {
    ZLOG(Error, "zudizid::graph", "Storing the adjacency lists of a bulk load failed: {}", r.error().display());
  }
}

bool BulkLoader::add_node(Node node) {
  const std::size_t size = held_size(node);
  node_buffer_.push_back(std::move(node));
  node_bytes_ += size;
  return node_buffer_.size() >= batch_size_ && held_bytes() >= held_budget_;
}

bool BulkLoader::add_edge(Edge edge, bool new_id) {
  const std::size_t size = held_size(edge);
  edge_buffer_.push_back(std::move(edge));
  edge_new_ids_.push_back(new_id ? 1 : 0);
  edge_bytes_ += size;
  return edge_buffer_.size() >= batch_size_ && held_bytes() >= held_budget_;
}

void BulkLoader::drop_last_node() {
  if (node_buffer_.empty()) return;
  node_bytes_ -= std::min<std::uint64_t>(node_bytes_, held_size(node_buffer_.back()));
  node_buffer_.pop_back();
}

void BulkLoader::drop_last_edge() {
  if (edge_buffer_.empty()) return;
  edge_bytes_ -= std::min<std::uint64_t>(edge_bytes_, held_size(edge_buffer_.back()));
  edge_buffer_.pop_back();
  edge_new_ids_.pop_back();
}

DbResult<void> BulkLoader::flush_due(bool nodes) {
  if (held_budget_ > 0) {
    if (auto r = nodes ? flush_edges() : flush_nodes(); !r) return r;
  }
  return nodes ? flush_nodes() : flush_edges();
}

DbResult<void> BulkLoader::flush_nodes() {
  if (node_buffer_.empty()) return {};
  std::vector<Node> nodes = std::exchange(node_buffer_, {});
  if (auto r = write_nodes(nodes); !r) {
    restore(node_buffer_, std::move(nodes));
    return r;
  }
  total_nodes_ += nodes.size();
  node_bytes_ = 0;
  unsynced_ = true;
  ZLOG(Debug, "zudizid::graph", "Flushed {} nodes (total: {})", nodes.size(), total_nodes_);
  reuse(node_buffer_, std::move(nodes));
  return {};
}

// The records and the nodes' adjacency keys go in one atomic batch. A node
// flushed after its edges keeps them: its keys are written from the current
// in-memory lists, and the memory entries are created only when absent.
DbResult<void> BulkLoader::write_nodes(const std::vector<Node>& nodes) {
  std::lock_guard storage_guard(graph_.state().storage_write_lock);
  // A flush is seen whole by readers, as a commit is.
  common::Publish publish(&graph_.state().visibility);
  publish.begin();
  // The records these replace: the schema summary drops what they held, a
  // secondary index their entries.
  auto replaced = replaced_nodes(graph_.state(), nodes);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  schema::SchemaDelta delta;
  if (replaced->unreadable) delta.mark_inexact();
  for (const auto& [old, now] : replaced->changes) {
    if (old) delta.node_removed(*old);
    delta.node_added(*now);
  }
  auto encoded = encode_batch(nodes, [](const Node& n) -> DbResult<storage::LoadWrite> {
    auto bytes = n.to_msgpack();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return storage::node_record_write(n.id, std::move(*bytes));
  });
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  LoadWrites writes = std::move(*encoded);
  writes.reserve(3 * nodes.size());
  {
    // Only holders of storage_write_lock change the lists, so reading them
    // here and creating the entries after the write sees no interleaving.
    std::shared_lock out_guard(graph_.state().outgoing_adjacency.mu);
    std::shared_lock in_guard(graph_.state().incoming_adjacency.mu);
    if (auto r = put_id_lists(writes, true, graph_.state().outgoing_adjacency, nodes); !r) return r;
    if (auto r = put_id_lists(writes, false, graph_.state().incoming_adjacency, nodes); !r) return r;
  }
  // A load batch overwrites what it finds without reading it; the label map
  // tells below how many of its records are new.
  if (auto r = drop_stored_record_counts(graph_.state()); !r) return r;
  if (auto r = store_load_batch(graph_.state(), delta, [&] {
        return storage::load_node_and_list_writes(*graph_.state().storage, std::move(writes));
      });
      !r) {
    return r;
  }
  ZLOG(Debug, "zudizid::storage", "Batch inserted {} nodes", nodes.size());
  ZLOG(Debug, "zudizid::storage", "Batch saved {} out indices and {} in indices", nodes.size(), nodes.size());
  // The label map and the two adjacency maps share nothing (the label map's
  // lock is a leaf), so a large flush updates the three side by side.
  auto add_to_side = [&](AdjacencyLock& side) {
    for (const Node& n : nodes) {
      side.map.try_emplace(n.id);
      side.unstored.erase(n.id);  // stored just now, from memory
    }
  };
  std::optional<std::size_t> added;
  side_by_side(nodes.size(), [&] { added = graph_.state().labels.add_nodes(nodes); },
               [&] {
                 std::unique_lock out_guard(graph_.state().outgoing_adjacency.mu);
                 std::unique_lock in_guard(graph_.state().incoming_adjacency.mu);
                 side_by_side(
                     nodes.size(), [&] { add_to_side(graph_.state().outgoing_adjacency); },
                     [&] { add_to_side(graph_.state().incoming_adjacency); });
               });
  // While the label map is loaded it lists every node record once, so the
  // ids it had not listed are the new records; otherwise the next read of
  // the counts takes them again.
  if (added) {
    commit::count_records(graph_.state().record_counts, {.nodes = static_cast<std::int64_t>(*added)});
  } else {
    forget_record_counts(graph_.state());
  }
  index::IndexManager* indexes = graph_.state().index_manager.get();
  if (indexes != nullptr && indexes->has_value_indexes()) {
    if (auto r = commit::update_indexes(graph_.state(), replaced->changes); !r) return r;
  }
  graph_.state().graph_version.fetch_add(1);
  return {};
}

DbResult<void> BulkLoader::flush_edges() {
  if (edge_buffer_.empty()) return {};
  std::vector<Edge> edges = std::exchange(edge_buffer_, {});
  std::vector<std::uint8_t> new_ids = std::exchange(edge_new_ids_, {});
  if (auto r = write_edges(edges, new_ids); !r) {
    restore(edge_buffer_, std::move(edges));
    restore(edge_new_ids_, std::move(new_ids));
    return r;
  }
  total_edges_ += edges.size();
  edge_bytes_ = 0;
  unsynced_ = true;
  ZLOG(Debug, "zudizid::graph", "Flushed {} edges (total: {})", edges.size(), total_edges_);
  reuse(edge_buffer_, std::move(edges));
  reuse(edge_new_ids_, std::move(new_ids));
  return {};
}

// The edge records go in one atomic batch; only then do the in-memory lists
// grow. The endpoints' stored lists are not rewritten here (a long list would
// be rewritten by every flush that touches it): they are written at close,
// and an open that finds an edge record missing from the stored lists
// rebuilds them all from the "edges" tree, so a crash or a drop without
// close loses no flushed edge. A failure leaves memory untouched, so a retry
// rewrites the same records.
DbResult<void> BulkLoader::write_edges(const std::vector<Edge>& edges, const std::vector<std::uint8_t>& new_ids) {
  std::lock_guard storage_guard(graph_.state().storage_write_lock);
  common::Publish publish(&graph_.state().visibility);
  publish.begin();

  auto added = new_edge_records(graph_, edges, new_ids);
  if (!added) return std::unexpected(std::move(added.error()));
  auto records = encode_batch(edges, [](const Edge& e) -> DbResult<storage::LoadWrite> {
    auto bytes = e.to_msgpack();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return storage::edge_record_write(e.id, std::move(*bytes));
  });
  if (!records) return std::unexpected(std::move(records.error()));
  if (auto r = drop_stored_record_counts(graph_.state()); !r) return r;
  // The records go without their lists: the lists lag until store_lists.
  if (auto r = drop_lists_mark_locked(graph_.state()); !r) return r;
  if (auto r = store_load_batch(graph_.state(), edge_flush_delta(edges, new_ids, *added),
                                [&] { return storage::load_edge_writes(*graph_.state().storage, std::move(*records)); });
      !r) {
    return r;
  }
  commit::count_records(graph_.state().record_counts, {.edges = static_cast<std::int64_t>(added->added)});
  ZLOG(Debug, "zudizid::storage", "Batch inserted {} edges to edges tree", edges.size());
  // Each edge's entries carry its ends, numbered before the lists are
  // locked (the tables' mutexes are leaves): a large flush numbers every
  // end shard by shard (each shard's lock taken once), a small one end by
  // end; the types in pieces on several threads.
  std::vector<std::uint64_t> out_ends(edges.size()), in_ends(edges.size());
  {
    constexpr std::size_t kPiece = 1024;
    AdjacencyNames& names = *graph_.state().adjacency_names;
    const std::size_t pieces = (edges.size() + kPiece - 1) / kPiece;
    std::vector<std::uint32_t> targets, sources;
    if (pieces > 1) {
      targets.resize(edges.size());
      sources.resize(edges.size());
      names.nodes.number_all(edges.size(), [&](std::size_t i) -> const Uuid& { return edges[i].target; },
                             targets.data());
      names.nodes.number_all(edges.size(), [&](std::size_t i) -> const Uuid& { return edges[i].source; },
                             sources.data());
    }
    auto word = [](std::uint32_t far, std::optional<uint32_t> type) {
      return type && far != storage::kUnknownEnds ? AdjacencyEntry::pack(far, *type) : AdjacencyEntry::kUnknown;
    };
    auto number = [&](std::size_t p) {
      // A load's edges mostly share a few types: each piece asks the shared
      // table once per run of one type.
      const std::string* last_type = nullptr;
      std::optional<uint32_t> type;
      for (std::size_t i = p * kPiece, stop = std::min(edges.size(), i + kPiece); i < stop; ++i) {
        if (last_type == nullptr || *last_type != edges[i].edge_type) {
          last_type = &edges[i].edge_type;
          type = names.types.id(*last_type);
        }
        if (targets.empty()) {
          out_ends[i] = names.ends_word(edges[i].target, type);
          in_ends[i] = names.ends_word(edges[i].source, type);
        } else {
          out_ends[i] = word(targets[i], type);
          in_ends[i] = word(sources[i], type);
        }
      }
    };
    if (pieces > 1) {
      common::parallel_for(pieces, number);
    } else if (pieces == 1) {
      number(0);
    }
    for (std::size_t i = 0; i < edges.size(); ++i) {
      if (!added->repeated.empty() && added->repeated.contains(edges[i].id)) {
        out_ends[i] = in_ends[i] = AdjacencyEntry::kUnlearnable;
      }
    }
  }
  {
    std::unique_lock out_guard(graph_.state().outgoing_adjacency.mu);
    std::unique_lock in_guard(graph_.state().incoming_adjacency.mu);
    // The two sides share nothing: they grow side by side.
    side_by_side(
        edges.size(), [&] { grow_side(graph_.state().outgoing_adjacency, edges, out_ends, &Edge::source); },
        [&] { grow_side(graph_.state().incoming_adjacency, edges, in_ends, &Edge::target); });
    // A replaced record's entries listed before this flush say its old ends
    // and type; the new ones appended above say the new.
    if (!added->replaced.empty()) {
      std::unordered_map<Uuid, const Edge*> now;
      for (const Edge& e : edges) now[e.id] = &e;
      for (const Edge& old : added->replaced) {
        const Edge& e = *now.at(old.id);
        unlearn_old_entries(graph_.state().outgoing_adjacency, old.source, old.id, e.source == old.source);
        unlearn_old_entries(graph_.state().incoming_adjacency, old.target, old.id, e.target == old.target);
      }
    }
  }
  graph_.state().graph_version.fetch_add(1);
  return {};
}

DbResult<void> BulkLoader::finish() {
  if (auto r = flush_nodes(); !r) return r;
  if (auto r = flush_edges(); !r) return r;
  if (auto r = store_lists(); !r) return r;
  // The load's batches bypass the log: until the store is flushed, a commit
  // made after finish (durable through its log record) could outlive them.
  if (!unsynced_) return {};
  if (auto r = graph_.state().storage->flush(); !r) return r;
  unsynced_ = false;
  return {};
}

DbResult<void> BulkLoader::store_lists() {
  {
    std::lock_guard storage_guard(graph_.state().storage_write_lock);
    std::shared_lock out_guard(graph_.state().outgoing_adjacency.mu);
    std::shared_lock in_guard(graph_.state().incoming_adjacency.mu);
    if (graph_.state().outgoing_adjacency.stored_as_is() && graph_.state().incoming_adjacency.stored_as_is() &&
        graph_.state().lists_mark_stored) {
      return {};
    }
  }
  unsynced_ = true;
  return graph_.flush_adjacency();
}

}  // namespace zudizid::graph
