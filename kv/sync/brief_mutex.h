// kelm::BriefMutex: a mutex for critical sections of a few hundred
// nanoseconds that many threads enter at once (the segment accountant's
// lock, the page cache's free list and page id counter).
//
// A plain mutex puts a waiter to sleep at once, and the holder then pays a
// wake-up on every release; with sections this short the sleep and the
// wake-up cost more than the section itself and the lock is handed over at
// the scheduler's pace. A waiter here first retries for a few
// microseconds, and sleeps on the underlying mutex only when the holder stays
// longer than that. A process that may run on one CPU only never spins: the
// holder cannot run while a waiter spins. Mutual exclusion and fairness are
// the underlying std::mutex's.
#pragma once

#include <mutex>

#include "common/thread_annotations.h"
#include "kv/sync/spin.h"

namespace kelm {

class CAPABILITY("mutex") BriefMutex {
 public:
  void lock() ACQUIRE() {
    static const int tries = spinning_pays() ? kTries : 0;
    for (int i = 0; i < tries; ++i) {
      if (mu_.try_lock()) return;
      cpu_relax();
    }
    mu_.lock();
  }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  static constexpr int kTries = 128;
  std::mutex mu_;
};

}  // namespace kelm
