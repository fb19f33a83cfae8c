/*
 * Runs the indexing pipeline: add_document stamps a document and sends it over a channel, worker
 * threads build segments from it, and each finished segment goes to the segment updater. Deletes
 * take a separate path, through the delete queue, and every worker reads them with its own cursor.
 * One Generation ties a channel to the workers serving it and to their errors. A commit retires
 * the whole generation, so that every document added before it sits in a registered segment, and
 * starts a new one before the updater commits.
 */
#include "fulltext/indexer/index_writer.h"

#include <fmt/format.h>
#include <future>

#include "common/log.h"
#include "common/thread_start.h"
#include "fulltext/indexer/apply_deletes.h"
#include "fulltext/query/term_query.h"

namespace fendral::indexer {
namespace {

constexpr const char* kTarget = "fendral::indexer::index_writer";
constexpr size_t kChannelCapacity = 10'000;
constexpr size_t kMargin = 1'000'000;

// Builds and hands over segments until the channel is closed and drained.
Result<void> index_documents(const index::FendralIndex& index, size_t budget, OperationChannel& channel,
                             SegmentUpdater& updater, DeleteCursor& cursor) {
  for (;;) {
    auto first = channel.recv();
    if (!first) return {};
    // Deletes older than the segment's first document cannot reach anything in it.
    cursor.skip_to(first->opstamp);
    auto writer = SegmentWriter::create(budget, index, index.new_segment_meta());
    if (!writer) return fail(writer.error());
    std::optional<AddOperation> op = std::move(first);
    // Flushing starts short of the budget: 15,000,000 bytes give a threshold of 14,000,000, while
    // 800,000, below the margin, give 400,000.
    size_t threshold = budget > kMargin ? budget - kMargin : budget / 2;
    while (op) {
      if (auto ok = (*writer)->add_document(*op); !ok) return ok;
      if ((*writer)->mem_usage() >= threshold) {
        ZLOG(Info, kTarget, "Buffer limit reached, flushing segment with maxdoc={}.", (*writer)->max_doc());
        break;
      }
      op = channel.recv();
    }
    // After a kill the segment could no longer be registered, so it is dropped unfinished.
    if (!updater.is_alive()) return {};
    auto meta = (*writer)->segment().with_max_doc((*writer)->max_doc());
    auto opstamps = SegmentWriter::finalize(std::move(*writer));
    if (!opstamps) return fail(opstamps.error());
    // Must precede building the SegmentEntry: the entry copies the cursor, which has to stand past
    // the deletes applied here and on the first one still due.
    auto alive = apply_deletes(index, meta, cursor, *opstamps);
    if (!alive) return fail(alive.error());
    // Waiting for the result means that a joined worker has its segments registered, which
    // prepare_commit relies on.
    auto added = updater.schedule_add_segment(SegmentEntry{meta, cursor, std::move(*alive)}).get();
    if (!added) return added;
    // A non-empty op was already added to this segment; it only shows that the memory threshold,
    // not the end of the channel, stopped the loop.
    if (!op) return {};  // the channel ended this segment
  }
}

}  // namespace

// One channel and the workers that serve it.
struct IndexWriter::Generation {
  OperationChannel channel{kChannelCapacity};
  std::atomic<bool> alive{true};
  std::mutex mu;
  std::vector<std::optional<FendralError>> errors;  // per worker, in spawn order

