/*
 * Ranks each shard's pages by recency and picks those to evict once their rounded sizes exceed the
 * shard's share. An access claims a slot in the current batch; a thread that finds it full swaps
 * in a new batch and pushes the old one on a waiting list. If that thread then gets the shard's
 * flag, it replays the waiting words through apply. Evicted entries are already dropped from the
 * counts, so each eviction is reported once, to that caller.
 */
#include "kv/pagecache/lru.h"

#include <bit>
#include <thread>

#include "kv/tree/node.h"

namespace kelm::pagecache {

Lru::Lru(uint64_t cache_capacity) : shards_(new Shard[kShards]) {
  // The division rounds down: a capacity below 256 gives each shard 0, and apply then leaves one
  // page listed.
  for (size_t i = 0; i < kShards; ++i) shards_[i].capacity = cache_capacity / kShards;
}

Lru::~Lru() {
  for (size_t i = 0; i < kShards; ++i) {
    delete shards_[i].current.load();
    for (AccessBatch* b = shards_[i].full.load(); b;) {
      AccessBatch* n = b->next.load();
      delete b;
      b = n;
    }
  }
}

uint64_t Lru::access_word(uint64_t position, uint64_t size) {
  // Size 100 gives bit_width(99) = 7 and counts as 128; size 64 gives bit_width(63) = 6 and stays
  // 64. Sizes 0 and 1 both count as 1.
  uint64_t e = size <= 1 ? 0 : static_cast<uint64_t>(std::bit_width(size - 1));
  return (e << 56) | (position & ((1ull << 56) - 1));
}

// The entry must be listed: with both links at -1, an unlisted one would reset head and tail and
// miscount len. The caller adjusts s.size.
void Lru::unlink(Shard& s, int64_t pos) {
  Entry& e = s.entries[pos];
  if (e.prev >= 0) s.entries[e.prev].next = e.next;
  else s.head = e.next;
  if (e.next >= 0) s.entries[e.next].prev = e.prev;
  else s.tail = e.prev;
  e.prev = e.next = -1;
  e.listed = false;
  --s.len;
}

void Lru::push_front(Shard& s, int64_t pos) {
  Entry& e = s.entries[pos];
  e.prev = -1;
  e.next = s.head;
  if (s.head >= 0) s.entries[s.head].prev = pos;
  s.head = pos;
  if (s.tail < 0) s.tail = pos;
  e.listed = true;
  ++s.len;
}

void Lru::push_back(Shard& s, int64_t pos) {
  Entry& e = s.entries[pos];
  e.next = -1;
  e.prev = s.tail;
  if (s.tail >= 0) s.entries[s.tail].next = pos;
  s.tail = pos;
  if (s.head < 0) s.head = pos;
  e.listed = true;
  ++s.len;
}

void Lru::apply(Shard& s, size_t shard_index, uint64_t word, std::vector<PageId>& out) {
  uint64_t pos = word & ((1ull << 56) - 1);
  uint64_t sz = 1ull << ((word >> 56) & 0x3F);
  if (s.entries.size() < pos + 1) s.entries.resize(pos + 1);
  Entry& e = s.entries[pos];
  // An unlisted entry has size 0, so a new page is added whole, while a listed one has its old
  // count replaced.
  s.size = s.size - e.size + sz;
  e.size = sz;
  if (!(word & kCold)) {
    if (e.listed) unlink(s, static_cast<int64_t>(pos));
    push_front(s, static_cast<int64_t>(pos));
  } else if (!e.listed) {
    push_back(s, static_cast<int64_t>(pos));
  }
  // The len test keeps the last page even when it alone exceeds the capacity. A cold page just put
  // at the tail can be the first victim.
  while (s.size > s.capacity && s.len > 1) {
    int64_t victim = s.tail;
    unlink(s, victim);
    s.size -= s.entries[victim].size;
    s.entries[victim].size = 0;
    // Rebuilds the pid from its parts: pid 515 is position 2 in shard 3, and 2 * 256 + 3 = 515.
    out.push_back(static_cast<uint64_t>(victim) * kShards + shard_index);
  }
}

std::vector<PageId> Lru::accessed(PageId pid, uint64_t size, const Guard& guard, std::atomic<const void*>* mark) {
  if (mark) {
    const Shard& s = shards_[pid % kShards];
    if (mark->load(std::memory_order_relaxed) == s.current.load(std::memory_order_acquire) &&
        s.roomy.load(std::memory_order_relaxed))
      return {};
  }
  return record(pid, access_word(pid / kShards, size), guard, mark);
}

std::vector<PageId> Lru::accessed_cold(PageId pid, uint64_t size, const Guard& guard) {
  return record(pid, access_word(pid / kShards, size) | kCold, guard, nullptr);
}

std::vector<PageId> Lru::record(PageId pid, uint64_t word, const Guard& guard, std::atomic<const void*>* mark) {
  size_t si = pid % kShards;
  Shard& s = shards_[si];
  AccessBatch* cur = s.current.load(std::memory_order_acquire);
  bool closed = false;
  uint64_t idx = cur->fill.fetch_add(1, std::memory_order_acq_rel);
  if (idx < kBatch) {
    cur->slots[idx].store(word | kFilled, std::memory_order_release);
    if (mark) mark->store(cur, std::memory_order_relaxed);
    return {};
  }
  for (;;) {
    auto* fresh = new AccessBatch();
    if (s.current.compare_exchange_strong(cur, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      AccessBatch* head = s.full.load(std::memory_order_relaxed);
      do {
        cur->next.store(head, std::memory_order_relaxed);
      } while (!s.full.compare_exchange_weak(head, cur, std::memory_order_release, std::memory_order_relaxed));
      closed = true;
      cur = fresh;
    } else {
      delete fresh;  // cur now holds the batch another thread installed
    }
    idx = cur->fill.fetch_add(1, std::memory_order_acq_rel);
    if (idx < kBatch) {
      cur->slots[idx].store(word | kFilled, std::memory_order_release);
      if (mark) mark->store(cur, std::memory_order_relaxed);
      break;
    }
  }
  if (!closed) return {};
  uint8_t expected = 0;
  // If another thread holds the flag, the closed batch stays on the list for whichever holder next
  // empties it.
  if (!s.lock.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return {};
  std::vector<PageId> out;
  AccessBatch* b = s.full.exchange(nullptr, std::memory_order_acq_rel);
  while (b) {
    for (size_t i = 0; i < kBatch; ++i) {
      uint64_t w;
      unsigned spins = 0;
      // A slot may be claimed but not yet written; its owner's release store ends the wait.
      while ((w = b->slots[i].load(std::memory_order_acquire)) == 0) {
        if (++spins > 64) std::this_thread::yield();
      }
      apply(s, si, w, out);
    }
    AccessBatch* next = b->next.load(std::memory_order_relaxed);
    // Other threads may still hold this pointer from before the swap, so the batch is retired, not
    // deleted.
    guard.retire(b);
    b = next;
  }
  s.roomy.store(out.empty() && s.size <= s.capacity, std::memory_order_relaxed);
  if (s.lock.exchange(0, std::memory_order_release) == 0)
    throw NodeDefect{"assertion failed: self.mu.lock.swap(false, Release)"};
  return out;
}

}  // namespace kelm::pagecache

