// A full-text index's changes are found by searches on other threads as
// soon as they return, while flushes move them to the engine's segments.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "index/fulltext_index.h"

namespace zudizid::index {
namespace {

using namespace zudizid::testing;
using Op = IndexChange::Kind;

std::vector<Uuid> hits(const Index& index, const std::string& text) {
  auto r = index.query({IndexQuery::FullText{text}});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<Uuid>{};
}

// A writer inserts one document at a time and hands each id to a reader
// thread, which must find it at once; meanwhile the changes are flushed
// again and again, so each search reads some from memory and some from the
// engine's segments.
TEST(FullTextRecentStress, EachChangeIsFoundAtOnceFromAnotherThreadAcrossFlushes) {
  auto opened = FullTextIndex::open(std::nullopt);
  ASSERT_TRUE(opened);
  std::unique_ptr<FullTextIndex> index = std::move(*opened);
  constexpr int kDocs = 300;
  std::atomic<int> written{-1};
  std::atomic<int> missed{0};
  std::thread reader([&] {
    for (int seen = 0; seen < kDocs;) {
      const int upto = written.load();
      for (; seen <= upto; ++seen) {
        auto found = hits(*index, "w" + std::to_string(seen));
        if (found != std::vector<Uuid>{id(seen + 1)}) ++missed;
      }
      std::this_thread::yield();
    }
  });
  std::thread flusher([&] {
    while (written.load() < kDocs - 1) {
      EXPECT_TRUE(index->flush());
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kDocs; ++i) {
    // Every other node is written over, so flushed documents are hidden
    // and replaced from memory too.
    ASSERT_TRUE(index->insert(Str("old w" + std::to_string(i)), id(i + 1)));
    if (i % 2 == 1) {
      const PropertyValue old = Str("old");
      const PropertyValue now = Str("new w" + std::to_string(i));
      const IndexChange rewrite[] = {{Op::Remove, &old, id(i + 1)}, {Op::Insert, &now, id(i + 1)}};
      ASSERT_TRUE(index->apply_changes(rewrite));
    }
    written.store(i);
  }
  reader.join();
  flusher.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(hits(*index, "old").size(), kDocs / 2);
  EXPECT_EQ(hits(*index, "new").size(), kDocs / 2);
  EXPECT_EQ(index->len(), static_cast<std::uint64_t>(kDocs));
}

}  // namespace
}  // namespace zudizid::index
