// The page table: a two-level table of atomic slots, each pointing at the
// current immutable `Page` record of a pid.
//
// Readers load a slot and use the record under their epoch guard; a change
// publishes a whole new record by compare-and-swap and retires the old one
// through the guard. Second-level arrays are installed once by CAS and never
// removed while the table lives.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/epoch/epoch.h"
#include "kv/hot_alloc.h"
#include "kv/pagecache/log_api.h"
#include "kv/pagecache/page.h"

namespace kelm::pagecache {

struct Page {
  HotVector<CacheInfo> cache_infos;  // oldest first
  std::optional<Update> update;      // absent: content not in memory
  static constexpr uint64_t kUncounted = UINT64_MAX;
  mutable std::atomic<uint64_t> counted_log_size{kUncounted};
  // The cache's batch this record's last access went into (Lru::accessed).
  mutable std::atomic<const void*> lru_mark{nullptr};

  uint64_t ts() const { return cache_infos.empty() ? 0 : cache_infos.back().ts; }
  // Sum of the fragments' log sizes. Counted on first use and kept: the
  // fragment list of an installed record never changes, and every read of
  // a page asks for it (LRU touch).
  uint64_t log_size() const {
    uint64_t n = counted_log_size.load(std::memory_order_relaxed);
    if (n != kUncounted) return n;
    n = 0;
    for (const auto& c : cache_infos) n += c.log_size;
    counted_log_size.store(n, std::memory_order_relaxed);
    return n;
  }
  Lsn last_lsn() const { return cache_infos.empty() ? 0 : cache_infos.back().lsn; }
  bool is_free() const { return cache_infos.empty() || (update && std::holds_alternative<FreeMark>(*update)); }
  std::string debug() const;

  // Pages come and go with every write.
  static void* operator new(std::size_t n) { return hot_new(n); }
  static void operator delete(void* p) noexcept { hot_free(p); }
};

using Slot = std::atomic<Page*>;

// A record as loaded from its slot; valid while the loading guard is pinned.
struct PageView {
  Page* read = nullptr;
  Slot* entry = nullptr;

  const Page& page() const { return *read; }
  // The page's node; a defect (NodeDefect) when it holds something else.
  const Node& as_node() const;
  std::string debug() const;
};

class PageTable {
 public:
  static constexpr uint64_t kFanoutBits = 18;
  static constexpr uint64_t kL1Size = 1ull << 19;
  static constexpr uint64_t kL2Size = 1ull << kFanoutBits;
  static constexpr uint64_t kMaxPidBits = 37;

  PageTable();
  ~PageTable();
  PageTable(const PageTable&) = delete;
  PageTable& operator=(const PageTable&) = delete;

  // The slot of `pid`, installing its second-level array when missing, and
  // the record of a page the start snapshot recorded when its slot is still
  // empty. A pid of 2^37 or more is an engine defect.
  Slot& slot(PageId pid);
  std::optional<PageView> get(PageId pid);
  PageView insert(PageId pid, Page* page);

  // Engine start, before the table is shared: the pages of the snapshot the
  // engine starts from. Each one's record, the one the start would have
  // published (its fragments with ts 0, content paged out; a free page's
  // freeing fragment of 32 bytes and update Free), is built when its pid is
  // first looked up and its slot is empty, not all at once: the start of a
  // store of a million pages was mostly building records nothing read.
  // `states` holds no Uninitialized entry; slots already filled keep theirs.
  void install_on_lookup(std::vector<PageState> states);

  // The page state a snapshot records for `pid`, without installing a
  // record: its fragments (the first as the base), or Free with the freeing
  // fragment. Nothing for a pid that has no fragment (never used, or a
  // placeholder) or more fragments than a snapshot entry holds. Read under a
  // pinned guard.
  std::optional<PageState> snapshot_state(PageId pid) const;

  // Number of installed second-level arrays (tests).
  size_t arrays_for_test() const;
  // Whether pid's slot holds a record, without installing one (tests).
  bool holds_record_for_test(PageId pid) const;

 private:
  // Publishes the recorded page of `pid` into its empty slot; a racing
  // lookup that published first wins, and this record is dropped.
  void install_recorded(PageId pid, Slot& s);

  std::atomic<Slot*>* l1_;  // kL1Size entries, owned
  // Set once at start; read-only afterwards.
  std::vector<PageState> recorded_;
};

// The record a page of the start snapshot is published as (see
// PageTable::install_on_lookup).
Page* recorded_page(const PageState& state);

const Node& as_node(const Update& u);

}  // namespace kelm::pagecache
