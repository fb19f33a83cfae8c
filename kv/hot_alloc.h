// Allocation of the engine's hot, short-lived structures: the vectors of a
// tree node, pages and shared value buffers. A bulk load or a busy writer
// makes and frees millions of them, most freed by another thread than the
// one that made them (epoch reclamation). TBB's scalable allocator keeps a
// pool per thread for that pattern, where the C library's allocator spent
// about a fifth of a load's time in its bins.
//
// Sanitized builds use the standard allocator, so that the sanitizers see
// every block. Memory from hot_malloc or hot_new goes back through hot_free
// only.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/huge_pages.h"

#if !ZUDIZID_SANITIZED
#include <tbb/scalable_allocator.h>
#endif

namespace kelm {

#if ZUDIZID_SANITIZED
template <class T>
using HotAllocator = std::allocator<T>;
inline void* hot_malloc(std::size_t n) { return std::malloc(n); }
inline void hot_free(void* p) { std::free(p); }
inline void release_hot_caches() {}
#else
template <class T>
using HotAllocator = tbb::scalable_allocator<T>;
inline void* hot_malloc(std::size_t n) { return scalable_malloc(n); }
inline void hot_free(void* p) { scalable_free(p); }
// The allocator's free memory of every thread goes back to the system.
inline void release_hot_caches() { (void)scalable_allocation_command(TBBMALLOC_CLEAN_ALL_BUFFERS, nullptr); }
#endif

template <class T>
using HotVector = std::vector<T, HotAllocator<T>>;

// hot_malloc that throws std::bad_alloc instead of returning null.
inline void* hot_new(std::size_t n) {
  if (void* p = hot_malloc(n)) return p;
  throw std::bad_alloc();
}

// Fresh buffers of tens of megabytes (a leaf read from a blob file, a large
// stored value) ask for huge pages before they are written.
using zudizid::common::advise_huge_pages;

}  // namespace kelm
