/*
 * Checks an immutable-style byte string and the error type that carries it, both by exact value.
 * The byte-string tests build values below and above the inline capacity, then compare bytes,
 * order, hashes and reference counts, so a change of storage form must not show in the contents.
 * The error tests fix the exact display and debug texts, and what a clone keeps of an operating
 * system error. Each test builds its own values, so they can run in any order.
 */
#include "kv/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <compare>
#include <string>

namespace kelm {
namespace {

TEST(IVec, FormsAndOrder) {
  constexpr size_t kIn = IVec::kInlineCapacity;
  std::string fits(kIn, 'x'), over(kIn + 1, 'x');
  EXPECT_TRUE(IVec::from_slice(fits).is_inline());
  EXPECT_FALSE(IVec::from_slice(over).is_inline());
  EXPECT_EQ(IVec::from_slice(over).view(), over);
  EXPECT_EQ(IVec(), IVec::from_slice(""));
  EXPECT_EQ(IVec().debug(), "[]");
  EXPECT_LT(IVec::from_slice("ab"), IVec::from_slice("abc"));
  EXPECT_LT(IVec::from_slice("abc"), IVec::from_slice("abd"));
  // Bytes compare as unsigned: 0x7f is 127 and 0x80 is 128, whereas a signed char would make 0x80
  // negative and sort it first.
  EXPECT_LT(IVec::from_slice("\x7f"), IVec::from_slice("\x80"));
  EXPECT_EQ(IVec::from_slice(std::string_view("\x01\x02\xff", 3)).debug(), "[1, 2, 255]");
  EXPECT_EQ(IVec::from_slice(std::string_view("\x01\x02", 2)).debug(true), "[\n    1,\n    2,\n]");
}

TEST(IVec, SharedBufferCounts) {
  IVec a = IVec::from_slice(std::string(IVec::kInlineCapacity + 2, 'q'));
  {
    IVec b = a, c = a;
    EXPECT_EQ(a.ref_count_for_test(), 3u);
    // The right-hand value has its own buffer, so equal hashes here must come from the bytes and
    // not from the buffer's address.
    EXPECT_EQ(b.hash(), IVec::from_slice(std::string(IVec::kInlineCapacity + 2, 'q')).hash());
  }
  // Leaving the block destroyed b and c, and each gave back its reference.
  EXPECT_EQ(a.ref_count_for_test(), 1u);
  std::vector<uint8_t> v(100, 7);
  IVec d = IVec::from_vec(std::move(v));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(d.size(), 100u);
}

// A slice is a copy when it fits inline and otherwise shares the buffer (a
// slice of a slice too); either form compares and hashes by its bytes only.
TEST(IVec, SlicesShareLongBuffers) {
  std::string text;
  // The repeating alphabet makes a wrong offset visible: neighbouring positions hold different
  // letters, and only shifts by a multiple of 26 look alike.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  IVec whole = IVec::from_slice(text);
  struct Case {
    size_t off, len;
    bool shared;
  };
  constexpr size_t kIn = IVec::kInlineCapacity;
  // Lengths kIn and kIn + 1 sit on either side of the copy-or-share boundary; {50, 50} and {1, 99}
  // both end exactly at byte 100, the end of the buffer.
  const Case cases[] = {{0, 0, false}, {5, kIn, false}, {0, kIn + 1, true}, {50, 50, true}, {1, 99, true}};
  for (const auto& c : cases) {
    IVec s = IVec::slice(whole, c.off, c.len);
    const IVec fresh = IVec::from_slice(text.substr(c.off, c.len));
    EXPECT_EQ(s.view(), text.substr(c.off, c.len)) << c.off << " " << c.len;
    EXPECT_EQ(!s.is_inline(), c.shared);
    EXPECT_EQ(s, fresh);
    EXPECT_EQ(s.hash(), fresh.hash());
    EXPECT_EQ(s <=> fresh, std::strong_ordering::equal);
  }
  IVec mid = IVec::slice(whole, 10, 80);
  IVec inner = IVec::slice(mid, 30, 40);
  // Offsets add up through nested slices: 10 into whole plus 30 into mid is byte 40 of the text.
  EXPECT_EQ(inner.view(), text.substr(40, 40));
  // The three holders are whole, mid and inner; inner counts on the same buffer, not on one
  // belonging to mid.
  EXPECT_EQ(whole.ref_count_for_test(), 3u);
  whole = IVec();
  mid = IVec();
  EXPECT_EQ(inner.view(), text.substr(40, 40));  // the last slice keeps the buffer
  EXPECT_EQ(inner.ref_count_for_test(), 1u);
}

TEST(Error, DisplayAndDebug) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  };
  // Collection names print as decimal byte values, so "edges" becomes 101, 100, 103, 101, 115,
  // while text arguments are quoted in the debug form only.
  const Case cases[] = {
      {Error::collection_not_found(IVec::from_slice("edges")), "Collection [101, 100, 103, 101, 115] does not exist",
       "CollectionNotFound([101, 100, 103, 101, 115])"},
      {Error::collection_not_found(IVec()), "Collection [] does not exist", "CollectionNotFound([])"},
      {Error::unsupported("x"), "Unsupported: x", "Unsupported(\"x\")"},
      {Error::reportable_bug("oops"), "Unexpected bug has happened: oops. PLEASE REPORT THIS BUG!",
       "ReportableBug(\"oops\")"},
      {Error::corruption(), "Read corrupted data at file offset None backtrace ()", "Corruption { at: None, bt: () }"},
      {Error::corruption(DiskPtr::blob_at(10, 7)), "Read corrupted data at file offset Some(Blob(10, 7)) backtrace ()",
       "Corruption { at: Some(Blob(10, 7)), bt: () }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, CloneOfOsErrorKeepsKindAndDebugText) {
  Error e = Error::io(zudizid::common::IoError::from_os(ENOENT));
  EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
  Error c = e.clone();
  // The clone's display embeds the debug form of the original error, so the two display texts
  // differ; code that must recognise the error should use the kind, which survives cloning.
  EXPECT_EQ(c.display(), "IO error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(c.get_if<Error::Io>()->error.kind(), zudizid::common::IoErrorKind::NotFound);
}

}  // namespace
}  // namespace kelm
