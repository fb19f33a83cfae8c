// The index reader: searcher generations, warmers and their garbage
// collection, failed reloads, and reloads racing commits.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "fulltext/directory/mmap_directory.h"
#include "fulltext/directory/ram_directory.h"
#include "reader_fixture.h"
#include "tests/support/temp_dir.h"

namespace fendral::core {
namespace {

using testing::add_ids;
using testing::count_ids;
using testing::create_index;

// Linux caps a thread name at 15 characters plus the NUL, hence the 16 bytes. A pool name such as
// "fendral-warm-0" takes 14, so it comes back whole. The zeroed buffer gives an empty string if
// the call fails.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Records what it is called with; fails the warmings it is told to.
struct RecordingWarmer final : Warmer {
  // Warmings and collections can arrive on different threads, so both record under this lock.
  // collections_seen() takes it too, which lets a test poll while a collection may be running.
  std::mutex mu;
  // Generation ids in call order, with refused warmings included, because warm() records before it
  // decides to fail.
  std::vector<uint64_t> warmed;
  std::vector<std::string> threads;
  std::vector<std::vector<uint64_t>> collections;  // live ids of each garbage_collect
  // How many of the coming warm() calls to refuse; each refusal counts it down by one.
  int fail_next = 0;

  Result<void> warm(const Searcher& s) override {
    std::lock_guard lock(mu);
    warmed.push_back(s.generation()->generation_id);
    threads.push_back(thread_name());
    // The first comparison keeps the counter from dropping below zero. With 1, both comparisons
    // hold, the counter becomes 0 and this call fails; the next call stops at the first comparison
    // and succeeds.
    if (fail_next > 0 && fail_next-- > 0) return fail(FendralError::system_error("warming refused"));
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lock(mu);
    std::vector<uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id);
    // Sorted so that a test can compare against a fixed list, whatever order the live generations
    // come in.
    std::sort(ids.begin(), ids.end());
    collections.push_back(ids);
  }
  size_t collections_seen() {
    std::lock_guard lock(mu);
    return collections.size();
  }
};

TEST(IndexReader, GenerationsAndFailedReloads) {
  auto index = create_index(std::make_unique<RamDirectory>());
  // This shared_ptr has to live as long as the reader is used: the options do not keep a warmer
  // alive, as WithoutWarmersNoThreadStarts shows.
  auto warmer = std::make_shared<RecordingWarmer>();
  IndexReaderOptions options;
  options.warmers = {warmer};
  options.reload_on_meta_change = false;  // generation ids drawn by this test alone
  // Opening already builds and warms generation 0, so the warmer's list starts with 0 before any
  // reload.
  auto reader = IndexReader::open(index, options);
  ASSERT_TRUE(reader);
  auto first = (*reader)->searcher();
  EXPECT_TRUE(first->segment_readers().empty());
  EXPECT_EQ(first->generation()->generation_id, 0u);
  EXPECT_TRUE(first->generation()->segments.empty());

  auto w = indexer::IndexWriter::create_with_workers(index, 20'000'000, 1);
  ASSERT_TRUE(add_ids(**w, 0, 10));
  ASSERT_TRUE((*w)->commit());
  ASSERT_TRUE((*reader)->reload());
  auto second = (*reader)->searcher();
  EXPECT_EQ(second->generation()->generation_id, 1u);
  ASSERT_EQ(second->segment_readers().size(), 1u);
  // A reference into the searcher's own list. It stays valid because second is held to the end of
  // the test, and it is used again below to tell the old segment from the new one.
  const auto& seg = second->segment_readers()[0];
  EXPECT_EQ(second->generation()->segments.at(seg->segment_id()), std::nullopt);

  // A failing warmer fails the reload after the id is drawn; the id is not
  // handed out again and the current searcher stays.
  warmer->fail_next = 1;
  auto refused = (*reader)->reload();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), FendralError::system_error("warming refused").display());
  EXPECT_EQ((*reader)->searcher(), second);
  // The refused reload used up id 2, so this one gets 3. The warmer saw 2 as well, hence 0, 1, 2,
  // 3 below.
  ASSERT_TRUE((*reader)->reload());
  EXPECT_EQ((*reader)->searcher()->generation()->generation_id, 3u);
  EXPECT_EQ(warmer->warmed, (std::vector<uint64_t>{0, 1, 2, 3}));

  // A missing segment file fails the reload before any id is drawn.
  ASSERT_TRUE(add_ids(**w, 10, 20));
  ASSERT_TRUE((*w)->commit());
  auto meta = index.load_metas();
  ASSERT_TRUE(meta);
  // Points into meta->segments, so meta must outlive it. The segment wanted is the one the current
  // searcher does not have yet, since only the next reload needs to open it.
  const index::SegmentMeta* fresh = nullptr;
  for (const auto& m : meta->segments) {
    if (m.id() != seg->segment_id()) fresh = &m;
  }
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(index.directory().delete_file(fresh->relative_path(index::SegmentComponent::Postings)));
  EXPECT_FALSE((*reader)->reload());
  EXPECT_EQ((*reader)->searcher()->generation()->generation_id, 3u);
  // The old searcher still answers: ids 0 to 9 from the first commit are found, and 10 to 19 from
  // the second are not.
  EXPECT_EQ(count_ids(*(*reader)->searcher(), 0, 20), 10u);
  w->reset();
}

