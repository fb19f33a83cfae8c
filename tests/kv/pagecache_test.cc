#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kv/pagecache/iobuf.h"
#include "kv/pagecache/logger_backend.h"
#include "kv/pagecache/lru.h"
#include "kv/pagecache/page_table.h"
#include "kv_test_util.h"

namespace kelm::pagecache {
namespace {

using kelm::testing::config_for;
using kelm::testing::fresh_dir;
using kelm::testing::open_or_die;
using kelm::testing::standin_config_for;
using kelm::testing::str;

TEST(PagecacheTable, ArraysAndLimits) {
  PageTable t;
  (void)t.slot(0);
  (void)t.slot(262143);
  EXPECT_EQ(t.arrays_for_test(), 1u);
  (void)t.slot(262144);
  EXPECT_EQ(t.arrays_for_test(), 2u);
  (void)t.slot((1ull << 37) - 1);
  EXPECT_EQ(t.arrays_for_test(), 3u);
  try {
    (void)t.slot(1ull << 37);
    FAIL();
  } catch (const NodeDefect& d) {
    EXPECT_EQ(d.text, "trying to access key of 137438953472, which is higher than 2 ^ 37");
  }
  // Racing installs of one new range end with one array.
  std::vector<std::thread> ths;
  std::vector<Slot*> seen(8);
  for (int i = 0; i < 8; ++i) ths.emplace_back([&, i] { seen[i] = &t.slot(5 * 262144 + i) - i; });
  for (auto& th : ths) th.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(t.arrays_for_test(), 4u);
}

// A large table is freed in slices on several threads: every page goes,
// in every array and at every slice edge, and none twice.
TEST(PagecacheTable, DestructionFreesEveryPage) {
  const IVec shared = IVec::from_slice(std::string(100, 'x'));  // a shared buffer, counted
  {
    PageTable t;
    const PageId kArray = PageTable::kL2Size, kSlice = 1ull << 14;
    for (PageId base : {PageId{0}, kArray, 7 * kArray}) {
      for (PageId pid : {base, base + kSlice - 1, base + kSlice, base + 5 * kSlice + 3, base + kArray - 1}) {
        Meta m;
        m.inner.emplace(shared, pid);
        (void)t.insert(pid, new Page{{}, Update(std::move(m))});
      }
    }
    EXPECT_EQ(shared.ref_count_for_test(), 16u);
  }
  EXPECT_EQ(shared.ref_count_for_test(), 1u);
}

TEST(PagecacheLru, WordsShardsAndEviction) {
  EXPECT_EQ(Lru::access_word(1, 100) >> 56, 7u);
  EXPECT_EQ(Lru::access_word(1, 128) >> 56, 7u);
  EXPECT_EQ(Lru::access_word(1, 129) >> 56, 8u);
  EXPECT_EQ(Lru::access_word(1, 100) & 0xFF, 1u);
  auto guard = pin();
  // Capacity 256: every shard counts one byte, so each keeps only its most
  // recently applied page. Shard 0: pids 0, 256, 512, ...
  Lru lru(256);
  std::vector<PageId> evicted;
  for (PageId i = 0; i < 64; ++i) EXPECT_TRUE(lru.accessed(i * 256, 100, guard).empty());  // partial batch
  auto out = lru.accessed(64 * 256, 100, guard);  // closes the first batch and applies it
  ASSERT_EQ(out.size(), 63u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * 256);  // least recent first
  // Re-accessing a pid with a new size replaces its accounted size.
  Lru big(256 * 1024);
  for (int round = 0; round < 3; ++round)
    for (PageId i = 0; i < 65; ++i) EXPECT_TRUE(big.accessed(300, 900, guard).empty());
  // The first page of a shard at the least size has the access word 0: its
  // batch is still applied (it used to wait for the slot forever).
  Lru tiny(256);
  for (PageId i = 0; i < 64; ++i) EXPECT_TRUE(tiny.accessed(i == 0 ? 0 : i * 256, i == 0 ? 1 : 2, guard).empty());
  EXPECT_EQ(tiny.accessed(64 * 256, 2, guard).size(), 63u);
}

// While a shard has room, a record whose last access still waits in the
// shard's current batch is not recorded again: repeated reads of it take no
// slot. A shard short of room (or that never applied a batch) records every
// access, so repeated reads still close its batches. A mark names the batch
// its record's access went into, which tells where each access landed.
TEST(PagecacheLru, MarkedRecordsAreRecordedOncePerBatchWhileRoomy) {
  auto guard = pin();
  for (bool room : {false, true}) {
    SCOPED_TRACE(room ? "roomy" : "tight");
    Lru lru(room ? uint64_t{256} << 20 : 256);  // a MiB per shard, or a byte
    // 65 accesses in shard 0: the first batch is applied.
    for (PageId i = 0; i <= 64; ++i) lru.accessed(i * 256, 100, guard);
    std::atomic<const void*> hot{nullptr};
    lru.accessed(0, 100, guard, &hot);  // the second batch's second access
    const void* second = hot.load();
    ASSERT_NE(second, nullptr);
    for (int i = 0; i < 1000; ++i) lru.accessed(0, 100, guard, &hot);
    for (PageId i = 1; i <= 61; ++i) lru.accessed(i * 256, 100, guard);
    std::atomic<const void*> last{nullptr}, next{nullptr};
    lru.accessed(62 * 256, 100, guard, &last);
    lru.accessed(63 * 256, 100, guard, &next);
    if (room) {
      // The 1000 reads took no slot: the 64th access still fills the
      // second batch, the 65th opens the third.
      EXPECT_EQ(hot.load(), second);
      EXPECT_EQ(last.load(), second);
      EXPECT_NE(next.load(), second);
    } else {
      // Every read took a slot: the second batch is long closed.
      EXPECT_NE(last.load(), second);
    }
  }
}

// Accesses of pages a scan brought in (accessed_cold) in shard 0 of a cache
// of 8 pages of 128 bytes per shard. Each row's accesses fill whole batches
// and one more access closes the last, so every listed access is applied;
// the row gives the pids evicted, in order.
TEST(PagecacheLru, ScannedPagesEnterAtTheColdEnd) {
  struct Access {
    PageId pid;
    bool cold;
  };
  struct Row {
    const char* name;
    std::vector<Access> accesses;
    std::vector<PageId> evicted;
  };
  auto p = [](PageId n) { return n * 256; };  // all in shard 0
  std::vector<Row> rows;
  {
    // Four hot pages, then a scan of 128: the scan's pages fill the free
    // half and then replace each other, newest first; no hot page leaves.
    Row r{"scan past hot pages", {}, {}};
    for (int round = 0; round < 16; ++round)
      for (PageId h = 1; h <= 4; ++h) r.accesses.push_back({p(h), false});
    for (PageId s = 100; s < 228; ++s) r.accesses.push_back({p(s), true});
    for (PageId s = 104; s < 228; ++s) r.evicted.push_back(p(s));
    rows.push_back(std::move(r));
  }
  {
    // A full shard; a scan's read of its least recent page A leaves it
    // there, so the next new page evicts A (not B, as a move would).
    Row r{"scan read of a counted page", {}, {p(1)}};
    for (PageId n = 1; n <= 8; ++n) r.accesses.push_back({p(n), false});
    r.accesses.push_back({p(1), true});
    while (r.accesses.size() < 64) r.accesses.push_back({p(8), false});
    for (int i = 0; i < 64; ++i) r.accesses.push_back({p(9), false});
    rows.push_back(std::move(r));
  }
  {
    // Scanned pages leave before the least recent hot one; a scanned page
    // read again as a point read is hot from then on.
    Row r{"point read after a scan", {}, {}};
    for (PageId s = 500; s < 504; ++s) r.accesses.push_back({p(s), true});
    for (PageId n = 1; n <= 4; ++n) r.accesses.push_back({p(n), false});
    r.accesses.push_back({p(500), false});
    for (PageId n = 5; n < 60; ++n) r.accesses.push_back({p(n), false});
    r.evicted = {p(503), p(502), p(501), p(1), p(2), p(3), p(4), p(500)};
    for (PageId n = 5; n <= 51; ++n) r.evicted.push_back(p(n));
    rows.push_back(std::move(r));
  }
  auto guard = pin();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.accesses.size() % Lru::kBatch, 0u);
    Lru lru(256 * 1024);
    std::vector<PageId> evicted;
    auto take = [&](std::vector<PageId> out) {
      evicted.insert(evicted.end(), out.begin(), out.end());
      // The bound holds after every applied batch.
      EXPECT_LE(lru.counted_for_test(0), 1024u);
    };
    for (const Access& a : row.accesses) take(a.cold ? lru.accessed_cold(a.pid, 128, guard) : lru.accessed(a.pid, 128, guard));
    take(lru.accessed_cold(p(1000), 128, guard));  // closes the last batch
    EXPECT_EQ(evicted, row.evicted);
    EXPECT_EQ(lru.counted_for_test(0), 1024u);
  }
}

