#include "graph/close.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "commit/committer.h"
#include "common/log.h"
#include "storage/adjacency_lists.h"
#include "graph/checkpoint.h"
#include "graph/hash_lists.h"
#include "storage/label_lists.h"
#include "graph/state_stamp.h"
#include "graph/stored_ends.h"
#include "graph/stored_schema.h"
#include "index/index_manager.h"
#include "storage/clean_close.h"
#include "storage/mapped_lists.h"
#include "storage/write_set.h"

namespace zudizid::graph {

namespace {

// Whether everything below the marker is stored as this close would store
// it: the marker stands (no record written since the close that put it
// there), it says what this close would say, and the lists and counts that
// can change without a record write are the ones stored: the hash indexes
// (created or dropped) and the clocks every stamp carries.
DbResult<bool> stored_as_is(Graph& graph, const std::optional<uint64_t>& marker, bool labels, bool pieces_current,
                            const std::string& stamp) {
  if (!marker || *marker != storage::keys::clean_close_marker(labels, true) || !pieces_current) return false;
  const storage::Storage& store = *graph.state().storage;
  if (index::IndexManager* indexes = graph.state().index_manager.get(); indexes && indexes->index_dir()) {
    auto hash = hash_lists_stored_as_is(store, *indexes, stamp);
    if (!hash || !*hash) return hash;
  }
  return schema_tally_stored_as_is(store, *graph.state().schema_cache, stamp);
}

// The marker says that the store's adjacency, label and hash index lists
// and the schema summary's counts are exactly the graph's and that no write
// followed: the next open loads the lists as
// they are, without reading the edges or walking the records (open.cc). Written under the commit turn, only
// while every list is stored as it is and writes are not stopped; the first
// write after it removes it in its own batch (state/record_counts.h), and a
// commit logged after it makes the next open ignore it. A close that finds
// all of it stored as it would store it writes nothing.
DbResult<void> mark_clean_close(Graph& graph) {
  std::lock_guard lock(graph.committer().commit_lock());
  if (graph.write_stop()) return {};
  // The label map and the whole adjacency go with the marker, so that the
  // next open loads them in a few large reads instead of walking the
  // records and reading one key per node.
  auto lists = graph.state().labels.lists();
  std::shared_lock out(graph.state().outgoing_adjacency.mu);
  std::shared_lock in(graph.state().incoming_adjacency.mu);
  if (!graph.state().outgoing_adjacency.stored_as_is() || !graph.state().incoming_adjacency.stored_as_is()) return {};
  // Pieces this handle read or wrote, with the marker still there (no write
  // since), are the maps as they are: left as they are.
  auto found = storage::read_clean_close_marker(*graph.state().storage);
  if (!found) return std::unexpected(std::move(found.error()));
  const bool pieces_current = graph.state().record_counts.adjacency_pieces_current && *found &&
                              storage::keys::marker_has_adjacency(**found);
  // The hash indexes' lists and the schema summary's counts, stamped with
  // the clocks this close leaves: no write runs now (the commit turn is
  // held), so they are those of exactly the records stored.
  auto stamp = stored_state_stamp(*graph.state().storage);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto as_is = stored_as_is(graph, *found, lists.has_value(), pieces_current, *stamp);
  if (!as_is) return std::unexpected(std::move(as_is.error()));
  // The mapped lists file goes with the marker as well; one this handle
  // mapped or wrote, under a marker still standing, holds the maps as they
  // are.
  const bool on_disk = graph.state().index_manager && graph.state().index_manager->index_dir();
  const bool mapped_current = !on_disk || (graph.state().record_counts.mapped_lists_current && *found);
  if (*as_is && mapped_current) {
    ZLOG(Debug, "zudizid::graph", "  ✓ Stored lists left as they are: nothing changed since the last close");
    return {};
  }
  storage::WriteSet w = graph.state().storage->write_set();
  if (lists) {
    if (auto r = storage::stage_label_lists(*graph.state().storage, *lists, w); !r) return r;
  } else if (auto r = storage::remove_label_lists_manifest(w); !r) {
    return r;
  }
  if (!pieces_current) {
    if (auto r = storage::stage_adjacency_lists(*graph.state().storage, graph.state().outgoing_adjacency.map,
                                                graph.state().incoming_adjacency.map,
                                                stored_ends_tables(*graph.state().adjacency_names), w);
        !r) {
      return r;
    }
  }
  // Written and synced before the batch that names it; a file that cannot
  // be written leaves the next open to the pieces above, with the record
  // removed so that no earlier file is taken for these maps.
  std::optional<storage::MappedListsName> mapped;
  const std::filesystem::path dir = graph.committer().wal().path().parent_path();
  if (on_disk && mapped_current) {
    // The file holds the maps as they are; its record takes this close's
    // stamp (reads move the clocks too).
    auto stored = storage::stored_mapped_lists_name(*graph.state().storage);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::optional<storage::MappedListsName>& named = *stored;
    if (named) {
      named->stamp = *stamp;
      if (auto r = storage::stage_mapped_lists_name(w, *named); !r) return r;
    } else if (auto r = storage::remove_mapped_lists_name(w); !r) {
      return r;
    }
  } else if (on_disk) {
    auto written = storage::write_mapped_lists(dir, graph.state().outgoing_adjacency.map,
                                               graph.state().incoming_adjacency.map,
                                               stored_ends_tables(*graph.state().adjacency_names), *stamp);
    if (written) {
      mapped = std::move(*written);
      if (auto r = storage::stage_mapped_lists_name(w, *mapped); !r) return r;
    } else {
      ZLOG(Warn, "zudizid::graph", "Mapped lists not written (the next open reads the stored lists): {}",
           written.error().display());
      if (auto r = storage::remove_mapped_lists_name(w); !r) return r;
    }
  }
  if (index::IndexManager* indexes = graph.state().index_manager.get(); indexes && indexes->index_dir()) {
    if (auto r = stage_hash_lists(*graph.state().storage, *indexes, *stamp, w); !r) return r;
  }
  if (auto r = stage_schema_tally(*graph.state().schema_cache, *stamp, w); !r) return r;
  if (auto r = storage::stage_clean_close_marker(w, lists.has_value(), true); !r) return r;
  if (auto r = w.apply(); !r) return r;
  graph.state().record_counts.stored = true;
  graph.state().record_counts.adjacency_pieces_current = true;
  if (auto r = graph.state().storage->flush(); !r) return r;
  if (on_disk && !mapped_current) {
    graph.state().record_counts.mapped_lists_current = mapped.has_value();
    // Files no record names any more (earlier closes', a temporary a crash
    // left) are not read again.
    storage::remove_other_mapped_lists(dir, mapped ? std::string_view(mapped->file) : std::string_view());
  }
  return {};
}

// What a failed close left undone, in the order of the close's steps.
enum class Undone {
  StoreFlush,       // the store may lack applied commits; the log holds them
  Checkpoint,       // the store is durable; the log's records were not dropped
  CleanCloseLists,  // the store is durable and the log checkpointed
};

// The error of a failed close: what was not done, where the acknowledged
// commits are, and what to do, then the cause's own text unchanged (users
// and tests find the engine's failure after the last of these facts).
DbError close_failure(Undone undone, std::string_view detail, const DbError& cause) {
  const char* when = storage_full(cause) ? "once space is freed" : "once the cause is mended";
  switch (undone) {
    case Undone::StoreFlush:
      return DbError::message(fmt::format(
          "close: the store was not flushed{}; the write-ahead log holds every acknowledged commit the store may "
          "lack: open the graph again {}, and the open applies every logged commit: {}",
          detail, when, cause.display()));
    case Undone::Checkpoint:
      return DbError::message(fmt::format(
          "close: the write-ahead log was not checkpointed; the store was flushed and holds every acknowledged "
          "commit: open the graph again {}: {}",
          when, cause.display()));
    case Undone::CleanCloseLists:
      break;
  }
  return DbError::message(fmt::format(
      "close: the clean-close lists were not stored (the next open reads the records instead); the store was "
      "flushed and holds every acknowledged commit: open the graph again {}: {}",
      when, cause.display()));
}

}  // namespace

DbResult<void> close_graph(Graph& graph) {
  ZLOG(Info, "zudizid::graph", "🔒 Closing ZudizID database...");
  if (auto r = graph.flush_adjacency(); !r)
    return std::unexpected(close_failure(Undone::StoreFlush, " (the adjacency lists were not stored)", r.error()));
  ZLOG(Debug, "zudizid::graph", "  ✓ Adjacency indices flushed");

  // Every append syncs its own records; this only waits for one in progress.
  graph.committer().wal().flush();
  ZLOG(Debug, "zudizid::graph", "  ✓ WAL flushed");
  // The clocks go to the store now rather than when the applier ends, so
  // that the stamp read below is what the next open finds.
  if (auto r = graph.committer().persist_clocks(); !r)
    return std::unexpected(close_failure(Undone::StoreFlush, " (the clocks were not stored)", r.error()));

  if (auto r = graph.state().storage->flush_default_tree(); !r)
    return std::unexpected(close_failure(Undone::StoreFlush, "", r.error()));
  ZLOG(Debug, "zudizid::graph", "  ✓ Storage flushed");
  // Everything logged is now in the durable store.
  bool store_flushed = false;
  if (auto r = checkpoint_wal(graph, &store_flushed); !r)
    return std::unexpected(close_failure(store_flushed ? Undone::Checkpoint : Undone::StoreFlush, "", r.error()));
  ZLOG(Debug, "zudizid::graph", "  ✓ WAL checkpointed");

  // Every write is stored now: full-text indexes on disk record that they
  // match this state, so the next open keeps them instead of refilling.
  // Failing that only costs the next open a refill.
  // Not after writes stopped: a logged commit may be missing from them, and
  // only a refill at the next open (or its replay) puts it there.
  index::IndexManager* indexes = graph.state().index_manager.get();
  if (indexes && indexes->index_dir() && !graph.write_stop()) {
    auto stamp = stored_state_stamp(*graph.state().storage);
    auto marked = stamp ? indexes->mark_fulltext_in_step(*stamp) : DbResult<void>(std::unexpected(stamp.error()));
    if (!marked) ZLOG(Warn, "zudizid::graph", "Full-text indexes will be refilled at the next open: {}", marked.error().display());
  }
  // Last: a close that fails before this leaves no marker, and the next
  // open checks the stored lists against the edges.
  if (auto r = mark_clean_close(graph); !r)
    return std::unexpected(close_failure(Undone::CleanCloseLists, "", r.error()));
  // The store's own log: the next open starts from the page table as the
  // close leaves it instead of replaying what was logged since the last
  // snapshot. Without it the next open replays that, as after a crash.
  if (auto r = graph.state().storage->snapshot_for_close(); !r)
    ZLOG(Warn, "zudizid::graph", "Storage snapshot not written at close: {}", r.error().display());
  ZLOG(Info, "zudizid::graph", "✅ Database closed successfully");
  return {};
}

}  // namespace zudizid::graph
