#include "common/visibility.h"

#include <cstdlib>

#include "common/static_tls.h"

namespace zudizid::common {

namespace {

using visibility_detail::Frame;

// The innermost hold of the calling thread; frames live on its stack (or in
// an InheritViews scope) and are popped in reverse order.
ZUDIZID_STATIC_TLS thread_local Frame* top = nullptr;

void push(Frame& frame) noexcept {
  frame.next = top;
  top = &frame;
}

void pop(Frame& frame) noexcept { top = frame.next; }

bool holds(const HeldViews& held, const VisibilityLock* lock) noexcept {
  for (std::uint8_t i = 0; i < held.count; ++i) {
    if (held.locks[i] == lock) return true;
  }
  return false;
}

// A lock call that fails here is a broken invariant (an unlock without a
// hold, a deadlock the library saw): nothing sound can follow.
void check(int rc) noexcept {
  if (rc != 0) std::abort();
}

}  // namespace

VisibilityLock::VisibilityLock() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr));
  // Writers first: overlapping readers must not hold a commit back forever.
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  check(pthread_rwlock_init(&rw_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

VisibilityLock::~VisibilityLock() { pthread_rwlock_destroy(&rw_); }

bool VisibilityLock::held() const noexcept {
  for (const Frame* f = top; f != nullptr; f = f->next) {
    if (f->lock == this) return true;
    if (f->inherited != nullptr && holds(*f->inherited, this)) return true;
  }
  return false;
}

ReadView::ReadView(const VisibilityLock& lock) {
  if (lock.held()) return;
  check(pthread_rwlock_rdlock(&const_cast<VisibilityLock&>(lock).rw_));
  frame_.lock = &lock;
  push(frame_);
  took_ = true;
}

ReadView::~ReadView() {
  if (!took_) return;
  pop(frame_);
  check(pthread_rwlock_unlock(&const_cast<VisibilityLock*>(frame_.lock)->rw_));
}

void Publish::begin() {
  if (lock_ == nullptr || took_) return;
  check(pthread_rwlock_wrlock(&lock_->rw_));
  frame_.lock = lock_;
  frame_.exclusive = true;
  push(frame_);
  took_ = true;
}

Publish::~Publish() {
  if (!took_) return;
  pop(frame_);
  check(pthread_rwlock_unlock(&lock_->rw_));
}

ViewPause::ViewPause() {
  for (Frame* f = top; f != nullptr && count_ < paused_.size(); f = f->next) {
    if (f->lock == nullptr || f->exclusive) continue;
    paused_[count_] = f;
    locks_[count_] = f->lock;
    ++count_;
    check(pthread_rwlock_unlock(&const_cast<VisibilityLock*>(f->lock)->rw_));
    f->lock = nullptr;
  }
}

ViewPause::~ViewPause() {
  // Taken again innermost first, as they were let go; each frame is still on
  // the stack, below this scope.
  for (std::uint8_t i = 0; i < count_; ++i) {
    check(pthread_rwlock_rdlock(&const_cast<VisibilityLock*>(locks_[i])->rw_));
    paused_[i]->lock = locks_[i];
  }
}

HeldViews held_views() noexcept {
  HeldViews out;
  for (const Frame* f = top; f != nullptr; f = f->next) {
    auto add = [&](const VisibilityLock* lock) {
      if (lock != nullptr && out.count < out.locks.size() && !holds(out, lock)) out.locks[out.count++] = lock;
    };
    add(f->lock);
    if (f->inherited != nullptr) {
      for (std::uint8_t i = 0; i < f->inherited->count; ++i) add(f->inherited->locks[i]);
    }
  }
  return out;
}

InheritViews::InheritViews(const HeldViews& held) noexcept : held_(held) {
  frame_.inherited = &held_;
  push(frame_);
}

InheritViews::~InheritViews() { pop(frame_); }

}  // namespace zudizid::common
