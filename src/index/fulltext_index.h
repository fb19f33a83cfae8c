// FullTextIndex: a secondary index of kind FullText, one engine index per
// (label, property) with the fields "node_id" (the id's 16 bytes, stored
// and in a fast column, which deletes by id scan) and "content" (default
// analyzer, positions). One document per
// indexed (node, string). A directory records its format version; one of an
// earlier version is emptied at open, and its owner refills it.
//
//   auto idx = FullTextIndex::open(dir);              // nullopt: in memory
//   idx->insert(PropertyValue::string("big cat"), id);  // searchable at once
//   idx->query({IndexQuery::FullText{"cat OR dog"}});   // ids, best first
//
// A node has at most one document. insert, remove and apply_changes do not
// commit the engine: they note each node's text now (or none) among the
// recent changes, which the next search reads from memory beside the
// committed segments (fulltext_recent.h), so a query sees them as soon as
// they return and no search needs the disk to see them. A background thread
// ("zudizid-ftflush") writes the recent changes to the engine as one commit
// (one delete of their nodes, then their texts, so writing them again
// changes nothing) once they pass kFlushChanges or have waited kFlushDelay;
// so do flush, insert_batch, clear and mark_in_step, each of which commits.
// A flush that fails keeps the changes in memory for the next one. A flush
// moves documents from memory to the files but never changes which ones a
// search finds, so it runs beside readers and writers without the graph's
// publish; only apply_changes (called under it) changes that.
//
// Only mark_in_step's commits are durable: the others leave their file
// syncs to the next mark. mark_in_step stores a stamp, so that an index
// whose last commit carries the stamp of the graph's current state is known
// to hold exactly that state and need not be refilled at open; an index
// without the graph's stamp is refilled at open whatever its files hold
// (and one whose files do not read back after a machine crash is started
// over, to be refilled), and the graph's log replays what the store lacks.
// Engine failures (and broken engine contracts) come back as DbError::Index
// with the operation's text, never as an abort.
//
// Threads: the recent changes and the searcher built over them sit under
// one mutex (taken briefly by writers and searches); every use of the
// engine's writer under another, taken first (flushes, fills, clears).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fulltext/fendral.h"
#include "index/fulltext_recent.h"
#include "index/index.h"

namespace zudizid::index {

class FullTextIndex final : public Index {
 public:
  static constexpr std::size_t kWriterBudget = 50'000'000;
  static constexpr std::size_t kMaxHits = 1000;
  // Recent changes (nodes) that wake the background flush (the environment
  // variable ZUDIZID_FULLTEXT_FLUSH, read at open, sets another number), and
  // how long a change waits for it at most.
  static constexpr std::size_t kFlushChanges = 4096;
  static constexpr std::chrono::milliseconds kFlushDelay{1000};

  ~FullTextIndex() override;
  FullTextIndex(const FullTextIndex&) = delete;
  FullTextIndex& operator=(const FullTextIndex&) = delete;

  static DbResult<std::unique_ptr<FullTextIndex>> open(const std::optional<std::filesystem::path>& dir);

  DbResult<void> insert(PropertyValue value, const Uuid& node_id) override;
  DbResult<void> insert_batch(std::vector<std::pair<PropertyValue, Uuid>> entries) override;
  DbResult<void> remove(const PropertyValue& value, const Uuid& node_id) override;
  DbResult<void> apply_changes(std::span<const IndexChange> changes) override;
  // At most kMaxHits ids in BM25 order, equal scores by ascending node id
  // (so the answer does not depend on how documents lie in segments); a node
  // indexed twice is listed twice.
  DbResult<std::vector<Uuid>> query(const IndexQuery& query) const override;
  // Like query, but at most `limit` ids, which may be more than kMaxHits:
  // only those hits' stored documents are read, and those tied with the last
  // of them. The first n ids of a longer answer are the answer for n.
  DbResult<std::vector<Uuid>> search(const std::string& text, std::size_t limit) const;

  // The stamp the last commit before open stored, if any.
  const std::optional<std::string>& opened_stamp() const { return opened_stamp_; }
  // True when the index holds no segment and no stamp, as a new directory
  // opens: clearing it would change nothing but cost a commit.
  bool holds_nothing() const;
  // True when the files found at open did not read back and the index was
  // started over empty (its owner refills it).
  bool started_over() const { return started_over_; }
  // Writes the recent changes and commits durably, storing `stamp`
  // (nullopt: none) with the commit.
  DbResult<void> mark_in_step(std::optional<std::string> stamp);
  // Writes the recent changes to the engine as one commit (not durable);
  // nothing to write, nothing done.
  DbResult<void> flush();
  // Nodes changed since the last flush.
  std::size_t recent_changes() const;
  DbResult<void> clear() override;
  std::uint64_t len() const override;

 private:
  FullTextIndex(fendral::index::FendralIndex index, std::unique_ptr<fendral::core::IndexReader> reader,
                std::unique_ptr<fendral::indexer::IndexWriter> writer)
      : index_(std::move(index)), reader_(std::move(reader)), writer_(std::move(writer)) {}

  DbResult<void> add(const std::string& text, const Uuid& node_id);
  // Queues one delete of every document of these nodes (none: nothing).
  DbResult<void> queue_delete(std::span<const Uuid> node_ids);
  // Commits the engine and reloads its reader; the next search builds its
  // searcher anew. flush_mu_ held.
  DbResult<void> commit(std::optional<std::string> stamp = std::nullopt, bool durable = false);
  // Hands the recent changes to the engine and commits them; `always`
  // commits with nothing to write too. flush_mu_ held.
  DbResult<void> flush_recent(std::optional<std::string> stamp, bool durable, bool always);
  // The committed segments read with the recent changes.
  DbResult<std::shared_ptr<const fendral::core::Searcher>> current_searcher() const;
  void start_flusher();
  void flusher_loop();

  fendral::index::FendralIndex index_;
  std::unique_ptr<fendral::core::IndexReader> reader_;
  std::unique_ptr<fendral::indexer::IndexWriter> writer_;
  fendral::schema::Field node_id_field_ = 0;
  fendral::schema::Field content_field_ = 1;
  std::optional<std::string> opened_stamp_;
  // The folder of an index on disk (nullopt: in memory), for its syncs.
  std::optional<fendral::MmapDirectory> disk_;
  bool started_over_ = false;

  // Every use of writer_ and every reload of reader_.
  std::mutex flush_mu_;
  mutable std::mutex mu_;
  // Changes not handed to the engine yet; those of a flush in progress
  // (written by the flush only, read by searches). A searcher reads
  // flushing_ then pending_, the later entry winning.
  RecentChanges pending_;
  RecentChanges flushing_;
  // The searcher over the committed segments and the recent changes; null
  // once either changed.
  mutable std::shared_ptr<const fendral::core::Searcher> view_;

  std::size_t flush_changes_ = kFlushChanges;
  std::mutex flusher_mu_;
  std::condition_variable flusher_cv_;
  bool flusher_stop_ = false;
  bool flush_wanted_ = false;
  // Not joinable when the thread could not start: writers flush then.
  std::thread flusher_;
};

}  // namespace zudizid::index
