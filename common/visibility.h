// Commit visibility: the point at which a write becomes visible to readers,
// for every structure a read can reach at once.
//
// A VisibilityLock guards everything of one open graph that a read can
// reach (stored records, label lists, adjacency, indexes, counters). A
// writer holds it exclusively (Publish) from the first in-memory change of a
// commit, or of a run of commits applied together, to the last; a reader
// holds it shared (ReadView) for a whole statement. So a statement sees
// each commit whole or not at all, and one view from its start to its end.
//
//   common::ReadView view(state.visibility);     // a statement's reads
//   common::Publish publish(&state.visibility);  // a writer's changes
//   publish.begin();
//
// Holds are counted per thread: a ReadView on a thread that already holds
// the lock (shared or exclusive, itself or through the statement it works
// for) takes nothing, so nested reads and the writer's own reads never wait
// on themselves. Work handed to another thread for a statement carries the
// holds with it (held_views() on the handing thread, InheritViews on the
// other; the data-parallel pool, the side thread and the blocking tasks do
// so, as they carry the cancel token), for as long as the handing thread
// waits for that work.
//
// The lock prefers writers: once a writer waits, new readers wait behind
// it, so a stream of overlapping statements cannot hold a commit back
// forever. Hence the rules:
//  - A thread that holds a view never waits for a writer: not for the
//    commit lock, not for a commit's answer, not for a lock a committing
//    transaction holds. Before it waits, it lets its view go (ViewPause) and
//    takes a new one after.
//  - The lock order is the commit lock, then this lock (a writer holds the
//    commit lock when it publishes).
//  - A view is held while the engine works, never while control is back in
//    the caller's hands (between two calls of a cursor).
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>

namespace zudizid::common {

class VisibilityLock {
 public:
  VisibilityLock();
  ~VisibilityLock();
  VisibilityLock(const VisibilityLock&) = delete;
  VisibilityLock& operator=(const VisibilityLock&) = delete;

  // Whether the calling thread holds this lock, shared or exclusive, itself
  // or through the statement it works for.
  bool held() const noexcept;

 private:
  friend class ReadView;
  friend class Publish;
  friend class ViewPause;
  pthread_rwlock_t rw_;
};

// The locks a thread holds, by value, for handing to work done for it on
// another thread.
struct HeldViews {
  std::array<const VisibilityLock*, 4> locks{};
  std::uint8_t count = 0;
};

namespace visibility_detail {
// One hold of the calling thread (on its stack), or the holds it inherited.
struct Frame {
  const VisibilityLock* lock = nullptr;  // a hold this thread took; null when paused or inherited
  bool exclusive = false;
  const HeldViews* inherited = nullptr;
  Frame* next = nullptr;
};
}  // namespace visibility_detail

// Holds `lock` shared for the scope's life, unless the calling thread holds
// it already.
class ReadView {
 public:
  explicit ReadView(const VisibilityLock& lock);
  ~ReadView();
  ReadView(const ReadView&) = delete;
  ReadView& operator=(const ReadView&) = delete;

 private:
  visibility_detail::Frame frame_;
  bool took_ = false;
};

// Holds `lock` (may be null: nothing to publish under) exclusively from
// begin() to the scope's end. begin() is called at most once; a thread that
// holds the lock already, shared or exclusive, must not call it.
class Publish {
 public:
  explicit Publish(VisibilityLock* lock) noexcept : lock_(lock) {}
  ~Publish();
  Publish(const Publish&) = delete;
  Publish& operator=(const Publish&) = delete;

  void begin();
  bool begun() const noexcept { return took_; }

 private:
  VisibilityLock* lock_;
  visibility_detail::Frame frame_;
  bool took_ = false;
};

// Lets every shared hold the calling thread took itself go for the scope's
// life and takes them again at its end: what a statement does before it
// waits for a writer (its commit, a lock a committing transaction holds).
// Holds inherited from another thread stay (work handed to a thread never
// waits for a writer).
class ViewPause {
 public:
  ViewPause();
  ~ViewPause();
  ViewPause(const ViewPause&) = delete;
  ViewPause& operator=(const ViewPause&) = delete;

 private:
  std::array<visibility_detail::Frame*, 4> paused_{};
  std::array<const VisibilityLock*, 4> locks_{};
  std::uint8_t count_ = 0;
};

// The calling thread's holds, by value.
HeldViews held_views() noexcept;

// Makes `held` count as the calling thread's holds for the scope's life
// (work done for another thread that holds them and waits for it).
class InheritViews {
 public:
  explicit InheritViews(const HeldViews& held) noexcept;
  ~InheritViews();
  InheritViews(const InheritViews&) = delete;
  InheritViews& operator=(const InheritViews&) = delete;

 private:
  HeldViews held_;
  visibility_detail::Frame frame_;
};

}  // namespace zudizid::common
