#include "commit/committer.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "common/cancel.h"
#include "common/log.h"
#include "common/thread_start.h"
#include "storage/storage.h"

namespace zudizid::commit {

namespace {

constexpr const char* kApplierTarget = "zudizid::graph::applier";


// What a single write does to node existence, for the applicability checks
// of the commits queued after it.
PendingNodes node_writes(const WriteOp& op) {
  PendingNodes out;
  if (const auto* put = std::get_if<WriteOp::PutNode>(&op.op)) out[put->node.id] = true;
  if (const auto* puts = std::get_if<WriteOp::PutNodes>(&op.op)) {
    for (const Node& node : puts->nodes) out[node.id] = true;
  }
  if (const auto* del = std::get_if<WriteOp::DeleteNode>(&op.op)) out[del->node_id] = false;
  return out;
}

// What a failure of a batch is called in its messages: an allocation
// failure as running out of memory, not by the name of its type.
std::string cause_text(const std::exception& cause) {
  if (dynamic_cast<const std::bad_alloc*>(&cause) != nullptr) return "out of memory";
  return cause.what();
}

// The failure each write of a batch that threw and had no answer yet gets
// (an answered reply ignores it): the writes stopped, when they did, else
// the cause, an allocation failure named as one.
void answer_unanswered(Committer& c, std::vector<ApplierMessage>& batch, const std::exception& cause) {
  DbError failure = DbError::message("commit batch failed: " + cause_text(cause));
  if (auto stop = c.write_stop()) {
    failure = *stop;
  } else if (dynamic_cast<const std::bad_alloc*>(&cause) != nullptr) {
    failure = DbError(common::IoError(common::IoErrorKind::OutOfMemory, "out of memory applying a commit batch"));
  }
  for (ApplierMessage& m : batch) m.reply.send(std::unexpected(failure));
}

}  // namespace

Committer::Committer(Options options)
    : state_(std::move(options.state)),
      clocks_(options.next_tx_id, options.next_timestamp),
      lock_manager_(options.lock_options),
      wal_(std::move(options.wal)),
      after_batch_(std::move(options.after_batch)),
      staging_hooks_(std::move(options.staging_hooks)),
      queue_(std::make_shared<ApplierQueue>()),
      runs_(*state_, clocks_, staging_hooks_, wal_.get(), stop_),
      stages_(runs_.stages(state_->storage_write_lock, &state_->visibility, &staging_thread_)) {
  queue_->add_sender();
}

Committer::~Committer() {
  queue_->drop_sender();
  queue_->join_thread();
}

std::shared_ptr<Committer> Committer::open(Options options) {
  const bool start = options.start_applier;
  auto committer = std::make_shared<Committer>(std::move(options));
  if (!start) {
    committer->queue_->close_receiver();
    return committer;
  }
  try {
    committer->queue_->set_thread(
        common::start_thread("zudizid-applier", [queue = committer->queue_] { run_applier(queue); }));
  } catch (const std::system_error& e) {
    ZLOG(Error, kApplierTarget, "could not start the write applier thread: {}; writers apply their own writes", e.what());
    committer->queue_->close_receiver();
  }
  return committer;
}

// ---------------------------------------------------------------- writes

void Committer::apply_alone(ApplierMessage message) {
  // The turn ends however the batch ends: a turn left taken would make
  // every later writer, and the close, wait for it forever.
  struct EndTurn {
    ApplierQueue& queue;
    ~EndTurn() { queue.end_turn(); }
  } end_turn{*queue_};
  std::vector<ApplierMessage> own;
  own.push_back(std::move(message));
  apply_batch(own);
}

DbResult<void> Committer::submit_commit(CommitRequest request) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  common::ViewPause unviewed;
  if (auto stop = write_stop()) return std::unexpected(*stop);
  auto [tx, rx] = Reply::make();
  if (queue_->try_take_turn()) {
    // Nothing queued and nobody applying: this thread applies its own commit
    // as the applier would, a batch of one, and saves both hand-offs.
    apply_alone({std::move(request), shared_from_this(), std::move(tx)});
  } else {
    read_ahead(request.writes);
    if (auto back = queue_->send({std::move(request), shared_from_this(), std::move(tx)})) {
      // The applier has ended: run the commit through a group of its
      // own, under the commit lock, as the applier would.
      CommitRequest own = std::get<CommitRequest>(std::move(back->payload));
      back.reset();
      return commit_in_order(stages_, std::move(own));
    }
  }
  auto result = rx.wait();
  if (!result) return std::unexpected(DbError::concurrency("write applier dropped the commit"));
  return std::move(*result);
}

DbResult<void> Committer::submit_write(WriteOp op) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  common::ViewPause unviewed;
  if (auto stop = write_stop()) return std::unexpected(*stop);
  if (!queue_->try_take_turn()) return send_write(std::move(op)).wait();
  // Nothing queued and nobody applying: as a lone committer does, this
  // thread applies its own write as the applier would, a batch of one, and
  // saves both hand-offs.
  auto [tx, rx] = Reply::make();
  apply_alone({std::move(op), shared_from_this(), std::move(tx)});
  PendingWrite answered;
  answered.reply_.emplace(std::move(rx));
  return answered.wait();
}