  // The first error a worker recorded, if any.
  std::optional<FendralError> first_error() {
    std::lock_guard lock(mu);
    for (auto& e : errors)
      if (e) return e;
    return std::nullopt;
  }
};

Result<std::unique_ptr<IndexWriter>> IndexWriter::create(const index::FendralIndex& index, size_t memory_budget) {
  unsigned parallelism = std::thread::hardware_concurrency();
  if (parallelism == 0) return fail(IoError(IoErrorKind::Other, "available parallelism is unknown"));
  return create_with_workers(index, memory_budget, default_worker_count(parallelism));
}

Result<std::unique_ptr<IndexWriter>> IndexWriter::create_with_workers(const index::FendralIndex& index,
                                                                      size_t memory_budget, size_t workers) {
  if (workers == 0) return fail(FendralError::invalid_argument("an index writer needs at least one worker"));
  size_t budget = memory_budget / workers;
  if (auto slots = SegmentWriter::hash_table_capacity(budget); !slots) return fail(slots.error());
  auto lock = index.directory().acquire_lock(index_writer_lock());
  if (!lock) {
    return fail(FendralError::lock_failure(
        lock.error(),
        "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
        "`IndexWriter` working on this `Directory`, in this process or in a different process."));
  }
  // Loaded under the writer lock, so no other IndexWriter can commit between this read and the
  // opstamp taken from it.
  auto meta = index.load_metas();
  if (!meta) return fail(meta.error());
  std::unique_ptr<IndexWriter> w(new IndexWriter(index, std::move(*lock)));
  w->worker_count_ = workers;
  w->budget_ = budget;
  w->opstamp_->store(meta->opstamp);
  w->committed_opstamp_ = meta->opstamp;
  try {
    w->updater_ = std::make_unique<SegmentUpdater>(index, *meta, w->delete_queue_.cursor(),
                                                   std::make_shared<LogMergePolicy>(), w->opstamp_);
  } catch (const std::system_error&) {
    return fail(FendralError::error_in_thread_from_current());
  }
  w->generation_ = std::make_shared<Generation>();
  if (auto ok = w->start_workers(); !ok) return fail(ok.error());
  return w;
}

// Drops uncommitted work. The kill comes first so that workers give up their segments, and the
// close wakes those waiting for documents. The updater is destroyed last because workers hold a
// plain pointer to it. The null checks cover a writer whose creation failed halfway.
IndexWriter::~IndexWriter() {
  if (updater_) updater_->kill();
  if (generation_) generation_->channel.close();
  for (auto& t : workers_) t.join();
  workers_.clear();
  updater_.reset();
}

Result<void> IndexWriter::start_workers() {
  for (size_t i = 0; i < worker_count_; ++i) {
    if (auto ok = spawn_worker(); !ok) return ok;
  }
  return {};
}

Result<void> IndexWriter::spawn_worker() {
  auto gen = generation_;
  size_t slot;
  {
    std::lock_guard lock(gen->mu);
    // The worker keeps an index, not a reference, since later spawns may reallocate the vector.
    slot = gen->errors.size();
    gen->errors.emplace_back();
  }
  DeleteCursor cursor = delete_queue_.cursor();
  std::string name = fmt::format("thrd-fendral-index{}", worker_id_);
  try {
    workers_.reserve(workers_.size() + 1);  // a started thread is never dropped unjoined
    workers_.push_back(zudizid::common::start_thread(name, [gen, slot, cursor, index = index_, budget = budget_,
                                                            updater = updater_.get()]() mutable {
      std::optional<FendralError> error;
      try {
        auto r = index_documents(index, budget, gen->channel, *updater, cursor);
        if (!r) error = r.error();
      } catch (...) {
        error = FendralError::error_in_thread_from_current();
      }
      if (error) {
        // Recorded before the channel closes, so a sender that finds it
        // closed reads the cause.
        {
          std::lock_guard lock(gen->mu);
          gen->errors[slot] = std::move(error);
        }
        gen->alive = false;
        // Senders blocked on a full channel must not wait for ever.
        gen->channel.close();
      }
    }));
  } catch (...) {
    // Workers started earlier stay in workers_ and are joined by the next restart or the
    // destructor.
    gen->alive = false;
    return fail(FendralError::error_in_thread_from_current());
  }
  ++worker_id_;
  return {};
}

Result<void> IndexWriter::join_workers() {
  // Closing does not discard queued documents: workers drain the channel, then finish their last
  // segment.
  generation_->channel.close();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::lock_guard lock(generation_->mu);
  for (auto& e : generation_->errors) {
    if (e) return fail(*e);
  }
  return {};
}

Result<uint64_t> IndexWriter::add_document(schema::CompactDoc doc) {
  // Checked before an opstamp is drawn, so a refused document uses none.
  if (auto ok = check_document(index_.schema(), doc); !ok) return fail(ok.error());
  uint64_t opstamp = opstamp_->fetch_add(1);
  if (generation_->alive && generation_->channel.send(AddOperation{opstamp, std::move(doc)})) return opstamp;
  // A failing worker records its error before marking the generation dead, so the cause can be
  // read here.
  if (auto cause = generation_->first_error()) return fail(*cause);
  return fail(FendralError::error_in_thread(
      "An index writer was killed. A worker thread encountered an error (io::Error most likely) or panicked."));
}

Result<uint64_t> IndexWriter::delete_term(const schema::Term& term) {
  query::TermQuery q(term, schema::RecordOption::Basic);
  auto weight = q.specialized_weight(query::ScoringMode::disabled(index_.schema()));
  if (!weight) return fail(weight.error());
  return delete_weight(std::shared_ptr<const query::Weight>(std::move(*weight)));
}

uint64_t IndexWriter::delete_weight(std::shared_ptr<const query::Weight> weight) {
  uint64_t opstamp = opstamp_->fetch_add(1);
  delete_queue_.push(DeleteOperation{opstamp, std::move(weight)});
  return opstamp;
}

Result<void> IndexWriter::restart_workers() {
  // The old workers' error is held back until the new ones run, so a failed generation does not
  // stop later work.
  auto joined = join_workers();
  // Whatever the outcome, the next generation starts with every worker.
  generation_ = std::make_shared<Generation>();
  if (auto ok = start_workers(); !ok) return ok;
  return joined;
}

uint64_t IndexWriter::delete_all_documents() {
  // Workers are joined before the removal; otherwise a segment still being built would be
  // registered afterwards and survive. This method cannot return an error, so the first one is
  // kept for prepare_commit.
  if (auto ok = restart_workers(); !ok && !deferred_error_) deferred_error_ = ok.error();
  updater_->remove_all_segments();
  return opstamp_->fetch_add(1);
}

Result<PreparedCommit> IndexWriter::prepare_commit() {
  ZLOG(Info, kTarget, "Preparing commit");
  auto restarted = restart_workers();
  // Taking the error out clears it, so it fails one commit and not the next.
  if (deferred_error_) return fail(*std::exchange(deferred_error_, std::nullopt));
  if (!restarted) return fail(restarted.error());
  // Drawn after the join, so it exceeds the opstamp of everything committed: adds at 5 and 6 give
  // commit 7.
  uint64_t opstamp = opstamp_->fetch_add(1);
  ZLOG(Info, kTarget, "Prepared commit {}", opstamp);
  return PreparedCommit(*this, opstamp);
}

Result<uint64_t> PreparedCommit::commit() {
  ZLOG(Info, "fendral::indexer::prepared_commit", "committing {}", opstamp_);
  SegmentUpdater& updater = *writer_->updater_;
  if (!updater.is_alive()) return fail(FendralError::system_error("Segment updater killed"));
  Result<void> r;
  try {
    r = updater.schedule_commit(opstamp_, payload_).get();
  } catch (const std::future_error&) {
    return fail(FendralError::system_error("A segment_updater future did not succeed. This should never happen."));
  }
  if (!r) return fail(r.error());
  // Moves only on success, so a failed commit leaves the last durable opstamp in place.
  writer_->committed_opstamp_ = opstamp_;
  return opstamp_;
}

Result<uint64_t> IndexWriter::commit() {
  auto prepared = prepare_commit();
  if (!prepared) return fail(prepared.error());
  return prepared->commit();
}

}  // namespace fendral::indexer
