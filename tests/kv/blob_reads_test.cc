// A leaf read back from a blob file: its large values are slices of the
// blob's one buffer, its small ones copies, and a large value stays right
// after its leaf is rewritten and the node it was read into is gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kv_test_util.h"

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;

IVec get_or_die(const Tree& t, std::string_view key) {
  auto v = t.get(key);
  if (!v || !*v) throw std::runtime_error("missing key " + std::string(key));
  return std::move(**v);
}

TEST(TreeBlobReads, LargeValuesShareTheBlobBufferAndOutliveTheirNode) {
  auto dir = fresh_dir("blob_reads");
  // Segments of 64 KiB send a body over about 16 KiB to a blob file.
  config::Config cfg = config_for(dir);
  cfg.segment_size(1 << 16);
  const std::string big_a(10000, 'a'), big_b(12000, 'b'), small(200, 's');
  {
    Db db = open_or_die(cfg);
    auto t = *db.open_tree("t");
    ASSERT_TRUE(t.insert("a", big_a));
    ASSERT_TRUE(t.insert("b", big_b));
    ASSERT_TRUE(t.insert("c", small));
    // Enough further links that the leaf is written whole, as one blob.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(t.insert("e" + std::to_string(100 + i), "f"));
  }
  ASSERT_FALSE(std::filesystem::is_empty(dir / "blobs"));

  IVec held;
  {
    Db db = open_or_die(cfg);
    auto t = *db.open_tree("t");
    IVec a = get_or_die(t, "a"), b = get_or_die(t, "b"), c = get_or_die(t, "c");
    EXPECT_EQ(str(a), big_a);
    EXPECT_EQ(str(b), big_b);
    EXPECT_EQ(str(c), small);
    ASSERT_FALSE(c.is_inline());
    // One more reference to `a` is one more on `b`'s buffer: the same one.
    // The small value has a buffer of its own.
    const uint64_t b_refs = b.ref_count_for_test(), c_refs = c.ref_count_for_test();
    {
      IVec extra = a;
      EXPECT_EQ(b.ref_count_for_test(), b_refs + 1);
      EXPECT_EQ(c.ref_count_for_test(), c_refs);
    }
    held = a;
    a = b = c = IVec();

    // Rewrite the leaf (the unchanged large value kept by reference), drop
    // `b`'s slice, and write enough to replace the node read from the blob.
    ASSERT_TRUE(t.remove("b"));
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(t.insert("d" + std::to_string(100 + i), std::string(300, 'x')));
    ASSERT_TRUE(db.flush());
    EXPECT_EQ(str(get_or_die(t, "a")), big_a);
    EXPECT_FALSE(*t.get("b"));
  }
  // The engine is gone; the value handed out keeps its buffer.
  EXPECT_EQ(str(held), big_a);

  Db db = open_or_die(cfg);
  auto t = *db.open_tree("t");
  EXPECT_EQ(str(get_or_die(t, "a")), big_a);
  EXPECT_FALSE(*t.get("b"));
  EXPECT_EQ(str(get_or_die(t, "c")), small);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(str(get_or_die(t, "d" + std::to_string(100 + i))), std::string(300, 'x'));
}

}  // namespace
}  // namespace kelm
