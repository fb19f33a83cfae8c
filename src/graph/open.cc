#include "graph/open.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "storage/adjacency_lists.h"
#include "graph/adjacency_load.h"
#include "graph/banner.h"
#include "graph/graph_parts.h"
#include "graph/hash_lists.h"
#include "graph/in_memory_wal.h"
#include "graph/lists_current.h"
#include "graph/node_walk.h"
#include "graph/indexed_values.h"
#include "storage/label_lists.h"
#include "graph/node_count.h"
#include "graph/open_leftovers.h"
#include "graph/recovery.h"
#include "graph/state_stamp.h"
#include "graph/stored_ends.h"
#include "graph/stored_schema.h"
#include "index/fulltext_index.h"
#include "index/index_manager.h"
#include "index/taxonomy.h"
#include "storage/clean_close.h"
#include "storage/lists_mark.h"
#include "storage/mapped_lists.h"
#include "storage/stored_tallies.h"
#include "storage/open_store.h"
#include "storage/record_scans.h"

namespace zudizid::graph {

namespace {

DbResult<std::unique_ptr<index::Index>> open_fulltext_index(const std::optional<std::filesystem::path>& dir) {
  auto opened = index::FullTextIndex::open(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<index::Index>(std::move(*opened));
}

// The stored graph as the index loader sees it before the handle exists.
// With `stored_lists` (a clean close's marker is there: no write followed
// it), the hash index lists that close stored are offered. With `walked`,
// the walk of the records for the value indexes is the open's one walk of
// the node records (graph/node_walk.h), whose result goes there.
class StorageSource final : public index::RecordSource {
 public:
  StorageSource(const storage::Storage& s, bool stored_lists, std::optional<DbResult<WalkedNodes>>* walked)
      : s_(s), stored_lists_(stored_lists), walked_(walked) {}
  DbResult<std::vector<Node>> scan_current_nodes() override { return s_.scan_current_nodes(); }
  DbResult<std::vector<Edge>> scan_edges() override { return s_.scan_edges(); }
  DbResult<std::vector<ValueEntries>> indexed_values(std::span<const LabelProperty> wanted) override {
    if (!walked_) return graph::indexed_values(s_, wanted);
    std::vector<ValueEntries> values;
    *walked_ = walk_nodes(s_, wanted, &values);
    if (!**walked_) return std::unexpected((**walked_).error());
    return values;
  }
  DbResult<std::optional<std::string>> state_stamp() override {
    auto stamp = stored_state_stamp(s_);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    return std::optional<std::string>(std::move(*stamp));
  }
  DbResult<std::optional<ValueEntries>> stored_hash_entries(const LabelProperty& pair) override {
    if (!stored_lists_) return std::optional<ValueEntries>();
    if (!hash_lists_) {
      auto stamp = stored_state_stamp(s_);
      if (!stamp) return std::unexpected(std::move(stamp.error()));
      auto read = read_hash_lists(s_, *stamp);
      if (!read) return std::unexpected(std::move(read.error()));
      hash_lists_ = std::move(*read);
    }
    if (!*hash_lists_) return std::optional<ValueEntries>();
    auto it = (*hash_lists_)->entries.find({pair.label, pair.property});
    if (it == (*hash_lists_)->entries.end()) return std::optional<ValueEntries>();
    ValueEntries entries = std::move(it->second);
    (*hash_lists_)->entries.erase(it);
    return std::optional<ValueEntries>(std::move(entries));
  }

 private:
  const storage::Storage& s_;
  const bool stored_lists_;
  std::optional<DbResult<WalkedNodes>>* const walked_;
  std::optional<std::optional<StoredHashLists>> hash_lists_;  // read at the first call
};

// The Class nodes, in key order, from a walk of every record: a record that
// does not decode skips the rebuild as it would a full scan.
DbResult<std::vector<std::pair<Uuid, std::string>>> stored_classes(const storage::Storage& storage) {
  std::vector<std::vector<std::pair<Uuid, std::string>>> parts(storage::kScanRanges);
  auto walked = walk_current_nodes(storage, [&](size_t r, const Uuid& id, std::string_view label, NodeKind kind) {
    if (kind == NodeKind::Class) parts[r].emplace_back(id, std::string(label));
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::vector<std::pair<Uuid, std::string>> classes;
  for (auto& part : parts) classes.insert(classes.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return classes;
}

void rebuild_class_hierarchy(Graph& graph) {
  auto classes = stored_classes(*graph.state().storage);
  if (!classes) {
    ZLOG(Warn, "zudizid::graph", "Taxonomy rebuild skipped: {}", classes.error().display());
    return;
  }
  if (classes->empty()) return;
  taxonomy::TaxonomyIndex hierarchy;
  for (const auto& [id, label] : *classes) hierarchy.register_class(id, label);
  auto edges = graph.state().storage->scan_edges();
  if (!edges) {
    ZLOG(Warn, "zudizid::graph", "Taxonomy rebuild skipped: {}", edges.error().display());
    return;
  }
  for (const Edge& e : *edges) {
    if (e.edge_type == "subClassOf") (void)hierarchy.add_subclass(e.target, e.source);
  }
  if (graph.state().index_manager.get()) graph.state().index_manager->register_taxonomy(std::move(hierarchy));
}

// The maps of the mapped lists file the close wrote, with its numbering
// and type names taken as `names`' own; none (and the reason at INFO) when
// the file cannot be used or the names are in use already.
std::optional<storage::Adjacency> mapped_adjacency(const storage::Storage& storage, const std::filesystem::path& dir,
                                                   AdjacencyNames& names) {
  auto stamp = stored_state_stamp(storage);
  if (!stamp) {
    ZLOG(Info, "zudizid::graph", "Mapped lists not used (the stored clocks do not read: {}): the lists load from the store",
         stamp.error().display());
    return std::nullopt;
  }
  auto mapped = storage::map_named_lists(storage, dir, *stamp);
  if (!mapped) {
    ZLOG(Info, "zudizid::graph", "Mapped lists not used ({}): the lists load from the store", mapped.error());
    return std::nullopt;
  }
  bool fits = names.nodes.size() == 0 && names.types.names().empty();
  for (size_t i = 0; fits && i < mapped->types.size(); ++i) fits = names.types.id(mapped->types[i]) == i;
  if (!fits) {
    ZLOG(Info, "zudizid::graph", "Mapped lists not used (their type names do not fit): the lists load from the store");
    return std::nullopt;
  }
  if (!names.nodes.adopt_mapped(mapped->mapping, mapped->numbering, mapped->numbering_slots)) {
    ZLOG(Info, "zudizid::graph", "Mapped lists not used (their numbering does not fit): the lists load from the store");
    return std::nullopt;
  }
  ZLOG(Info, "zudizid::graph", "Mapped {} outgoing and {} incoming adjacency lists", mapped->lists.outgoing.size(),
       mapped->lists.incoming.size());
  return std::move(mapped->lists);
}

// The adjacency a clean close stored whole, else the stored "idx:" keys.
// `from_pieces` tells whether the pieces were read and held every end the
// close knew (a close may then leave them as they are).
DbResult<AdjacencyAtOpen> adjacency_at_clean_open(const storage::Storage& storage, AdjacencyNames* names,
                                                  bool& from_pieces) {
  auto whole = storage::read_adjacency_lists(storage);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole) return load_adjacency_at_open(storage, names);
  from_pieces = adopt_stored_ends(*names, **whole);
  ZLOG(Info, "zudizid::graph", "Loaded {} outgoing and {} incoming adjacency entries", (*whole)->lists.outgoing.size(),
       (*whole)->lists.incoming.size());
  return AdjacencyAtOpen{std::move((*whole)->lists), true};
}

std::uint64_t listed_entries(const storage::AdjacencyMap& map) {
  std::uint64_t n = 0;
  for (const auto& [node, list] : map) n += list.size();
  return n;
}

struct CheckedEdgeTally {
  EdgeTallyKey key = EdgeTallyKey::kAbsent;
  std::optional<schema::SideCounts> edges;  // when it reads back and agrees
};

// What "meta:edge_tally" (commit/edge_tally.h) holds: current when it reads
// back, its total is `known` (the edge count the open knows, if any) and is
// at most `at_most` (the entries of the stored lists, under the mark). With
// `wanted` (the open takes its counts from it), logs why it is not taken:
// the first count then reads the edges.
CheckedEdgeTally check_edge_tally(const std::optional<storage::TallyRead<storage::SideCounts>>& stored,
                                  std::optional<std::uint64_t> known, std::optional<std::uint64_t> at_most,
                                  bool wanted) {
  constexpr const char* kWhat = "the first count of the edges reads every edge record";
  if (!stored) {
    if (wanted) ZLOG(Warn, "zudizid::graph", "No stored edge tally: {}", kWhat);
    return {};
  }
  const auto& side = *stored;
  if (!side) {
    if (wanted) ZLOG(Warn, "zudizid::graph", "Stored edge tally ignored ({}): {}", side.error(), kWhat);
    return {EdgeTallyKey::kUnknown, std::nullopt};
  }
  if (known && *known != side->total) {
    if (wanted) {
      ZLOG(Warn, "zudizid::graph", "Stored edge tally ignored (it counts {} edges, the store holds {}): {}",
           side->total, *known, kWhat);
    }
    return {EdgeTallyKey::kUnknown, std::nullopt};
  }
  if (at_most && *at_most < side->total) {
    if (wanted) {
      ZLOG(Warn, "zudizid::graph", "Stored edge tally ignored (it counts {} edges, the stored lists name {}): {}",
           side->total, *at_most, kWhat);
    }
    return {EdgeTallyKey::kUnknown, std::nullopt};
  }
  // Unchecked against a count, it is taken only where the mark vouches for
  // the store as the batches left it.
  return {known || wanted ? EdgeTallyKey::kCurrent : EdgeTallyKey::kUnknown, std::move(*side)};
}

// Waits (briefly) until the last clone of a failed open's handle is gone
// from the applier thread; false if it is still alive.
bool released(const std::weak_ptr<const storage::Storage>& store) {
  for (int attempt = 0; attempt < 200 && !store.expired(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return store.expired();
}

// The open itself; `store` follows the engine it started so that a failure
// can wait for the engine to stop before its files are removed.
DbResult<Graph> open_directory(const std::filesystem::path& path, Profile profile,
                               const kelm::config::Config& engine_config, commit::StagingHooks hooks,
                               std::weak_ptr<const storage::Storage>& store) {
  // A close-then-reopen may find the last clone of the dropped handle still
  // on its way out on the applier thread: open_storage waits briefly for it.
  auto opened = storage::open_storage(engine_config, static_cast<std::uint8_t>(profile));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<storage::Storage> storage = std::move(*opened);
  store = storage;

  // The edges are read on another thread while the indexes and the stored
  // lists load, for the rebuild of the lists when the log holds a commit
  // (then the replay's rebuild follows), else for the check that the stored
  // lists cover them. Nothing writes the store before the replay. An open
  // that fails before it takes the result cancels the read and waits for it.
  // While a clean close's marker stands no write followed the close (the
  // first write removes it in its own batch), so everything the close stored
  // (its marker, close.cc) is the store's as it is, whatever the log holds
  // since; and while the mark of current lists stands (lists_current.h) the
  // stored "idx:" keys are the lists of the stored edges. Then no edge is
  // read at all, and the replay moves what was loaded as live commits do.
  const bool commits_logged = wal::Wal::holds_commit(path / wal::kWalFileName);
  auto marker = storage::read_clean_close_marker(*storage);
  if (!marker) return std::unexpected(std::move(marker.error()));
  const bool closed_cleanly = marker->has_value();

  auto wal = wal::Wal::open(path / wal::kWalFileName);
  if (!wal) return std::unexpected(std::move(wal.error()));
  std::shared_ptr<wal::Wal> shared_wal = std::move(*wal);
  auto lists_mark = storage::read_lists_mark(*storage);
  if (!lists_mark) return std::unexpected(std::move(lists_mark.error()));
  auto edge_tally = storage::stored_edge_tally(*storage);
  if (!edge_tally) return std::unexpected(std::move(edge_tally.error()));
  // Warns only where the open reads the edges for want of it.
  const bool mark_agrees = lists_mark_agrees(*lists_mark, shared_wal->position(), *storage, !closed_cleanly);
  const bool lists_current = closed_cleanly || mark_agrees;

  std::atomic<bool> cancel_ahead{false};
  // Lists built from the edges number their ends here; the graph keeps it.
  auto names = std::make_shared<AdjacencyNames>();
  std::future<EdgesAhead> edges_ahead;
  if (!lists_current) {
    edges_ahead = std::async(std::launch::async, [&st = *storage, commits_logged, &cancel_ahead, n = names.get()] {
      return read_edges_ahead(st, commits_logged, n, cancel_ahead);
    });
  }
  struct CancelOnExit {
    std::atomic<bool>& flag;
    ~CancelOnExit() { flag = true; }
  } cancel_on_exit{cancel_ahead};

  // The listed indexes are loaded before the replay below, whose commits
  // reach them through the apply step as a live commit's do.
  auto indexes = std::make_shared<index::IndexManager>(path / "indexes");
  indexes->set_fulltext_opener(open_fulltext_index);
  indexes->set_trace(index::stored_index_trace(storage));
  ZLOG(Info, "zudizid::graph", "Loading and rebuilding indices...");
  // After a clean close the indexes load from the lists that close stored
  // (the replay brings them up to date), otherwise from the records. Without
  // the label lists a clean close stored, the node records are walked once
  // for the value indexes, the label map and the schema's node counts
  // (graph/node_walk.h). The indexes and that walk touch neither the
  // adjacency nor the label lists: with nothing logged since a clean close,
  // or with the walk to make beside stored lists that need no read of the
  // edges, they load on a thread of their own beside those; otherwise (the
  // edges are read ahead already) before them. Either way they are loaded
  // before the replay. An open that fails before it takes the result waits
  // for the load.
  const bool quiet_clean_close = closed_cleanly && !commits_logged;
  const bool walk_node_records = !(closed_cleanly && storage::keys::marker_has_labels(**marker));
  std::optional<DbResult<WalkedNodes>> walked_nodes;
  auto load_indexes = [&st = *storage, &indexes, closed_cleanly, walk_node_records, &walked_nodes]() -> DbResult<void> {
    StorageSource source(st, closed_cleanly, walk_node_records ? &walked_nodes : nullptr);
    if (auto r = indexes->load_metadata(source); !r) return r;
    if (walk_node_records && !walked_nodes) walked_nodes = walk_nodes(st);
    return {};
  };
  std::future<DbResult<void>> indexes_loaded;
  if (quiet_clean_close || (walk_node_records && lists_current)) {
    try {
      indexes_loaded = std::async(std::launch::async, load_indexes);
    } catch (const std::system_error&) {
    }
  }
  if (!indexes_loaded.valid()) {
    if (auto r = load_indexes(); !r) return std::unexpected(std::move(r.error()));
  }

  auto records = shared_wal->read_all();
  if (!records) return std::unexpected(std::move(records.error()));
  WalAnalysis analysis = analyse_wal(*records);
  if (!analysis.uncommitted.empty()) {
    ZLOG(Warn, "zudizid::graph", "Found {} uncommitted transactions, will be rolled back",
         analysis.uncommitted.size());
  }

  // Without current lists, a committed log has the lists rebuilt from the
  // edges after the replay: the lists read ahead from the edges, when that
  // read succeeded, are the graph's from the start, so the replay reads and
  // writes through what the rebuild gives, and the stored keys are not read
  // at all. Otherwise lists stored whole by a clean close are the maps as it
  // left them (if they do not read back, the "idx:" keys are read), and
  // after anything else the "idx:" keys (which, under the mark, need no
  // check against the edges and no rebuild).
  EdgesAhead edges;
  std::optional<DbResult<AdjacencyAtOpen>> adjacency;
  bool lists_from_edges = false;
  if (commits_logged && !analysis.committed.empty() && edges_ahead.valid()) {
    edges = edges_ahead.get();
    if (edges.lists && *edges.lists) {
      adjacency = AdjacencyAtOpen{std::move(**edges.lists), false};
      edges.lists.reset();
      lists_from_edges = true;
    }
  }
  const bool whole_lists = closed_cleanly && storage::keys::marker_has_adjacency(**marker);
  // The label lists a clean close stored are read beside the adjacency.
  std::future<DbResult<std::optional<LabelMap::Lists>>> label_lists;
  if (closed_cleanly && storage::keys::marker_has_labels(**marker)) {
    label_lists = std::async(std::launch::async, [&st = *storage] { return storage::read_label_lists(st); });
  }
  bool from_pieces = false;
  bool mapped_lists = false;
  // After a clean close the mapped lists file it wrote, when it is there
  // whole; its pieces in the store stand beside it as that close left them.
  if (!adjacency && closed_cleanly) {
    if (auto mapped = mapped_adjacency(*storage, path, *names)) {
      adjacency = AdjacencyAtOpen{std::move(*mapped), true};
      mapped_lists = true;
      from_pieces = whole_lists;
    }
  }
  if (!adjacency) {
    adjacency = whole_lists ? adjacency_at_clean_open(*storage, names.get(), from_pieces)
                            : load_adjacency_at_open(*storage, names.get());
  }
  if (!*adjacency) return std::unexpected(std::move(adjacency->error()));
  if (edges_ahead.valid()) edges = edges_ahead.get();
  // A committed log rebuilds the lists from the edges anyway.
  bool stale_lists = false;
  if (analysis.committed.empty() && (*adjacency)->stored && !lists_current) {
    const IdPrint* edge_keys = edges.keys && *edges.keys ? &**edges.keys : nullptr;
    auto covered = stored_lists_cover_edges(*storage, (*adjacency)->lists, edge_keys);
    if (!covered) return std::unexpected(std::move(covered.error()));
    stale_lists = !*covered;
  }

  // Under the mark, after a crash, the stored lists name each stored edge
  // once on each side (and, in the lists a deleted node leaves behind, some
  // edges no longer stored): the stored edge tally may count no more.
  std::optional<std::uint64_t> listed_edges;
  if (mark_agrees && !closed_cleanly && !lists_from_edges) {
    listed_edges = std::min(listed_entries((*adjacency)->lists.outgoing), listed_entries((*adjacency)->lists.incoming));
  }

  auto stored_ts = storage->read_counter(storage::Storage::Counter::NextTimestamp);
  if (!stored_ts) return std::unexpected(std::move(stored_ts.error()));
  std::optional<std::uint64_t> seen;
  if (!*stored_ts) {
    auto largest = largest_stored_timestamp(*storage);
    if (!largest) return std::unexpected(std::move(largest.error()));
    seen = *largest;
  }
  auto stored_tx = storage->read_counter(storage::Storage::Counter::NextTxId);
  if (!stored_tx) return std::unexpected(std::move(stored_tx.error()));
  std::uint64_t next_ts = restore_next_timestamp(*stored_ts, seen, analysis);
  std::uint64_t next_tx = restore_next_tx_id(*stored_tx, analysis);
  ZLOG(Info, "zudizid::graph", "Logical clocks restored: next_timestamp={}, next_tx_id={}", next_ts, next_tx);
  auto stored_nodes = storage->read_counter(storage::Storage::Counter::NodeCount);
  if (!stored_nodes) return std::unexpected(std::move(stored_nodes.error()));
  auto stored_edges = storage->read_counter(storage::Storage::Counter::EdgeCount);
  if (!stored_edges) return std::unexpected(std::move(stored_edges.error()));

  if (indexes_loaded.valid()) {
    if (auto r = indexes_loaded.get(); !r) return std::unexpected(std::move(r.error()));
  }

  GraphParts parts;
  parts.walked_nodes = std::move(walked_nodes);
  if (label_lists.valid()) {
    auto labels = label_lists.get();
    if (!labels) return std::unexpected(std::move(labels.error()));
    parts.labels = std::move(*labels);
  }
  parts.storage = storage;
  parts.wal = shared_wal;
  parts.index_manager = indexes;
  parts.adjacency = std::move((*adjacency)->lists);
  parts.adjacency_stored = (*adjacency)->stored;
  parts.names = names;
  parts.staging_hooks = std::move(hooks);
  parts.next_tx_id = next_tx;
  parts.next_timestamp = next_ts;
  Graph graph = Graph::build(std::move(parts));
  // The first write, the replay's included, removes stored counts.
  graph.state().record_counts.stored = *stored_nodes || *stored_edges || closed_cleanly;
  graph.state().record_counts.adjacency_pieces_current = from_pieces;
  graph.state().record_counts.mapped_lists_current = mapped_lists;
  graph.state().lists_mark_stored = lists_mark->has_value();
  // The stored edge tally is taken for the counts only after a crash under
  // the mark (no read of the edges); it is known current whenever it agrees
  // with an edge count the open knows.
  const bool wants_tally = mark_agrees && !closed_cleanly && !edges.records;
  std::optional<schema::SideCounts> stored_edge_side;
  {
    std::optional<std::uint64_t> known = edges.records;
    if (!known && *stored_edges) known = **stored_edges;
    auto checked = check_edge_tally(*edge_tally, known, listed_edges, wants_tally);
    graph.state().edge_tally = checked.key;
    if (wants_tally) stored_edge_side = std::move(checked.edges);
  }

  // The counts as the store holds them before the replay, which then moves
  // them as a live commit does (each write's delta comes from what the
  // store held): the ones a checkpoint or a clean close stored (no write
  // has reached the store after them, as it would have removed them), else
  // those of the open's own reads of every record: the label map's walk of
  // the node records and the read ahead of the edge tree. Either way the
  // first node_count or edge_count counts nothing. Without them the first
  // read counts the keys.
  {
    RecordCounts& counts = graph.state().record_counts;
    if (*stored_nodes && *stored_edges) {
      counts.nodes = **stored_nodes;
      counts.edges = **stored_edges;
      counts.exact = true;
    } else if (counts.walked_nodes && edges.records) {
      counts.nodes = *counts.walked_nodes;
      counts.edges = *edges.records;
      counts.exact = true;
    } else if (counts.walked_nodes && stored_edge_side) {
      counts.nodes = *counts.walked_nodes;
      counts.edges = stored_edge_side->total;
      counts.exact = true;
    }
    counts.walked_nodes.reset();
  }
  // The schema summary likewise, so that its first read counts nothing:
  // after a clean close, the copy the close stored; otherwise the open's own
  // walks (the label map's of the node records, and the read ahead of the
  // edges or, under the mark of current lists, the stored edge tally). The
  // replay then moves it as a live commit does.
  if (closed_cleanly) {
    auto stamp = stored_state_stamp(*storage);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    const LabelMap& labels = graph.state().labels;
    const SchemaFacts facts{*stored_nodes, *stored_edges, labels.loaded() ? &labels : nullptr};
    if (auto r = load_stored_schema_tally(*storage, *stamp, facts, *graph.state().schema_cache); !r) {
      return std::unexpected(std::move(r.error()));
    }
  } else if (edges.tally) {
    graph.state().schema_cache->install_walked_edges(std::move(*edges.tally));
  } else if (stored_edge_side) {
    graph.state().schema_cache->install_walked_edges(std::move(*stored_edge_side));
  }

  Replayed replay;
  if (analysis.total_records > 0) {
    auto r = replay_wal(graph, *records);
    if (!r) return std::unexpected(std::move(r.error()));
    replay = *r;
  }
  if ((!analysis.committed.empty() && !lists_current) || stale_lists) {
    // The lists read ahead are those of the stored edges unless the replay
    // changed an edge; a read that failed runs again, to report its error.
    if (lists_from_edges && !replay.edges_changed) {
      if (auto r = keep_rebuilt_adjacency(graph); !r) return std::unexpected(std::move(r.error()));
    } else {
      std::optional<storage::Adjacency> ahead;
      if (!replay.edges_changed && edges.lists && *edges.lists) ahead = std::move(**edges.lists);
      edges.lists.reset();
      if (auto r = rebuild_adjacency(graph, std::move(ahead)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  if (!analysis.committed.empty()) {
    if (auto r = mark_replayed(graph, analysis.max_timestamp); !r) return std::unexpected(std::move(r.error()));
  }
  // Lists found current stay so through the replay; lists just rebuilt or
  // checked, or loaded after a clean close without a mark, get one now.
  if (!mark_agrees && !graph.write_stop()) {
    std::lock_guard write(graph.state().storage_write_lock);
    if (auto r = store_lists_mark_locked(graph.state(), shared_wal->position()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  if (!graph.state().record_counts.exact && graph.state().labels.loaded() && graph.state().labels.total() == 0) {
    // A store without node records (a new one, mostly): the label map's
    // walk at build found none, and the edges are counted now (none, but
    // in a damaged store), so that the loads and commits that follow keep
    // the counts from here without a recount.
    std::uint64_t edges = 0;
    if (storage->has_edges_tree()) {
      auto counted = storage->count_edge_records();
      if (!counted) return std::unexpected(std::move(counted.error()));
      edges = *counted;
    }
    RecordCounts& counts = graph.state().record_counts;
    counts.nodes = 0;
    counts.edges = edges;
    counts.exact = true;
  }

  // The label map holds every node the class walk would see, those the
  // replay wrote included (it applies them as live commits do): without a
  // Class node among them there is no hierarchy to build, and no walk of
  // every record for one.
  const LabelMap& labels = graph.state().labels;
  if (!labels.loaded() || labels.class_nodes()) rebuild_class_hierarchy(graph);
  maybe_print_first_run_banner();
  // The stored pieces the open read once left the store's cache; what they
  // held is freed once no thread can read it, and the open's read and
  // decode buffers are freed by now. Both allocators (the store's, which
  // held the pieces' bytes, and malloc) keep such memory for reuse unless
  // asked to return it (the store's some 200 MB at 1M nodes / 5M edges,
  // malloc's tens of MB; a few ms to give back).
  storage::free_released_pages();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  return graph;
}

}  // namespace

DbResult<Graph> open_graph(const std::filesystem::path& path, Profile profile) {
  return open_graph(path, profile, directory_config(path, profile));
}

DbResult<Graph> open_graph(const std::filesystem::path& path, Profile profile, const kelm::config::Config& engine_config) {
  return open_graph(path, profile, engine_config, {});
}

DbResult<Graph> open_graph(const std::filesystem::path& path, Profile profile, const kelm::config::Config& engine_config,
                           commit::StagingHooks hooks) {
  OpenLeftovers leftovers(path);
  std::weak_ptr<const storage::Storage> store;
  auto opened = open_directory(path, profile, engine_config, std::move(hooks), store);
  if (opened) return opened;
  // A directory another handle holds is not this open's to clean.
  if (!storage::held_by_another_handle(opened.error()) && released(store)) leftovers.remove();
  return opened;
}

DbResult<Graph> open_in_memory(Profile profile) {
  auto opened = storage::open_storage(temporary_config(profile), static_cast<std::uint8_t>(profile));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<storage::Storage> storage = std::move(*opened);

  auto owner = std::make_shared<TemporaryWalFile>(wal::in_memory_wal_path());
  auto wal = wal::Wal::open(owner->path());
  if (!wal) return std::unexpected(std::move(wal.error()));
  // The log goes with the last handle: closed first, then its file removed.
  std::shared_ptr<wal::Wal> shared_wal(wal->release(), [owner](wal::Wal* w) mutable {
    delete w;
    owner.reset();
  });

  auto clock = [&](storage::Storage::Counter counter) -> std::uint64_t {
    auto v = storage->read_counter(counter);
    return v && *v && **v != 0 ? **v : 1;
  };
  GraphParts parts;
  parts.storage = storage;
  parts.wal = shared_wal;
  parts.index_manager = std::make_shared<index::IndexManager>(std::nullopt);
  parts.index_manager->set_fulltext_opener(open_fulltext_index);
  parts.next_timestamp = clock(storage::Storage::Counter::NextTimestamp);
  parts.next_tx_id = clock(storage::Storage::Counter::NextTxId);
  return Graph::build(std::move(parts));
}

}  // namespace zudizid::graph
