/*
 * Checks that ids survive the trip between text and bytes, that malformed text is refused with an
 * exact message, and that generated ids do not repeat. The accepted text forms must all yield one
 * canonical string. Comparison is held against that of the byte arrays, and the tests for distinct
 * ids lean on it, since they collect ids in a std::set, which treats two ids as duplicates when
 * neither orders before the other. The last test also needs a child process and a second thread.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

namespace zudizid::common {
namespace {

constexpr const char* kCanonical = "00112233-4455-6677-8899-aabbccddeeff";

TEST(Uuid, ParsesEveryTextForm) {
  for (const char* text : {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
                           "00112233445566778899aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}",
                           "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text << ": " << id.error();
    EXPECT_EQ(id->to_string(), kCanonical) << text;
    // The two end bytes differ, so reversed byte order would show here.
    EXPECT_EQ(id->bytes()[0], 0x00);
    EXPECT_EQ(id->bytes()[15], 0xff);
  }
}

TEST(Uuid, RejectsMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions of bad characters count from 1 over the whole input, prefix included: after
  // "urn:uuid:" (9) and seven digits the bad one is at 17. Groups count from 0, and the first one
  // of wrong length is named. A multi-byte character is quoted whole.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0011223344556677", "invalid length: expected length 32 for simple format, found 16"},
      {"00112233-4455-6677-8899", "invalid group count: expected 5, found 4"},
      {"0011223-34455-6677-8899-aabbccddeeff", "invalid group length in group 0: expected 8, found 7"},
      {"00112233-4455-6677-8899-aabbccddeef", "invalid group length in group 4: expected 12, found 11"},
      {"0011223g-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 8"},
      {"{00112233445566778899aabbccddeeff}", "invalid group count: expected 5, found 1"},
      // Shaped like the canonical form, with a bad character in its last
      // digit, in a digit pair's first place, or a hyphen out of place.
      {"00112233-4455-6677-8899-aabbccddeefg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      {"00112233-4455-6677-8899-aabbccddee\xC3\xA9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xC3\xA9` at 35"},
      {"00112233-4455-6677-8899-aabbccdd-eff", "invalid group count: expected 5, found 6"},
      {"urn:uuid:0011223\xC3\xA9-4455-6677-8899-aabbccddeeff",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xC3\xA9` at 17"},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error(), c.error);
  }
  // from_slice takes exactly 16 bytes, so one too few is an error rather than padded.
  uint8_t fifteen[15] = {};
  EXPECT_EQ(Uuid::from_slice(fifteen).error(), "invalid length: expected 16 bytes, found 15");
}

// Ids compare as their bytes do, unsigned, first byte first: pairs that
// differ in one byte at each position, in the high and the low bit, and
// random pairs against the arrays' own order.
TEST(Uuid, OrderAndEqualityFollowTheBytes) {
  std::vector<std::pair<Uuid, Uuid>> pairs;
  for (size_t at = 0; at < 16; ++at) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Uuid::Bytes lo{}, hi{};
      // 0x5a has both tested bits clear, so lo stays 0x5a while hi becomes 0x5b or 0xda. The
      // second pair would come out reversed if bytes were compared as signed.
      lo.fill(0x5a);
      hi = lo;
      lo[at] = static_cast<uint8_t>(lo[at] & ~bit);
      hi[at] = static_cast<uint8_t>(hi[at] | bit);
      pairs.emplace_back(Uuid(lo), Uuid(hi));
    }
  }
  // Random pairs differ in many bytes at once, which shows whether the first differing byte
  // decides; the pairs above differ in one byte only.
  for (int i = 0; i < 1000; ++i) pairs.emplace_back(Uuid::new_v4(), Uuid::new_v4());
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(a <=> b, a.bytes() <=> b.bytes()) << a.to_string() << " " << b.to_string();
    EXPECT_EQ(b <=> a, b.bytes() <=> a.bytes());
    EXPECT_EQ(a == b, a.bytes() == b.bytes());
    EXPECT_TRUE(a == Uuid(a.bytes()));
    EXPECT_EQ(a <=> Uuid(a.bytes()), std::strong_ordering::equal);
  }
  // These also require construction and comparison to work at compile time.
  static_assert(Uuid() == Uuid());
  static_assert(Uuid() < Uuid(Uuid::Bytes{1}));
}

TEST(Uuid, CanonicalTextParsesBackToTheSameId) {
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    EXPECT_EQ(Uuid::parse(text).value(), id);
    // The cast matters because toupper is undefined for negative values other than EOF. Hyphens
    // pass through unchanged.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(Uuid::parse(text).value(), id);
  }
}

TEST(Uuid, RandomIdsAreVersion4AndDistinct) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::new_v4();
    EXPECT_EQ(id.version(), 4);
    // The top two bits of byte 8 are the variant and must be 10, so that byte lies in 0x80 to
    // 0xBF.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80);
    EXPECT_EQ(*Uuid::parse(id.to_string()), id);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Ids come from a per-thread block of random bytes: a fork child must not
// repeat the ids its parent hands out next, nor may other threads.
TEST(Uuid, RandomIdsDifferAcrossForkAndThreads) {
  (void)Uuid::new_v4();  // the parent's block now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Uuid id = Uuid::new_v4();
    // _exit skips the exit handlers and stdio flushing the child inherited from the test process.
    // A short write turns into exit status 1, which the parent checks below.
    _exit(write(fds[1], id.bytes().data(), 16) == 16 ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 if the child dies before writing, instead
  // of blocking for ever.
  close(fds[1]);
  std::array<uint8_t, 16> got{};
  ASSERT_EQ(read(fds[0], got.data(), 16), 16);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's id goes in first, so a parent that repeats it fails on insert, whose second is
  // false for a duplicate.
  std::set<Uuid> seen{*Uuid::from_slice(got)};
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(seen.insert(Uuid::new_v4()).second);

  std::vector<Uuid> other(64);
  // The thread only fills the vector; joining before the loop below makes its writes visible and
  // keeps the set on one thread.
  std::thread([&] {
    for (Uuid& id : other) id = Uuid::new_v4();
  }).join();
  for (const Uuid& id : other) EXPECT_TRUE(seen.insert(id).second);
}

}  // namespace
}  // namespace zudizid::common
