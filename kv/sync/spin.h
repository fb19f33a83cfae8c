// Waiting for another thread without a lock: the CPU's pause hint, a bounded
// backoff, and whether spinning can pay at all.
#pragma once

#include <algorithm>

#include <sched.h>

namespace kelm {

// Whether a thread may spin while it waits for another: false when the
// process may run on one CPU only, where the thread waited for cannot run
// while this one spins.
inline bool spinning_pays() {
  static const bool several = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
  }();
  return several;
}

// The CPU's pause hint, for one turn of a spin loop.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Bounded backoff: pause hints first (doubling per step), then yielding.
struct Backoff {
  unsigned step = 0;
  void spin() {
    for (unsigned i = 0; i < (1u << std::min(step, 6u)); ++i) cpu_relax();
    if (step < 7) ++step;
  }
  void snooze() {
    if (step <= 6) {
      for (unsigned i = 0; i < (1u << step); ++i) cpu_relax();
    } else {
      sched_yield();
    }
    if (step < 11) ++step;
  }
};

}  // namespace kelm
