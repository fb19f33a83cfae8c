// The page cache's LRU: 256 shards, each counting page log sizes (rounded up
// to a power of two) against cache_capacity / 256.
//
// Accesses are recorded without locks into per-shard batches of 64 words;
// the thread that closes a full batch applies all waiting batches of its
// shard if it can take the shard's flag without waiting (flat combining) and
// returns the pids whose content should leave memory.
//
// A page record may carry a mark of the batch its last access went into:
// while its shard has room (its last apply of a batch evicted nothing and
// left it within its capacity), an access while that batch is still the shard's current
// one is not recorded again. The page is already among the shard's most
// recent accesses, so the order the shard keeps moves by less than one
// batch; a page read again and again (the root and upper index nodes, which
// every descent reads) then costs no shared write per read. A shard short
// of room, or one that never applied a batch, records every access, so that
// repeated reads still close its batches and let it evict.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kv/epoch/epoch.h"
#include "kv/public/disk_ptr.h"

namespace kelm::pagecache {

class Lru {
 public:
  static constexpr size_t kShards = 256;
  static constexpr size_t kBatch = 64;

  explicit Lru(uint64_t cache_capacity);
  ~Lru();
  Lru(const Lru&) = delete;
  Lru& operator=(const Lru&) = delete;

  // Records one access; the pids to page out, in eviction order. With a
  // `mark` (the accessed record's own, null until its first access), an
  // access while the batch the mark names still fills is skipped when the
  // shard has room, and a recorded one leaves the mark naming its batch. A mark is compared, never
  // followed, so one naming a freed batch is harmless: should a new batch
  // reuse its address, one access of that record goes unrecorded.
  std::vector<PageId> accessed(PageId pid, uint64_t size, const Guard& guard,
                               std::atomic<const void*>* mark = nullptr);

  // Records the access of a page a scan brought into memory, which it will
  // not read again: a page not yet counted enters at the least-recent end
  // (the first to leave), and a counted one keeps its place. So a scan larger
  // than the cache replaces its own pages, one by one, and moves none of the
  // pages other reads keep using; the shard still counts the page's size, and
  // its bound holds as for any access. The pids to page out, as `accessed`.
  std::vector<PageId> accessed_cold(PageId pid, uint64_t size, const Guard& guard);

  // The access word of a size: exponent e (smallest with 2^e >= size) in bits
  // 56..61, position in bits 0..55; bits 62 and 63 are the recorder's.
  static uint64_t access_word(uint64_t position, uint64_t size);

  // Bytes shard `shard` counts now (tests; while no thread records).
  uint64_t counted_for_test(size_t shard) const { return shards_[shard].size; }

 private:
  // Marks a written slot (an exponent never reaches bit 63), so the word of
  // position 0 and size 1, which is 0, is not taken for a slot not yet
  // written.
  static constexpr uint64_t kFilled = 1ull << 63;
  // Marks the access of a page a scan brought in (accessed_cold).
  static constexpr uint64_t kCold = 1ull << 62;

  struct AccessBatch {
    std::atomic<uint64_t> slots[kBatch] = {};
    std::atomic<uint64_t> fill{0};
    std::atomic<AccessBatch*> next{nullptr};
  };
  struct Entry {
    int64_t prev = -1, next = -1;
    bool listed = false;
    uint64_t size = 0;
  };
  struct Shard {
    std::atomic<AccessBatch*> current{new AccessBatch()};
    std::atomic<AccessBatch*> full{nullptr};
    std::atomic<uint8_t> lock{0};
    // The shard's last apply evicted nothing and left it within capacity.
    std::atomic<bool> roomy{false};
    // Guarded by `lock`:
    std::vector<Entry> entries;
    int64_t head = -1;  // most recent
    int64_t tail = -1;  // least recent
    size_t len = 0;
    uint64_t capacity = 0;
    uint64_t size = 0;
  };

  void apply(Shard& s, size_t shard_index, uint64_t word, std::vector<PageId>& out);
  static void unlink(Shard& s, int64_t pos);
  static void push_front(Shard& s, int64_t pos);
  static void push_back(Shard& s, int64_t pos);
  std::vector<PageId> record(PageId pid, uint64_t word, const Guard& guard, std::atomic<const void*>* mark);

  std::unique_ptr<Shard[]> shards_;
};

}  // namespace kelm::pagecache
