// The write applier's bounded queue (256 messages) with its one receiver.
//
// Senders block while the queue is full. The queue closes for the receiver
// when the last Sender is gone (every graph handle dropped); it closes for
// senders when the receiver has ended, and a send then hands the message
// back so that the caller applies it itself.
//
// Messages are never destroyed under the queue's mutex: a message carries a
// handle of its Committer, and dropping the last handle drops the last
// sender, which takes that mutex.
//
// Turns: one batch at a time is applied, by the receiver or by a committer
// that finds the queue empty and nobody applying (try_take_turn). Such a
// committer applies its own commit on its own thread, which saves the two
// thread hand-offs of the queue; every message sent before it has been
// applied by then, so queue order is kept. The receiver waits while a
// committer has the turn, and a committer never takes it while messages
// wait, the queue is paused or the receiver has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "commit/commit_stages.h"
#include "commit/write_op.h"
#include "common/oneshot.h"
#include "common/thread_annotations.h"

namespace zudizid::commit {

class Committer;

inline constexpr size_t kQueueCapacity = 256;
inline constexpr size_t kMaxBatch = 16;

using Reply = common::OneShot<DbResult<void>>;

struct ApplierMessage {
  std::variant<CommitRequest, WriteOp> payload;
  // Keeps the committer, and so the queue's sending side, alive.
  std::shared_ptr<Committer> committer;
  Reply::Sender reply;
};

// A single write in flight: send several, then wait for each, to keep the
// applier busy (its replies come in the order the writes were sent).
class PendingWrite {
 public:
  DbResult<void> wait();

 private:
  friend class Committer;
  std::optional<DbResult<void>> ready_;
  std::optional<Reply::Receiver> reply_;
};

class ApplierQueue {
 public:
  // nullopt when queued; the message itself when the receiver has ended.
  std::optional<ApplierMessage> send(ApplierMessage message);
  // Waits for a message and the turn, then takes up to `max` without
  // waiting further. Empty once every sender is gone and the queue is
  // drained. The receiver holds the turn until end_turn().
  std::vector<ApplierMessage> receive_batch(size_t max);
  // Takes the turn when nothing waits and nobody applies; the caller then
  // applies its own batch and calls end_turn().
  bool try_take_turn();
  void end_turn();
  // Messages waiting now (tests).
  size_t queued() const;

  void add_sender();
  void drop_sender();
  // The receiver has ended (or never started); later sends fail over.
  void close_receiver();
  bool receiver_closed() const;
  // Waits until the receiver has ended; false on time-out.
  bool wait_receiver_closed(std::chrono::milliseconds timeout) const;
  // Holds the receiver back until resume() (tests build up a backlog).
  void pause();
  void resume();

  // The receiving thread, joined when the last sender goes (it then has no
  // work left and ends at once), or detached when that happens on the
  // thread itself.
  void set_thread(std::thread thread);
  void join_thread();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable not_empty_;
  mutable std::condition_variable not_full_;
  mutable std::condition_variable closed_;
  std::deque<ApplierMessage> queue_ GUARDED_BY(mu_);
  size_t senders_ GUARDED_BY(mu_) = 0;
  bool receiver_closed_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  bool turn_taken_ GUARDED_BY(mu_) = false;  // a batch is being applied
  std::mutex thread_mu_;  // never held with mu_
  std::thread thread_ GUARDED_BY(thread_mu_);
};

}  // namespace zudizid::commit