TEST(PagecacheOps, ReservedPidsAndAllocationOrder) {
  auto dir = fresh_dir("pc_ops");
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  std::optional<Guard> g_(pin());
  const Guard& guard = *g_;
  for (PageId p : {PageId(0), PageId(1), kBatchManifestPid}) {
    auto g = pc.get(p, guard);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(),
              "Unsupported: you are not able to iterate over the first couple pages, which are reserved for storing "
              "metadata and monotonic ID generator info");
  }
  EXPECT_FALSE(*pc.get(100000, guard));  // never allocated
  std::vector<std::pair<PageId, PageView>> pages;
  for (int i = 0; i < 8; ++i) pages.push_back(*pc.allocate(Update(empty_leaf()), guard));
  EXPECT_EQ(pages[0].first, 4u);
  auto one = pc.get_idgen(guard)->first;
  auto f1 = pc.free(1, one, guard);
  ASSERT_FALSE(f1);
  EXPECT_EQ(f1.error().display(),
            "Unsupported: you are not able to free the first couple pages, which are allocated for system internal "
            "purposes");
  // Pages 5 and 9 (indices 1 and 5).
  ASSERT_TRUE(pc.free(5, pages[1].second, guard)->installed);
  ASSERT_TRUE(pc.free(9, pages[5].second, guard)->installed);
  EXPECT_FALSE(*pc.get(5, guard));
  pages.clear();
  g_.reset();  // deferred free-list pushes run once the epoch has moved on
  for (int i = 0; i < 8; ++i) Guard::flush_thread();
  auto g2 = pin();
  EXPECT_EQ(pc.allocate(Update(empty_leaf()), g2)->first, 9u);
  EXPECT_EQ(pc.allocate(Update(empty_leaf()), g2)->first, 5u);
  EXPECT_EQ(pc.allocate(Update(empty_leaf()), g2)->first, 12u);
}

