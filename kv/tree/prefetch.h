// Early loads of what a loop over a node's entries reads next.
//
// Each separator of an index node longer than its inline form has its own
// buffer, so a loop over them (a search probing keys, a copy retaining every
// buffer) would otherwise wait for memory once per entry, in turn. Asking
// for all of them first lets the loads overlap. A leaf's entries lie in one
// buffer, loaded ahead as a whole.
#pragma once

#include <span>
#include <vector>

#include "kv/ivec.h"
#include "kv/pagecache/page_cache.h"

namespace kelm::tree {

// `for_write`: the loop that follows changes the buffers' reference counts.
inline void prefetch_buffers(std::span<const IVec> entries, bool for_write) {
  for (const IVec& e : entries) {
    if (e.is_inline()) continue;
    if (for_write) __builtin_prefetch(e.data(), 1);
    else __builtin_prefetch(e.data(), 0);
  }
}

// A scan reads the leaf right of this one next: starts the loads of its
// entry buffer (and of the page slot of the leaf after it) so that they
// overlap with the caller's work on this leaf's entries. Reads only what the
// guard of the calling step protects; prefetches never fault.
inline void prefetch_next_leaf(pagecache::PageCache& pc, PageId pid) {
  if (pid == 0 || pid >= (1ull << pagecache::PageTable::kMaxPidBits) || pagecache::is_reserved_pid(pid)) return;
  auto v = pc.table().get(pid);
  if (!v || !v->read->update) return;
  const auto* n = std::get_if<Node>(&*v->read->update);
  if (n == nullptr) return;
  const auto* lf = std::get_if<Leaf>(&n->data);
  if (lf == nullptr) return;
  lf->prefetch_all();
  if (n->next != 0 && n->next < (1ull << pagecache::PageTable::kMaxPidBits)) __builtin_prefetch(&pc.table().slot(n->next));
}

}  // namespace kelm::tree
