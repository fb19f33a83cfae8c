/*
 * Runs the engine's hooks from one background thread and lets its owner stop it. The owner and the
 * thread share a state, a mutex and a condition variable; the thread keeps the mutex through a
 * pass, so a stop request gets in only while it sleeps. A failed roll or cleaning step ends the
 * thread, while a failed sync is recorded through set_global_error and the passes go on.
 */
#include "kv/flusher/flusher.h"

#include <chrono>
#include <new>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/thread_start.h"

namespace kelm::flusher {

namespace {
constexpr const char* kTarget = "kelm::flusher";
using Clock = std::chrono::steady_clock;

}  // namespace

Result<std::unique_ptr<Flusher>> Flusher::start(uint64_t period_ms, Hooks hooks) {
  std::unique_ptr<Flusher> f;
  // No thread to stop when the start fails: the destructor must not wait
  // for one.
  auto not_started = [&f] {
    // f is still null when allocating the shared state or the Flusher itself failed.
    if (!f) return;
    std::lock_guard lock(f->shared_->mu);
    f->shared_->state = FlusherState::Stopped;
  };
  try {
    auto shared = std::make_shared<Shared>();
    f.reset(new Flusher());
    f->shared_ = std::move(shared);
    // The thread gets its own reference to the shared state and its own hooks, so it uses nothing
    // of the Flusher object.
    f->thread_ = zudizid::common::start_thread(
        "log flusher", [shared = f->shared_, hooks = std::move(hooks), period_ms]() mutable {
          run(std::move(shared), std::move(hooks), period_ms);
        });
  } catch (const std::system_error& e) {
    not_started();
    try {
      return std::unexpected(Error::io(zudizid::common::thread_start_error(e)));
    } catch (const std::bad_alloc&) {
    }
  } catch (const std::bad_alloc&) {
    not_started();
  }
  // Reached after success and after running out of memory, even while building the Io error above;
  // a joinable thread tells the two apart.
  if (!f || !f->thread_.joinable()) return std::unexpected(Error::out_of_memory());
  return f;
}

FlusherState Flusher::state() const {
  std::lock_guard lock(shared_->mu);
  return shared_->state;
}

void Flusher::stop() {
  // A second caller waits here until the first has joined, then finds the state Stopped and
  // nothing left to join.
  std::lock_guard join_lock(join_mu_);
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->state == FlusherState::Running) {
      shared_->state = FlusherState::Stopping;
      shared_->cv.notify_all();
    }
    while (shared_->state != FlusherState::Stopped) shared_->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (thread_.joinable()) thread_.join();
}

void Flusher::run(std::shared_ptr<Shared> shared, Hooks hooks, uint64_t period_ms) {
  // An exception would end the process here, and a thread that left
  // without saying so would keep stop() waiting: a pass that runs out of
  // memory stops the log, as a failed sync does, and the thread ends.
  try {
    run_passes(*shared, hooks, period_ms);
  } catch (...) {
    // run_passes takes the hooks by reference, so they are still here to report with. Its lock was
    // released as the exception unwound, so mu can be taken again below.
    if (hooks.set_global_error) hooks.set_global_error(Error::from_caught("the log flusher ended on an exception"));
    {
      std::lock_guard lock(shared->mu);
      shared->state = FlusherState::Stopped;
    }
    shared->cv.notify_all();
  }
}

void Flusher::run_passes(Shared& shared, Hooks& hooks, uint64_t period_ms) {
  const auto period = std::chrono::milliseconds(period_ms);
  const auto half = period / 2;
  std::unique_lock lock(shared.mu);
  // Needs the lock held, and gives it up before waking those who wait in stop().
  auto end = [&] {
    shared.state = FlusherState::Stopped;
    lock.unlock();
    shared.cv.notify_all();
  };
  if (shared.state != FlusherState::Running) return end();

  for (;;) {
    const auto pass_start = Clock::now();
    // The hooks run with mu held, so one that called stop() or state() on this flusher would
    // deadlock.
    auto rolled = hooks.roll();
    if (!rolled) {
      ZLOG(Error, kTarget, "failed to flush from periodic flush thread: {}", rolled.error().display());
      return end();
    }
    const uint64_t wrote_data = *rolled;
    if (shared.state != FlusherState::Running) {
      // While stopping, rolls that seal 512, 128 and then 0 bytes end the thread at the third.
      if (wrote_data == 0) return end();
      continue;  // stopping: drain the buffers without cleaning, syncing or sleeping
    }

    for (;;) {
      auto progressed = hooks.clean_step();
      if (!progressed) {
        ZLOG(Error, kTarget, "failed to clean file from periodic flush thread: {}", progressed.error().display());
        return end();
      }
      // The time is checked after the step, so a pass does at least one step, and a slow one can
      // overrun the half period.
      if (!*progressed || shared.state != FlusherState::Running || Clock::now() - pass_start >= half) break;
    }

    if (auto synced = hooks.sync(); !synced) {
      // The log's promise of durability no longer holds: stop the log.
      ZLOG(Error, kTarget, "failed to fsync from periodic flush thread: {}", synced.error().display());
      if (hooks.set_global_error) hooks.set_global_error(Error::io(synced.error()));
    }

    const auto elapsed = Clock::now() - pass_start;
    // With a period of 200 ms, a pass of 60 ms sleeps 140 ms and one of 250 ms sleeps 1 ms, which
    // still releases the mutex for stop() and state().
    const auto sleep = elapsed > period ? std::chrono::milliseconds(1)
                                        : std::chrono::duration_cast<std::chrono::milliseconds>(period - elapsed);
    if (shared.state == FlusherState::Running) shared.cv.wait_for(lock, sleep);
    if (shared.state != FlusherState::Running && wrote_data == 0) return end();
  }
}

}  // namespace kelm::flusher