TEST(PagecacheOps, ConsolidationAtTheEleventhFragment) {
  auto dir = fresh_dir("pc_consolidate");
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  auto guard = pin();
  auto [pid, view] = *pc.allocate(Update(empty_leaf()), guard);
  for (int i = 0; i < 9; ++i) {
    auto out = pc.link(pid, view, link::Set{IVec::from_slice("k" + std::to_string(i)), IVec::from_slice("v")}, guard);
    ASSERT_TRUE(out && out->installed);
    view = out->view;
  }
  EXPECT_EQ(view.read->cache_infos.size(), 10u);
  EXPECT_EQ(view.read->ts(), 10u);
  auto out = pc.link(pid, view, link::Set{IVec::from_slice("k9"), IVec::from_slice("v")}, guard);
  ASSERT_TRUE(out && out->installed);
  EXPECT_EQ(out->view.read->cache_infos.size(), 1u);
  EXPECT_EQ(out->view.as_node().len(), 10u);
  // A link against a stale view that only moved is retried; against a view
  // that changed it loses.
  auto stale = pc.link(pid, view, link::Del{IVec::from_slice("k0")}, guard);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->installed);
}

// A link is recorded with the segment it lands in before the link returns:
// accounting deferred past the completion of its message could meet a
// segment the writer has already retired. A writer that finds the
// accountant busy waits until the holder lets go.
TEST(PagecacheOps, LinkIsAccountedBeforeItReturns) {
  auto dir = fresh_dir("pc_link_account");
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  IoBufs* bufs = iobufs_of(pc.log());
  ASSERT_NE(bufs, nullptr);
  auto guard = pin();
  auto [pid, view] = *pc.allocate(Update(empty_leaf()), guard);
  const uint64_t segment_size = bufs->config().segment_size;
  // With the accountant's lock held.
  auto rss_locked = [&](LogOffset lid) -> std::optional<uint64_t> {
    const auto& segments = bufs->accountant().segments();
    const size_t idx = lid / segment_size;
    if (idx < segments.size())
      if (const auto* a = std::get_if<Segment::Active>(&segments[idx].v)) return a->rss;
    return std::nullopt;
  };
  auto segment_rss = [&](LogOffset lid) {
    bufs->lock_accountant();
    auto rss = rss_locked(lid);
    bufs->unlock_accountant();
    return rss;
  };
  for (int i = 0; i < 5; ++i) {
    const auto before = segment_rss(bufs->current()->log_offset);
    auto out = pc.link(pid, view, link::Set{IVec::from_slice("k" + std::to_string(i)), IVec::from_slice("v")}, guard);
    ASSERT_TRUE(out && out->installed);
    view = out->view;
    const CacheInfo& frag = view.read->cache_infos.back();
    if (frag.pointer.offset / segment_size != bufs->current()->log_offset / segment_size)
      continue;  // the link opened a new segment
    ASSERT_TRUE(before);
    EXPECT_EQ(segment_rss(frag.pointer.offset), *before + frag.log_size) << "link " << i;
  }

  const LogOffset lid = bufs->current()->log_offset;
  bufs->lock_accountant();
  const auto before = rss_locked(lid);
  ASSERT_TRUE(before);
  std::atomic<bool> returned{false};
  std::optional<CacheInfo> frag;
  std::thread writer([&] {
    auto g = pin();
    auto out = pc.link(pid, view, link::Set{IVec::from_slice("k5"), IVec::from_slice("v")}, g);
    if (out && out->installed) frag = out->view.read->cache_infos.back();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(rss_locked(lid), before);
  bufs->unlock_accountant();
  writer.join();
  ASSERT_TRUE(frag);
  ASSERT_EQ(frag->pointer.offset / segment_size, lid / segment_size);
  EXPECT_EQ(segment_rss(lid), *before + frag->log_size);
}

// Pages whose newest fragment is not yet durable stay in memory; once the
// log is flushed a tiny cache pages them out and reads them back intact.
TEST(PagecacheOps, SmallCacheNeverReadsUnstableFragments) {
  auto dir = fresh_dir("pc_small");
  auto cfg = config_for(dir);
  cfg.cache_capacity(256);
  Db db = open_or_die(cfg);
  auto t = *db.open_tree("t");
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(t.insert("key" + std::to_string(i), "value" + std::to_string(i)));
  for (int i = 0; i < 3000; i += 7) {
    auto g = t.get("key" + std::to_string(i));
    ASSERT_TRUE(g) << g.error().display();
    ASSERT_TRUE(*g);
  }
  ASSERT_TRUE(t.flush());
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3000; ++i) {
      auto g = t.get("key" + std::to_string(i));
      ASSERT_TRUE(g) << g.error().display();
      ASSERT_TRUE(*g);
      EXPECT_EQ(str(**g), "value" + std::to_string(i));
    }
  // Something really left memory: a leaf read back from the log.
  auto guard = pin();
  size_t paged_out = 0;
  for (PageId p = 2; p < 400; ++p) {
    auto v = db.context().pagecache->table().get(p);
    if (v && !v->read->update && !v->read->cache_infos.empty()) ++paged_out;
  }
  EXPECT_GT(paged_out, 0u);
}

// An accounting failure after a change is installed must not cancel its
// message nor report the write as failed.
TEST(PagecacheOps, InstalledChangeSurvivesAccountingFailure) {
  auto dir = fresh_dir("pc_account");
  std::string key;
  {
    Db db = open_or_die(standin_config_for(dir));
    auto t = *db.open_tree("t");
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v"));  // splits: replaces
    standin::Faults f;
    f.on_account = [] { return std::optional<Error>(Error::io(zudizid::common::IoError::from_os(EIO))); };
    standin::set_faults(f);
    // Write until a replacement meets the accounting failure: that write
    // succeeds, and only then does the engine refuse further writes.
    int last_ok = -1;
    for (int i = 100; i < 200; ++i) {
      auto r = t.insert("k" + std::to_string(i), "after");
      if (!r) break;
      last_ok = i;
      if (db.context().config->global_error->is_set()) break;
    }
    standin::clear_faults();
    ASSERT_GE(last_ok, 100);
    EXPECT_TRUE(db.context().config->global_error->is_set());
    key = "k" + std::to_string(last_ok);
    EXPECT_FALSE(t.insert("other", "x"));
  }
  Db db = open_or_die(standin_config_for(dir));
  auto t = *db.open_tree("t");
  auto g = t.get(key);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ(str(**g), "after");
}

}  // namespace
}  // namespace kelm::pagecache