PendingWrite Committer::send_write(WriteOp op) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  common::ViewPause unviewed;
  PendingWrite pending;
  if (auto stop = write_stop()) {
    pending.ready_ = std::unexpected(*stop);
    return pending;
  }
  auto [tx, rx] = Reply::make();
  auto back = queue_->send({std::move(op), shared_from_this(), std::move(tx)});
  if (back) {
    // The applier has ended: apply it here, as the applier would (logged
    // the same way).
    std::vector<ApplierMessage> own;
    own.push_back(std::move(*back));
    back.reset();
    apply_batch(own);
  }
  pending.reply_.emplace(std::move(rx));
  return pending;
}

DbResult<void> PendingWrite::wait() {
  if (ready_) return std::move(*ready_);
  common::ViewPause unviewed;
  auto result = reply_->wait();
  if (!result) return std::unexpected(DbError::concurrency("write applier dropped the operation"));
  return std::move(*result);
}

void Committer::read_ahead(const CommitWrites& w) const {
  // The applier applies one commit after another; a committer that waits
  // for it reads its commit's leaves meanwhile, on its own thread, so that
  // the apply finds them in memory.
  std::vector<Uuid> nodes, edges;
  nodes.reserve(w.nodes.size() + 2 * w.edges.size());
  edges.reserve(w.edges.size());
  for (const Node& n : w.nodes) nodes.push_back(n.id);
  for (const Edge& e : w.edges) {
    nodes.push_back(e.source);
    nodes.push_back(e.target);
    edges.push_back(e.id);
  }
  // A new node is usually an endpoint of the commit's edges too.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  state_->storage->read_ahead(nodes, edges);
}

// ---------------------------------------------------------------- applier

void Committer::apply_batch(std::vector<ApplierMessage>& batch) {
  std::shared_ptr<Committer> self = batch.front().committer;
  Committer& c = *self;
  std::lock_guard lock(c.commit_lock());
  CommitGroup group(c.stages_,
                    {.append_failure_prefix = "group WAL fsync failed, commit aborted before apply: ",
                     .on_append = [](size_t commits, size_t records) {
                       if (commits >= 2) {
                         ZLOG(Debug, kApplierTarget, "Group commit: {} transactions, {} WAL records, 1 fsync", commits,
                              records);
                       }
                     }});
  bool flushing = false;
  try {
    gather_and_flush(c.runs_, c.stop_, group, batch, flushing);
  } catch (const std::exception& e) {
    // What the group had not answered fails with the cause. Before the
    // flush nothing of it was logged or applied; during it, what was logged
    // and what was applied are not known to agree, so writes stop.
    ZLOG(Error, kApplierTarget, "applier: a batch failed: {}", e.what());
    if (flushing) c.stop_writes(DbError::message("Writes stopped: a commit batch failed: " + cause_text(e) + kStopAdvice));
    answer_unanswered(c, batch, e);
  }
  if (auto persisted = c.persist_clocks(); !persisted) {
    ZLOG(Warn, kApplierTarget, "applier: failed to persist logical clocks after batch: {}", persisted.error().display());
  }
  if (c.after_batch_) c.after_batch_(c);
}

void Committer::gather_and_flush(RunApplier& runs, const WriteStop& stop, CommitGroup& group,
                                 std::vector<ApplierMessage>& batch, bool& flushing) {
  for (ApplierMessage& m : batch) {
    auto done = [&m](DbResult<void> result) { m.reply.send(std::move(result)); };
    if (auto stopped = stop.get()) {
      done(std::unexpected(*stopped));
    } else if (auto* commit = std::get_if<CommitRequest>(&m.payload)) {
      group.add_commit(*commit, std::move(done));
    } else {
      const WriteOp& op = std::get<WriteOp>(m.payload);
      auto step = [&runs, &op] { return runs.apply_write_op(op); };
      if (auto records = runs.log_records(op); !records.empty()) {
        // Alone in its group, the write is staged while its records sync.
        group.add_logged_step(std::move(records), std::move(step), std::move(done), node_writes(op),
                              [&runs, &op] { return runs.stage_write_ahead(op); });
      } else {
        group.add_step(std::move(step), std::move(done), node_writes(op));
      }
    }
  }
  flushing = true;
  group.flush();
}

void Committer::run_applier(const std::shared_ptr<ApplierQueue>& queue) {
  for (;;) {
    std::vector<ApplierMessage> batch = queue->receive_batch(kMaxBatch);
    if (batch.empty()) break;
    apply_batch(batch);
    queue->end_turn();
    // The batch (and the committer handles it carries) is dropped here,
    // outside every lock.
  }
  ZLOG(Debug, kApplierTarget, "Write applier task exited (all graph handles dropped)");
  queue->close_receiver();
}

DbResult<void> Committer::append_abort(uint64_t tx_id) {
  std::vector<wal::WalRecord> abort{wal::Abort{tx_id}};
  auto appended = wal_->append_unsynced(abort);
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

DbResult<void> Committer::store_clocks() {
  // Every writer of the stored clocks holds the commit lock: a commit batch
  // stages them from what it read, which a write in between would make
  // stale.
  std::lock_guard lock(commit_lock());
  return persist_clocks();
}

DbResult<void> Committer::apply_logged(std::span<const LoggedCommit> commits) {
  std::lock_guard lock(commit_lock());
  common::Publish publish(visibility_lock());
  publish.begin();
  return runs_.store_replayed(commits);
}

}  // namespace zudizid::commit
