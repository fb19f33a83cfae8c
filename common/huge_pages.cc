/*
 * Rounds a buffer's start up and its end down to 2 MiB, so a buffer from 3 to 7 MiB is advised
 * from 4 to 6.
 */
#include "common/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zudizid::common {

void advise_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zudizid::common
