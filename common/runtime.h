// The process-wide runtime.
//
// A lazily started pool of worker threads plus a blocking pool, all named
// "zudizid-rt". Nothing starts at import: the first call to `Runtime::get()`
// builds it, and it is never shut down. Engine calls made from Python run to
// completion on the calling thread (with the interpreter lock released) after
// making sure the runtime exists -- see `block_on`; background work (write
// appliers, index builds, algorithms) is handed to `spawn`/`spawn_blocking`.
//
// A forked child has none of the parent's threads: its first `get()` builds
// a runtime of its own, and the tasks the parent had queued never run there.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace zudizid::common {

class Runtime {
 public:
  // Builds the runtime on first use (thread-safe) and starts its workers
  // (those that can start: a worker that cannot is tried again with the next
  // spawned task); never returns null.
  static Runtime& get();
  // Whether the runtime has been built; tests only.
  static bool started();

  // Runs `task` on a worker thread. Throws std::system_error, with `task`
  // dropped unrun, when there is no worker and none can start.
  void spawn(std::function<void()> task);
  // Runs `task` on the blocking pool, which grows while every thread is busy
  // and lets idle threads go after a while. Throws std::system_error, with
  // `task` dropped unrun, when it needs a new thread and none can start.
  void spawn_blocking(std::function<void()> task);

  size_t worker_count() const { return workers_; }

 private:
  Runtime();
  struct Pool;
  Pool* workers_pool_;
  Pool* blocking_pool_;
  size_t workers_;
};

// Runs `body` to completion on the calling thread, building the runtime first
// if this is the first call that needs it.
template <class F>
decltype(auto) block_on(F&& body) {
  Runtime::get();
  return std::forward<F>(body)();
}

}  // namespace zudizid::common
