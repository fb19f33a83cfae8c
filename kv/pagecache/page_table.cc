/*
 * Resolves a pid to an atomic slot through two array levels and serves the records kept there.
 * Lookups and inserts both go through slot(), which creates a missing second-level array and, for
 * a pid the start snapshot recorded, turns the recorded state into a record on first touch.
 * snapshot_state goes the other way, from record back to state, and installs nothing. Both
 * installs build their object first and publish it by compare-and-swap, so threads may race for
 * the same pid.
 */
#include "kv/pagecache/page_table.h"

#include <fmt/format.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "common/parallel.h"
#include "kv/pagecache/snapshot.h"

namespace kelm::pagecache {

std::string Page::debug() const {
  std::string s = "Page { update: ";
  s += update ? "Some(" + update_debug(*update) + ")" : "None";
  s += ", cache_infos: [";
  for (size_t i = 0; i < cache_infos.size(); ++i) s += (i ? ", " : "") + cache_infos[i].debug();
  return s + "] }";
}

const Node& as_node(const Update& u) {
  if (auto* n = std::get_if<Node>(&u)) return *n;
  throw NodeDefect{"called as_node on non-Node: " + update_debug(u)};
}

// Paged-out content leaves `update` empty and counts as a defect too, so the page must be in
// memory before this is called. The qualified call is needed because the member hides the free
// function.
const Node& PageView::as_node() const {
  if (!read || !read->update) throw NodeDefect{"called as_node on non-Node: None"};
  return pagecache::as_node(*read->update);
}

std::string PageView::debug() const {
  return fmt::format("PageView {{ read: {}, entry: {} }}", fmt::ptr(read), fmt::ptr(entry));
}

namespace {
// Zeroed arrays straight from the allocator (fresh pages for large sizes, so
// untouched slots cost no memory). A zero word is a null atomic pointer.
template <class T>
T* zeroed(size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (!p) throw std::bad_alloc();
  return static_cast<T*>(p);
}
}  // namespace

PageTable::PageTable() : l1_(zeroed<std::atomic<Slot*>>(kL1Size)) {}

PageTable::~PageTable() {
  std::vector<Slot*> arrays;
  for (uint64_t i = 0; i < kL1Size; ++i) {
    if (Slot* arr = l1_[i].load(std::memory_order_acquire)) arrays.push_back(arr);
  }
  // Freeing the pages of a large store (millions of them) took a second of
  // its close on one thread; each page is its own, so slices of the table
  // are freed on several. A store of one array's pids stays on this thread.
  constexpr uint64_t kSlice = 1ull << 14;
  // Sixteen slices of 16384 slots per array. Slice 37, for example, is slice 5 of arrays[2] and
  // starts at slot 81920.
  constexpr uint64_t kSlices = kL2Size / kSlice;
  auto free_slice = [&](size_t k) {
    Slot* arr = arrays[k / kSlices];
    const uint64_t from = (k % kSlices) * kSlice;
    for (uint64_t j = from; j < from + kSlice; ++j) delete arr[j].load(std::memory_order_relaxed);
  };
  zudizid::common::parallel_for(arrays.size() * kSlices, arrays.size() > 1 ? zudizid::common::small_team() : 1, free_slice);
  for (Slot* arr : arrays) std::free(arr);
  std::free(l1_);
}

Slot& PageTable::slot(PageId pid) {
  // The 37 bits are 19 for the first level and 18 for the second: pid 2^18 + 5 is entry 5 of array
  // 1. A larger pid would index past the end of l1_.
  if (pid >= (1ull << kMaxPidBits))
    throw NodeDefect{fmt::format("trying to access key of {}, which is higher than 2 ^ {}", pid, kMaxPidBits)};
  auto& l1 = l1_[pid >> kFanoutBits];
  Slot* arr = l1.load(std::memory_order_acquire);
  if (!arr) {
    Slot* fresh = zeroed<Slot>(kL2Size);
    // On failure the exchange loads the winner's array into `arr`, so both branches leave it
    // pointing at the installed one.
    if (l1.compare_exchange_strong(arr, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
      arr = fresh;
    } else {
      std::free(fresh);  // another thread installed one first; nobody saw ours
    }
  }
  Slot& s = arr[pid & (kL2Size - 1)];
  if (pid < recorded_.size() && !s.load(std::memory_order_acquire)) install_recorded(pid, s);
  return s;
}

Page* recorded_page(const PageState& state) {
  auto* page = new Page();
  auto info = [](const Fragment& f) { return CacheInfo{0, f.lsn, f.ptr, f.size}; };
  if (state.kind == PageState::Kind::Free) {
    page->cache_infos.push_back(CacheInfo{0, state.base.lsn, state.base.ptr, 32});
    page->update = FreeMark{};
    return page;
  }
  page->cache_infos.reserve(1 + state.frags.size());
  page->cache_infos.push_back(info(state.base));
  for (const auto& f : state.frags) page->cache_infos.push_back(info(f));
  return page;
}

void PageTable::install_on_lookup(std::vector<PageState> states) { recorded_ = std::move(states); }

void PageTable::install_recorded(PageId pid, Slot& s) {
  Page* page = recorded_page(recorded_[pid]);
  Page* expected = nullptr;
  if (!s.compare_exchange_strong(expected, page, std::memory_order_acq_rel, std::memory_order_acquire)) delete page;
}

std::optional<PageView> PageTable::get(PageId pid) {
  Slot& s = slot(pid);
  Page* p = s.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return PageView{p, &s};
}

// The pid must have no record yet. For a pid in recorded_, slot() has already published the
// recorded page, so the exchange finds it and this throws.
PageView PageTable::insert(PageId pid, Page* page) {
  Slot& s = slot(pid);
  Page* old = s.exchange(page, std::memory_order_acq_rel);
  if (old != nullptr) throw NodeDefect{"assertion failed: old.is_null()"};
  return PageView{page, &s};
}

std::optional<PageState> PageTable::snapshot_state(PageId pid) const {
  Slot* arr = l1_[pid >> kFanoutBits].load(std::memory_order_acquire);
  const Page* p = arr ? arr[pid & (kL2Size - 1)].load(std::memory_order_acquire) : nullptr;
  if (!p) {
    // A pid not looked up since the start is still as the start snapshot had it.
    if (pid < recorded_.size()) return recorded_[pid];
    return std::nullopt;
  }
  const auto& infos = p->cache_infos;
  // The first fragment is the base, so the limit applies to the others. The empty test comes first
  // because 0 - 1 would wrap around.
  if (infos.empty() || infos.size() - 1 > kMaxSnapshotFrags) return std::nullopt;
  auto frag = [](const CacheInfo& c) { return Fragment{c.lsn, c.pointer, c.log_size}; };
  // Size 0 is enough for a free page: recorded_page puts in 32 itself and does not read the
  // recorded size.
  if (p->update && std::holds_alternative<FreeMark>(*p->update))
    return PageState{PageState::Kind::Free, Fragment{infos.back().lsn, infos.back().pointer, 0}, {}};
  PageState state{PageState::Kind::Present, frag(infos.front()), {}};
  state.frags.reserve(infos.size() - 1);
  for (size_t i = 1; i < infos.size(); ++i) state.frags.push_back(frag(infos[i]));
  return state;
}

bool PageTable::holds_record_for_test(PageId pid) const {
  Slot* arr = l1_[pid >> kFanoutBits].load(std::memory_order_acquire);
  return arr && arr[pid & (kL2Size - 1)].load(std::memory_order_acquire) != nullptr;
}

size_t PageTable::arrays_for_test() const {
  size_t n = 0;
  for (uint64_t i = 0; i < kL1Size; ++i) n += l1_[i].load() != nullptr;
  return n;
}

}  // namespace kelm::pagecache
