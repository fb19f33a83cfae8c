/*
 * Runs the user's warmers on each new searcher and tells them later when a generation they were
 * warmed for is gone. warm_new_searcher starts the collection thread on first need, records the
 * generation id and then runs the warmers. The thread's periodic gc_tick compares the recorded ids
 * with the inventory's live ones. Both paths hold the state's mutex throughout, so a warming and a
 * collection exclude each other. The thread shares a small control block with the state, which
 * lets it be told to stop without being joined.
 */
#include "fulltext/core/warming.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <thread>
#include <variant>

#include "common/log.h"
#include "common/thread_name.h"
#include "common/thread_start.h"
#include "fulltext/core/executor.h"

namespace fendral::core {
namespace {

// A warmer is the user's code: an exception from it fails the warming as a
// panicked worker fails a commit, and never leaves a warming thread (it would
// end the host process).
Result<void> warm_one(Warmer& warmer, const Searcher& searcher) {
  try {
    return warmer.warm(searcher);
  } catch (...) {
    return fail(FendralError::error_in_thread_from_current());
  }
}

}  // namespace

std::shared_ptr<WarmingState> WarmingState::create(size_t num_warming_threads,
                                                   std::vector<std::weak_ptr<Warmer>> warmers,
                                                   std::shared_ptr<GenerationInventory> inventory) {
  std::shared_ptr<WarmingState> s(new WarmingState(num_warming_threads, std::move(warmers), std::move(inventory)));
  s->self_ = s;
  return s;
}

WarmingState::~WarmingState() {
  // Without a control block no thread was started. The thread is detached and owns its own
  // reference to the block, so the block outlives this object. This may even run on the collection
  // thread, when its temporary strong pointer is the last one.
  if (!gc_) return;
  {
    std::lock_guard lock(gc_->mu);
    gc_->stop = true;
  }
  gc_->wake.notify_all();
}

// Drops expired warmers from the member list and returns strong pointers, which keep the live ones
// from being destroyed while the caller runs them.
std::vector<std::shared_ptr<Warmer>> WarmingState::live_warmers_locked() {
  std::vector<std::shared_ptr<Warmer>> live;
  std::vector<std::weak_ptr<Warmer>> kept;
  for (const auto& w : warmers_) {
    if (auto strong = w.lock()) {
      live.push_back(std::move(strong));
      kept.push_back(w);
    }
  }
  warmers_ = std::move(kept);
  return live;
}

Result<void> WarmingState::start_gc_thread_locked() {
  auto control = std::make_shared<GcControl>();
  try {
    // Captures the weak self pointer, so the running thread does not prolong the state's life.
    zudizid::common::start_thread("warm-gc", [self = self_, control] { gc_loop(self, control); }).detach();
  } catch (const std::system_error& e) {
    std::string text = "Failed to spawn warmer GC thread";
    if (zudizid::common::is_out_of_memory(e)) text += ": out of memory";
    return fail(FendralError::system_error(std::move(text)));
  }
  // Set after the thread has started, so that after a failed start the next warming tries again.
  gc_ = std::move(control);
  return {};
}

Result<void> WarmingState::warm_new_searcher(const Searcher& searcher) {
  std::lock_guard lock(mu_);
  auto warmers = live_warmers_locked();
  if (warmers.empty()) return {};
  if (!gc_) {
    if (auto ok = start_gc_thread_locked(); !ok) return ok;
  }
  // Recorded before the warmers run: one that fails halfway may still have kept state for this
  // generation, and its release must trigger a collection.
  if (const auto* generation = searcher.generation()) warmed_generation_ids_.insert(generation->generation_id);
  // Several warmers run at once on a pool built for this warming alone.
  size_t n = std::min(num_warming_threads_, warmers.size());
  auto executor = n >= 2 ? Executor::multi_thread(n, "fendral-warm-") : Executor::single_thread();
  if (!executor) return fail(executor.error());
  auto warmed = executor->map<std::monostate>(
      [&](const std::shared_ptr<Warmer>& w) -> Result<std::monostate> {
        if (auto ok = warm_one(*w, searcher); !ok) return fail(ok.error());
        return std::monostate{};
      },
      std::span<const std::shared_ptr<Warmer>>(warmers));
  if (!warmed) return fail(warmed.error());
  return {};
}

void WarmingState::gc_loop(std::weak_ptr<WarmingState> state, std::shared_ptr<GcControl> control) {
  zudizid::common::set_current_thread_name("fendral-warm-gc");
  using Clock = std::chrono::steady_clock;
  // Each deadline is one second after the later of the previous deadline and the current time: a
  // tick due at 1.0 s that ends at 1.2 s puts the next at 2.2 s.
  auto deadline = Clock::now();
  while (true) {
    // Fixed rate without catch-up: a late tick delays the ones after it.
    deadline = std::max(deadline, Clock::now()) + std::chrono::seconds(1);
    {
      std::unique_lock lock(control->mu);
      control->wake.wait_until(lock, deadline, [&] { return control->stop; });
      if (control->stop) return;
    }
    // Taken after control->mu is released. If this becomes the last strong pointer, the destructor
    // runs here and locks that same mutex; the next wait then sees stop and the thread ends.
    auto strong = state.lock();
    if (!strong) return;
    strong->gc_tick();
  }
}

void WarmingState::gc_tick() {
  std::lock_guard lock(mu_);
  auto live = inventory_->list();
  std::set<uint64_t> live_ids;
  for (const auto& g : live) live_ids.insert(g->generation_id);
  // With ids 1 and 2 recorded and 2 and 3 live, 1 is missing, so the warmers collect. If nothing
  // was recorded, this is true and the tick does nothing.
  bool all_live = std::ranges::all_of(warmed_generation_ids_, [&](uint64_t id) { return live_ids.contains(id); });
  if (all_live) return;
  for (const auto& w : live_warmers_locked()) {
    try {
      w->garbage_collect(live);
    } catch (...) {
      ZLOG(Error, "fendral::core::warming", "A warmer failed to garbage collect");
    }
  }
  // Forgets the released ids; otherwise each later tick would find them missing and collect again.
  warmed_generation_ids_ = std::move(live_ids);
}

std::set<uint64_t> WarmingState::warmed_generation_ids() const {
  std::lock_guard lock(mu_);
  return warmed_generation_ids_;
}

bool WarmingState::gc_thread_started() const {
  std::lock_guard lock(mu_);
  return gc_ != nullptr;
}

}  // namespace fendral::core
