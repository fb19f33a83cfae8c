/*
 * Builds searchers from the index's current meta and publishes the newest one. A build loads the
 * meta, reuses or opens a reader per segment, tracks a new generation, creates the searcher and
 * warms it; an error at any of these steps leaves the published searcher alone. The lock covers
 * only reading or swapping the current pointer, so slow builds do not hold up callers asking for a
 * searcher.
 */
#include "fulltext/core/index_reader.h"

#include "common/log.h"

namespace fendral::core {

Result<std::unique_ptr<IndexReader>> IndexReader::open(const index::FendralIndex& index,
                                                       IndexReaderOptions options) {
  auto shared = std::make_shared<Shared>(index, options.doc_store_cache_num_blocks);
  shared->inventory = GenerationInventory::create();
  shared->warming =
      WarmingState::create(options.num_warming_threads, std::move(options.warmers), shared->inventory);
  // The first load happens before the reader exists, so a reader that was opened successfully
  // already has a searcher.
  if (auto ok = shared->reload(); !ok) return fail(ok.error());
  std::unique_ptr<IndexReader> reader(new IndexReader(shared));
  if (!options.reload_on_meta_change) return reader;
  // The callback owns a reference to the shared state, so that state stays valid while the
  // callback exists. It has no caller to hand an error to, hence the log entry.
  auto watch = index.directory().watch([shared] {
    if (auto ok = shared->reload(); !ok) {
      ZLOG(Error, "fendral::reader", "Error while loading searcher after commit was detected. {}",
           ok.error().debug());
    }
  });
  if (!watch) return fail(watch.error());
  reader->watch_ = std::move(*watch);
  return reader;
}

std::shared_ptr<const Searcher> IndexReader::searcher() const { return shared_->searcher(); }

Result<void> IndexReader::reload() { return shared_->reload(); }

std::shared_ptr<const Searcher> IndexReader::Shared::searcher() const {
  std::lock_guard lock(mu);
  // The returned copy keeps this searcher alive after a later reload replaces it.
  return current;
}

namespace {

bool is_missing_file(const FendralError& e) {
  const auto* open = std::get_if<OpenReadError>(&e.payload());
  return open && open->kind == OpenReadError::Kind::FileDoesNotExist;
}

}  // namespace

// A commit that lands while a searcher is built may garbage-collect files of
// the commit being opened: when a file is missing and meta.json has moved on
// (a new commit, or a merge that kept the opstamp but replaced segments), the
// newer meta is opened instead. A file missing from an unchanged meta is an
// error.
Result<std::shared_ptr<const Searcher>> IndexReader::Shared::create_searcher() {
  for (;;) {
    auto meta = index.load_metas();
    if (!meta) return fail(meta.error());
    auto searcher = create_searcher(*meta);
    if (searcher || !is_missing_file(searcher.error())) return searcher;
    auto now = index.load_metas();
    // When the second load fails or shows the same meta, the caller gets the original missing-file
    // error, not that of the second load.
    if (!now || index::meta_json_text(*now) == index::meta_json_text(*meta)) return searcher;
  }
}

Result<std::shared_ptr<const Searcher>> IndexReader::Shared::create_searcher(const index::IndexMeta& meta) {
  auto previous = searcher();
  std::vector<std::shared_ptr<const index::SegmentReader>> readers;
  SearcherGeneration generation;
  for (const auto& seg : meta.segments) {
    std::shared_ptr<const index::SegmentReader> reuse;
    if (previous) {
      for (const auto& r : previous->segment_readers()) {
        // If segments A and B had delete opstamps 5 and 8 and the new meta says 7 and 8, only B's
        // reader is reused and A is opened again.
        if (r->segment_id() == seg.id() && r->meta().delete_opstamp() == seg.delete_opstamp()) reuse = r;
      }
    }
    if (!reuse) {
      auto opened = index::SegmentReader::open(index, seg);
      if (!opened) return fail(opened.error());
      reuse = std::move(*opened);
    }
    // Searcher::create rebuilds this map from the readers and treats any difference as a contract
    // violation, so it is filled from the reader actually used.
    generation.segments[reuse->segment_id()] = reuse->meta().delete_opstamp();
    readers.push_back(std::move(reuse));
  }
  generation.generation_id = generation_counter.fetch_add(1);
  auto tracked = inventory->track(std::move(generation));
  auto searcher = Searcher::create(index.schema(), std::move(readers), meta.opstamp, std::move(tracked),
                                   doc_store_cache_num_blocks);
  if (!searcher) return fail(searcher.error());
  // Warming comes before reload publishes the searcher, so a warming failure discards the new one.
  if (auto ok = warming->warm_new_searcher(**searcher); !ok) return fail(ok.error());
  return searcher;
}

Result<void> IndexReader::Shared::reload() {
  auto searcher = create_searcher();
  if (!searcher) return fail(searcher.error());
  std::lock_guard lock(mu);
  // Overlapping reloads can finish out of order: with opstamp 12 current, a searcher built from 10
  // is dropped and reload still succeeds. Equal opstamps do replace, because a merge may change
  // the segments without raising the opstamp.
  if (!current || current->opstamp() <= (*searcher)->opstamp()) current = std::move(*searcher);
  return {};
}

}  // namespace fendral::core
