#include "kv/epoch/epoch.h"
#include "common/static_tls.h"
#include "common/thread_exit.h"
#include "common/thread_start.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace kelm {
namespace {

constexpr uint64_t kInactive = UINT64_MAX;
constexpr size_t kCollectEvery = 64;
// A thread's bag that reached this size at a collection is handed to the
// reclaimer instead of being freed on the thread: a large write batch
// retires its replaced records in bags of about this size, and no later
// read on its thread pays for freeing them.
constexpr size_t kHandOff = 512;
// The reclaimer frees at most this many entries per pin of its own.
constexpr size_t kReclaimStep = 256;

struct Retired {
  void* p;
  void (*del)(void*);
  uint64_t epoch;
};

struct ThreadRec {
  std::atomic<uint64_t> epoch{kInactive};  // epoch this thread is pinned in
  std::atomic<bool> in_use{true};
  // The reclaimer's record: it pins only to free what nothing can reach, so
  // it holds no record a writer could change (pinned_elsewhere skips it).
  std::atomic<bool> reclaimer{false};
  ThreadRec* next = nullptr;  // registry link, immutable once published
  // Owner-thread only:
  int depth = 0;
  size_t unpins = 0;
  std::vector<Retired> bag;
  // The first `kept` entries of the bag are deferred tasks that a hand-off
  // left on this thread; a later hand-off looks only past them.
  size_t kept = 0;
};

std::atomic<uint64_t> g_epoch{2};
std::atomic<ThreadRec*> g_registry{nullptr};

std::mutex g_orphan_mu;
// Bags of exited threads, guarded by g_orphan_mu. Never destroyed: detached
// engine threads (IO pool, flushers) may still collect while the process
// runs its static destructors at exit.
std::vector<Retired>& g_orphans = *new std::vector<Retired>();

bool try_advance() {
  uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  for (ThreadRec* r = g_registry.load(std::memory_order_acquire); r; r = r->next) {
    uint64_t pe = r->epoch.load(std::memory_order_seq_cst);
    if (pe != kInactive && pe != e) return false;
  }
  return g_epoch.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
}

bool safe(const Retired& r, uint64_t e) { return r.epoch + 2 <= e; }

// Frees what became safe in a bag of entries retired by several threads
// (any order).
void free_safe(std::vector<Retired>& bag) {
  const uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  size_t keep = 0;
  for (size_t i = 0; i < bag.size(); ++i) {
    if (safe(bag[i], e)) {
      bag[i].del(bag[i].p);
    } else {
      bag[keep++] = bag[i];
    }
  }
  bag.resize(keep);
}

// The same for one thread's own bag. Its entries are in retirement order and
// the global epoch never goes back, so their tags never decrease and the safe
// ones are a prefix: a collection costs what it frees, not a pass over every
// entry. (A thread that stays pinned while it retires many pages, as a large
// write batch does, would otherwise rescan its whole bag every
// kCollectEvery retirements.)
// Returns how many it freed.
size_t free_safe_prefix(std::vector<Retired>& bag) {
  const uint64_t e = g_epoch.load(std::memory_order_seq_cst);
  size_t n = 0;
  while (n < bag.size() && safe(bag[n], e)) ++n;
  if (n == 0) return 0;
  for (size_t i = 0; i < n; ++i) bag[i].del(bag[i].p);
  bag.erase(bag.begin(), bag.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool hand_off(std::vector<Retired>& bag);

// Runs and frees a deferred task (Guard::defer).
void run_task(void* q) {
  auto* fn = static_cast<std::function<void()>*>(q);
  (*fn)();
  delete fn;
}

// Hands the plain items of a long bag to the reclaimer. Deferred tasks stay
// on their thread: they act on the engine (a log's file removals under its
// lock, free-list pushes), and one run late on another thread could keep
// a closed engine's files locked past its close. The bag's first `kept`
// entries are tasks an earlier hand-off left: only the entries after them
// are looked at, so a thread that stays pinned while it retires tasks and
// plain items alike (a large write batch) does not copy every task it
// holds at each collection. What stays keeps its order of retirement.
void hand_off_plain(std::vector<Retired>& bag, size_t& kept) {
  std::vector<Retired> plain;
  plain.reserve(bag.size() - kept);
  for (size_t i = kept; i < bag.size(); ++i) {
    if (bag[i].del != &run_task) plain.push_back(bag[i]);
  }
  if (plain.empty()) {
    kept = bag.size();
    return;
  }
  if (!hand_off(plain)) return;
  size_t tasks = kept;
  for (size_t i = kept; i < bag.size(); ++i) {
    if (bag[i].del == &run_task) bag[tasks++] = bag[i];
  }
  bag.resize(tasks);
  kept = tasks;
}

void collect(ThreadRec* rec) {
  try_advance();
  if (rec->bag.size() - rec->kept >= kHandOff && !rec->reclaimer.load(std::memory_order_relaxed)) {
    hand_off_plain(rec->bag, rec->kept);
  }
  // Freeing may run destructors that retire more (nested records); take the
  // bag out first so those pushes land in a fresh one.
  std::vector<Retired> bag;
  bag.swap(rec->bag);
  const size_t freed = free_safe_prefix(bag);
  rec->kept -= std::min(rec->kept, freed);
  for (auto& r : rec->bag) bag.push_back(r);
  rec->bag.swap(bag);
  std::vector<Retired> orphans;
  {
    std::unique_lock lk(g_orphan_mu, std::try_to_lock);
    if (lk.owns_lock() && !g_orphans.empty()) orphans.swap(g_orphans);
  }
  if (!orphans.empty()) {
    free_safe(orphans);
    std::lock_guard lk(g_orphan_mu);
    for (auto& r : orphans) g_orphans.push_back(r);
  }
}

ThreadRec* acquire_rec() {
  for (ThreadRec* r = g_registry.load(std::memory_order_acquire); r; r = r->next) {
    bool expected = false;
    if (!r->in_use.load(std::memory_order_relaxed) &&
        r->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new ThreadRec();
  ThreadRec* head = g_registry.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_registry.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// This thread's record, taken at its first pin and given back when the
// thread ends: what its bag still holds goes to the orphans. The record is
// given back by a thread-exit hook, not a thread_local destructor, which
// could end the process when memory is short (see common/thread_exit.h).
ZUDIZID_STATIC_TLS thread_local ThreadRec* t_rec = nullptr;

void release_rec(void* value) {
  auto* rec = static_cast<ThreadRec*>(value);
  t_rec = nullptr;
  if (!rec->bag.empty()) {
    std::lock_guard lk(g_orphan_mu);
    for (auto& r : rec->bag) g_orphans.push_back(r);
    rec->bag.clear();
  }
  rec->kept = 0;
  rec->epoch.store(kInactive, std::memory_order_seq_cst);
  rec->in_use.store(false, std::memory_order_release);
}

ThreadRec* my_rec() {
  if (t_rec) return t_rec;
  static zudizid::common::ThreadExit release_at_exit(&release_rec);
  ThreadRec* rec = acquire_rec();
  try {
    release_at_exit.set(rec);
  } catch (...) {
    rec->in_use.store(false, std::memory_order_release);
    throw;
  }
  t_rec = rec;
  return rec;
}

// The reclaimer: one background thread, started at the first hand-off, that
// frees the bags threads hand it once the epoch allows, in steps of
// kReclaimStep under a pin of its own. Its queue holds only what the epoch
// does not let anyone free yet, which the retiring threads would otherwise
// hold; it is never destroyed (a thread may hand off while the process runs
// its static destructors). A process forked from the one that started it
// has no reclaimer thread: its threads free their bags themselves.
struct Reclaimer {
  std::atomic<pid_t> owner{0};  // the process whose thread runs, once started
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Retired>> queue;  // guarded by mu
  std::atomic<uint64_t> freed{0};
};

Reclaimer& reclaimer() {
  static Reclaimer* r = new Reclaimer();
  return *r;
}

void reclaim_loop(Reclaimer& rc);

// Hands `bag` over (left empty) to the reclaimer; false when there is none
// (the bag stays).
bool hand_off(std::vector<Retired>& bag) {
  Reclaimer& rc = reclaimer();
  pid_t owner = rc.owner.load(std::memory_order_acquire);
  if (owner != 0 && owner != getpid()) return false;
  try {
    std::lock_guard lk(rc.mu);
    if (owner == 0 && rc.owner.load(std::memory_order_relaxed) == 0) {
      try {
        zudizid::common::start_thread("kelm-reclaim", [&rc] { reclaim_loop(rc); }).detach();
      } catch (const std::system_error&) {
        return false;  // the bag stays; a later hand-off tries again
      }
      rc.owner.store(getpid(), std::memory_order_release);
    }
    rc.queue.push_back(std::move(bag));
  } catch (const std::bad_alloc&) {
    return false;
  }
  bag = {};
  rc.cv.notify_one();
  return true;
}

void reclaim_loop(Reclaimer& rc) {
  ThreadRec* rec = my_rec();
  rec->reclaimer.store(true, std::memory_order_relaxed);
  // Bags in the order they came; each in its thread's order of retirement,
  // so the safe entries of each are a prefix.
  std::deque<std::vector<Retired>> pending;
  size_t front_done = 0;  // entries of pending.front() already freed
  for (;;) {
    {
      std::unique_lock lk(rc.mu);
      if (pending.empty()) {
        rc.cv.wait(lk, [&] { return !rc.queue.empty(); });
      } else {
        rc.cv.wait_for(lk, std::chrono::milliseconds(1), [&] { return !rc.queue.empty(); });
      }
      for (auto& b : rc.queue) pending.push_back(std::move(b));
      rc.queue.clear();
    }
    // Steps until nothing more is safe: each under a fresh pin, so that
    // destructors that touch epoch protected data stay safe and the epoch
    // is never held back for long.
    bool progress = true;
    while (progress && !pending.empty()) {
      progress = false;
      rec->depth = 1;
      rec->epoch.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
      try_advance();
      const uint64_t e = g_epoch.load(std::memory_order_seq_cst);
      size_t step = 0;
      while (step < kReclaimStep && !pending.empty()) {
        std::vector<Retired>& b = pending.front();
        if (front_done == b.size()) {
          pending.pop_front();
          front_done = 0;
          continue;
        }
        if (!safe(b[front_done], e)) break;
        b[front_done].del(b[front_done].p);
        ++front_done;
        ++step;
      }
      rc.freed.fetch_add(step, std::memory_order_relaxed);
      progress = step > 0;
      rec->depth = 0;
      rec->epoch.store(kInactive, std::memory_order_seq_cst);
      // What those destructors retired joins the queue behind the rest.
      if (!rec->bag.empty()) {
        pending.push_back(std::move(rec->bag));
        rec->bag = {};
      }
    }
  }
}

void unpin_current() {
  ThreadRec* rec = my_rec();
  if (--rec->depth > 0) return;
  rec->epoch.store(kInactive, std::memory_order_seq_cst);
  if (++rec->unpins % kCollectEvery == 0 && !rec->bag.empty()) {
    // Collect while pinned at a fresh epoch so destructors that touch epoch
    // protected data stay safe.
    rec->depth = 1;
    rec->epoch.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    collect(rec);
    rec->depth = 0;
    rec->epoch.store(kInactive, std::memory_order_seq_cst);
  }
}

}  // namespace

Guard pin() {
  ThreadRec* rec = my_rec();
  if (rec->depth++ == 0) {
    uint64_t e = g_epoch.load(std::memory_order_seq_cst);
    for (;;) {
      rec->epoch.store(e, std::memory_order_seq_cst);
      uint64_t now = g_epoch.load(std::memory_order_seq_cst);
      if (now == e) break;
      e = now;
    }
  }
  return Guard(true);
}

Guard unprotected() { return Guard(false); }

bool pinned_elsewhere() {
  const ThreadRec* mine = my_rec();
  for (ThreadRec* r = g_registry.load(std::memory_order_acquire); r; r = r->next) {
    if (r != mine && r->epoch.load(std::memory_order_seq_cst) != kInactive &&
        !r->reclaimer.load(std::memory_order_relaxed))
      return true;
  }
  return false;
}

int pin_depth() { return my_rec()->depth; }

uint64_t reclaimed_in_background() { return reclaimer().freed.load(std::memory_order_relaxed); }

Guard::~Guard() {
  if (active_) unpin_current();
}

void Guard::defer_raw(void* p, void (*del)(void*)) const {
  if (!active_) {
    del(p);
    return;
  }
  ThreadRec* rec = my_rec();
  rec->bag.push_back({p, del, g_epoch.load(std::memory_order_seq_cst)});
  if (rec->bag.size() % kCollectEvery == 0) collect(rec);
}

void Guard::defer(std::function<void()> task) const {
  if (!active_) {
    task();
    return;
  }
  auto* f = new std::function<void()>(std::move(task));
  defer_raw(f, &run_task);
}

void Guard::flush_thread() {
  ThreadRec* rec = my_rec();
  bool outer = rec->depth == 0;
  for (int i = 0; i < 4; ++i) {
    if (outer) {
      rec->depth = 1;
      rec->epoch.store(g_epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
    }
    collect(rec);
    if (outer) {
      rec->depth = 0;
      rec->epoch.store(kInactive, std::memory_order_seq_cst);
    }
  }
}

}  // namespace kelm