TEST(IndexReader, WithoutWarmersNoThreadStarts) {
  auto index = create_index(std::make_unique<RamDirectory>());
  auto reader = IndexReader::open(index);
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->reload());
  EXPECT_FALSE((*reader)->warming().gc_thread_started());
  // Two generations exist by now, from the opening and the reload, yet neither is recorded as
  // warmed when there is no warmer.
  EXPECT_TRUE((*reader)->warming().warmed_generation_ids().empty());

  // A warmer whose owner dropped it is forgotten and starts nothing either.
  IndexReaderOptions options;
  {
    // The only owning pointer ends with this block, before the reader is opened, although options
    // still lists the warmer.
    auto gone = std::make_shared<RecordingWarmer>();
    options.warmers = {gone};
  }
  auto reader2 = IndexReader::open(index, options);
  ASSERT_TRUE(reader2);
  EXPECT_FALSE((*reader2)->warming().gc_thread_started());
}

// By default a commit reaches the reader through the meta.json watch.
TEST(IndexReader, ReloadsWhenMetaChanges) {
  auto index = create_index(std::make_unique<RamDirectory>());
  auto reader = IndexReader::open(index);
  ASSERT_TRUE(reader);
  auto w = indexer::IndexWriter::create_with_workers(index, 20'000'000, 1);
  ASSERT_TRUE(add_ids(**w, 0, 5));
  ASSERT_TRUE((*w)->commit());
  // There is no reload() call here, so the watch has to do the work. The loop polls for at most
  // 100 * 50 ms = 5 s and leaves early once the five documents show; the check after it decides.
  for (int i = 0; i < 100 && (*reader)->searcher()->num_docs() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ((*reader)->searcher()->num_docs(), 5u);
  w->reset();
}

TEST(IndexReader, WarmingThreads) {
  auto index = create_index(std::make_unique<RamDirectory>());
  // Warming stays on the calling thread when the smaller of threads and warmers is 0 or 1: {1, 3}
  // and {4, 1} both give 1. {2, 3} and {3, 2} give 2, and named threads do the work.
  struct Case {
    size_t threads;
    size_t warmers;
    bool on_caller;
  } cases[] = {{0, 2, true}, {1, 3, true}, {4, 1, true}, {2, 3, false}, {3, 2, false}};
  const std::string caller = thread_name();
  for (const auto& c : cases) {
    // Owns the warmers for the length of one case; without it they would be gone before the reader
    // opens.
    std::vector<std::shared_ptr<RecordingWarmer>> warmers;
    IndexReaderOptions options;
    options.num_warming_threads = c.threads;
    for (size_t i = 0; i < c.warmers; ++i) {
      warmers.push_back(std::make_shared<RecordingWarmer>());
      options.warmers.push_back(warmers.back());
    }
    auto reader = IndexReader::open(index, options);
    ASSERT_TRUE(reader);
    // No more threads are expected than there are warmers: with 3 threads and 2 warmers only the
    // names ending in 0 and 1 are accepted.
    size_t pool = std::min(c.threads, c.warmers);
    for (const auto& w : warmers) {
      // Only generation 0 has been made, so each warmer must have been called exactly once.
      ASSERT_EQ(w->threads.size(), 1u);
      if (c.on_caller) {
        EXPECT_EQ(w->threads[0], caller) << c.threads << "/" << c.warmers;
      } else {
        bool named = false;
        // Which thread takes which warmer is not fixed, so any name of the pool will do.
        for (size_t i = 0; i < pool; ++i) named |= w->threads[0] == "fendral-warm-" + std::to_string(i);
        EXPECT_TRUE(named) << w->threads[0];
      }
    }
    EXPECT_TRUE((*reader)->warming().gc_thread_started());
    EXPECT_EQ((*reader)->warming().warmed_generation_ids(), std::set<uint64_t>{0});
  }
}

// A warmer that throws, on the caller or on a warming thread, fails the
// opening with ErrorInThread; the exception never ends the process.
TEST(IndexReader, ThrowingWarmerFailsTheWarming) {
  struct ThrowingWarmer final : Warmer {
    Result<void> warm(const Searcher&) override { throw std::runtime_error("warmer bug"); }
    void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
  };
  auto index = create_index(std::make_unique<RamDirectory>());
  // With two warmers, 1 keeps the warming on the caller and 2 moves it to warming threads, so both
  // places where the exception can surface are covered.
  for (size_t threads : {1, 2}) {
    IndexReaderOptions options;
    options.num_warming_threads = threads;
    auto fine = std::make_shared<RecordingWarmer>();
    auto throwing = std::make_shared<ThrowingWarmer>();
    options.warmers = {fine, throwing};
    auto reader = IndexReader::open(index, options);
    ASSERT_FALSE(reader) << threads;
    // The expected text is the same on both paths and does not carry the exception's own "warmer
    // bug".
    EXPECT_EQ(reader.error().display(), FendralError::error_in_thread("Any { .. }").display()) << threads;
  }
}

// Generations handed to the warmers are collected once released, and only
// then.
TEST(IndexReader, GarbageCollectionAfterRelease) {
  auto index = create_index(std::make_unique<RamDirectory>());
  auto warmer = std::make_shared<RecordingWarmer>();
  IndexReaderOptions options;
  options.warmers = {warmer};
  options.reload_on_meta_change = false;
  auto reader = IndexReader::open(index, options);
  ASSERT_TRUE(reader);
  auto held = (*reader)->searcher();
  ASSERT_TRUE((*reader)->reload());  // generation 1; 0 stays held
  // That nothing is collected can only be shown by waiting a while and finding the count still at
  // zero.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(warmer->collections_seen(), 0u) << "every warmed generation is alive";

  held.reset();  // generation 0 is released
  // The release counts at once, while the collection comes later from another thread, so the loop
  // below polls for up to 50 * 100 ms = 5 s.
  EXPECT_EQ((*reader)->generations().live_count(), 1u);
  for (int i = 0; i < 50 && warmer->collections_seen() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(warmer->collections_seen(), 1u);
  // The warmer is handed the generations that remain, not the released ones: generation 1 is
  // alive, 0 is gone.
  EXPECT_EQ(warmer->collections[0], std::vector<uint64_t>{1});
  EXPECT_EQ((*reader)->warming().warmed_generation_ids(), std::set<uint64_t>{1});
}

// Reloads from several threads (and the directory's meta.json watch) while
// commits go on: a thread never sees the searcher's commit go backwards, and
// a reload begun after a commit was acknowledged sees that commit.
TEST(IndexReaderStress, ReloadsDuringCommitsNeverGoBackwards) {
  // Declared first and therefore destroyed last, after the index, the reader and the writer that
  // use its files.
  zudizid::testing::TempDir tmp("fendral-reload");
  auto mmap = MmapDirectory::open(tmp.path().string());
  ASSERT_TRUE(mmap);
  auto index = create_index(std::make_unique<MmapDirectory>(std::move(*mmap)));
  auto reader = IndexReader::open(index);
  ASSERT_TRUE(reader);
  auto w = indexer::IndexWriter::create_with_workers(index, 30'000'000, 2);
  ASSERT_TRUE(w);

  constexpr int kCommits = 15;
  constexpr uint64_t kPerCommit = 20;
  // Opstamp of the latest commit that has returned. The main thread stores it only after commit()
  // succeeds.
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reloads{0};
  std::vector<std::thread> reloaders;
  for (int t = 0; t < 3; ++t) {
    reloaders.emplace_back([&] {
      uint64_t seen_opstamp = 0;
      uint64_t seen_docs = 0;
      while (!done.load()) {
        // Must be read before the reload. Read afterwards, it could name a commit that finished in
        // between, and the check against the searcher would fail without any error in the reader.
        uint64_t ack = acknowledged.load();
        auto ok = (*reader)->reload();
        ASSERT_TRUE(ok) << ok.error().display();
        // Another thread or the watch may have put in a newer searcher since this thread's reload,
        // so the checks below ask for "at least" and not for equality.
        auto s = (*reader)->searcher();
        ASSERT_GE(s->opstamp(), seen_opstamp);
        ASSERT_GE(s->opstamp(), ack);
        // This test only adds documents, so the live count can never shrink either.
        ASSERT_GE(s->num_docs(), seen_docs);
        seen_opstamp = s->opstamp();
        seen_docs = s->num_docs();
        reloads.fetch_add(1);
      }
    });
  }
  for (int c = 0; c < kCommits; ++c) {
    ASSERT_TRUE(add_ids(**w, c * kPerCommit, (c + 1) * kPerCommit));
    auto op = (*w)->commit();
    ASSERT_TRUE(op) << op.error().display();
    acknowledged.store(*op);
  }
  done = true;
  for (auto& t : reloaders) t.join();
  // Guards against a pass in which no reload ran to its end beside the commits.
  EXPECT_GT(reloads.load(), 0u);
  ASSERT_TRUE((*reader)->reload());
  auto s = (*reader)->searcher();
  EXPECT_EQ(s->opstamp(), acknowledged.load());
  // 15 commits of 20 documents with ids that do not overlap (0 to 19, 20 to 39 and so on) make
  // 300.
  EXPECT_EQ(s->num_docs(), kCommits * kPerCommit);
  w->reset();
}

}  // namespace
}  // namespace fendral::core
