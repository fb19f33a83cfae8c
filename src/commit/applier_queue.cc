/*
 * Hands messages from many senders to one receiver through a deque guarded by mu_, with separate
 * condition variables for room, for work and for the receiver's end. Waiters recheck their
 * condition under mu_, so notifications go out after it is released. Changes that can only prolong
 * a wait, such as pause, notify nobody.
 */
#include "commit/applier_queue.h"

namespace zudizid::commit {

std::optional<ApplierMessage> ApplierQueue::send(ApplierMessage message) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return receiver_closed_ || queue_.size() < kQueueCapacity; });
  if (receiver_closed_) return std::optional<ApplierMessage>(std::move(message));
  queue_.push_back(std::move(message));
  lock.unlock();
  not_empty_.notify_one();
  return std::nullopt;
}

std::vector<ApplierMessage> ApplierQueue::receive_batch(size_t max) {
  std::vector<ApplierMessage> batch;
  std::unique_lock lock(mu_);
  // With no senders left a pause no longer holds, so the backlog still drains; a turn held
  // elsewhere is waited for even then.
  not_empty_.wait(lock, [&] { return !turn_taken_ && ((!queue_.empty() && !paused_) || senders_ == 0); });
  // Returns before the turn is taken, so no end_turn is owed.
  if (queue_.empty()) return batch;  // closed and drained
  turn_taken_ = true;
  while (!queue_.empty() && batch.size() < max) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  // A batch of 16 frees 16 places, so waking a single sender could leave others blocked beside
  // free room.
  not_full_.notify_all();
  return batch;
}

bool ApplierQueue::try_take_turn() {
  std::lock_guard lock(mu_);
  if (turn_taken_ || receiver_closed_ || paused_ || !queue_.empty()) return false;
  turn_taken_ = true;
  return true;
}

void ApplierQueue::end_turn() {
  bool waiting;
  {
    std::lock_guard lock(mu_);
    turn_taken_ = false;
    waiting = !queue_.empty() || senders_ == 0;
  }
  // The receiver may be waiting for the turn; it has nothing to do unless
  // messages were queued meanwhile (or the queue is closing).
  if (waiting) not_empty_.notify_one();
}

size_t ApplierQueue::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void ApplierQueue::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void ApplierQueue::drop_sender() {
  {
    std::lock_guard lock(mu_);
    // Must match an earlier add_sender: the count is unsigned, and below 0 it would wrap and keep
    // the receiver waiting.
    --senders_;
  }
  not_empty_.notify_all();
}

void ApplierQueue::close_receiver() {
  {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
  }
  not_full_.notify_all();
  closed_.notify_all();
}

bool ApplierQueue::receiver_closed() const {
  std::lock_guard lock(mu_);
  return receiver_closed_;
}

bool ApplierQueue::wait_receiver_closed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return closed_.wait_for(lock, timeout, [&] { return receiver_closed_; });
}

void ApplierQueue::pause() {
  std::lock_guard lock(mu_);
  paused_ = true;
}

void ApplierQueue::resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
  }
  not_empty_.notify_all();
}

void ApplierQueue::set_thread(std::thread thread) {
  std::lock_guard lock(thread_mu_);
  // Assigning over a handle that is still joinable would terminate the process.
  thread_ = std::move(thread);
}

void ApplierQueue::join_thread() {
  std::thread thread;
  {
    std::lock_guard lock(thread_mu_);
    // Moved out so that the join runs without thread_mu_; a later call finds an empty handle and
    // returns.
    thread = std::move(thread_);
  }
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace zudizid::commit
