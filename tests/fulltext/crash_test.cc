// Crash safety of the index writer: a child process adds documents, deletes
// by term and commits (merges and garbage collection running), printing each
// acknowledged commit; it is killed with SIGKILL at a random moment. The
// reopened index holds exactly the documents of the last acknowledged commit
// or of the one after it. The child's operations follow a seeded generator,
// so the parent rebuilds what every commit holds.
// ZUDIZID_CRASH_ROUNDS (as every crash test) or CRASH_TEST_ROUNDS, and
// CRASH_TEST_WINDOW_US (the longest run before the kill) override the
// defaults.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "fulltext/core/index_reader.h"
#include "fulltext/directory/mmap_directory.h"
#include "fulltext/indexer/index_writer.h"
#include "segment_search_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/temp_dir.h"

#ifndef CRASH_TEST_DEFAULT_ROUNDS
#define CRASH_TEST_DEFAULT_ROUNDS 200
#endif

namespace fendral::indexer {
namespace {

using ::zudizid::testing::CrashChild;

constexpr int kCommits = 40;

Result<ManagedDirectory> open_dir(const std::string& path) {
  auto d = MmapDirectory::open(path);
  if (!d) return fail(FendralError::system_error("cannot open the directory"));
  return ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*d)));
}

std::string word(uint64_t n) { return "w" + std::to_string(n % 5); }

// The live ids after each commit of the child's sequence; entry 0 is the
// empty index before the first commit.
std::vector<std::set<uint64_t>> expected_states(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::set<uint64_t>> states{{}};
  std::set<uint64_t> live;
  uint64_t next = 0;
  for (int c = 0; c < kCommits; ++c) {
    uint32_t n = 1 + rng() % 40;
    for (uint32_t i = 0; i < n; ++i) live.insert(next++);
    if (rng() % 4 == 0) {
      uint64_t victim = rng() % 5;
      std::erase_if(live, [&](uint64_t id) { return id % 5 == victim; });
    }
    states.push_back(live);
  }
  return states;
}

[[noreturn]] void run_child(const std::string& path, uint32_t seed, int out) {
  auto say = [&](const std::string& line) {
    std::string l = line + "\n";
    if (write(out, l.data(), l.size()) < 0) _exit(3);
  };
  auto dir = open_dir(path);
  if (!dir) _exit(2);
  auto index = index::FendralIndex::open(*dir);
  if (!index) _exit(2);
  auto w = IndexWriter::create_with_workers(*index, 3 * 4'000'000, 2);
  if (!w) {
    say("E " + w.error().display());
    _exit(2);
  }
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  policy->min_layer_size = 1;
  (*w)->set_merge_policy(policy);
  std::mt19937 rng(seed);
  uint64_t next = 0;
  for (int c = 1; c <= kCommits; ++c) {
    uint32_t n = 1 + rng() % 40;
    for (uint32_t i = 0; i < n; ++i, ++next) {
      schema::CompactDoc d;
      if (!d.add_field_value(1, schema::OwnedValue(next)) ||
          !d.add_field_value(0, schema::OwnedValue(word(next) + " common")) || !(*w)->add_document(std::move(d))) {
        say("E add");
        _exit(1);
      }
    }
    if (rng() % 4 == 0) {
      if (!(*w)->delete_term(schema::Term::from_field_text(0, word(rng() % 5)))) _exit(1);
    }
    auto committed = (*w)->commit();
    if (!committed) {
      say("E " + committed.error().display());
      _exit(1);
    }
    say(std::to_string(c));
  }
  (*w)->wait_merging_threads();
  say("done");
  // Stay alive until killed: the parent decides when the process dies.
  for (;;) pause();
}

std::set<uint64_t> live_ids(const core::Searcher& s) {
  std::set<uint64_t> out;
  for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
    const auto& r = *s.segment_readers()[ord];
    for (uint32_t d = 0; d < r.max_doc(); ++d) {
      if (!r.is_alive(d)) continue;
      auto doc = s.doc({ord, d});
      EXPECT_TRUE(doc) << doc.error().display();
      if (!doc) continue;
      auto values = doc->field_values();
      EXPECT_TRUE(values) << values.error().display();
      if (!values) continue;
      for (const auto& [f, v] : *values) {
        if (f == 1) out.insert(std::get<uint64_t>(v.v));
      }
    }
  }
  return out;
}

TEST(IndexWriterCrash, KilledChildLeavesOneAcknowledgedCommit) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer refuses to start threads in a child forked from a
  // threaded process; the release build runs this test.
  GTEST_SKIP() << "fork after threads is not supported under the thread sanitizer";
#endif
  int rounds = ::zudizid::testing::crash_rounds(CRASH_TEST_DEFAULT_ROUNDS);
  if (const char* env = std::getenv("CRASH_TEST_ROUNDS")) rounds = std::atoi(env);
  uint32_t kill_window_us = 300'000;
  if (const char* env = std::getenv("CRASH_TEST_WINDOW_US")) kill_window_us = std::atoi(env);
  // A SIGKILL leaves the page cache intact, so fsync adds nothing to what
  // this test shows; on tmpfs each round commits many times, not a few.
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  std::mt19937 rng(20261211);
  for (int round = 0; round < rounds; ++round) {
    uint32_t seed = rng();
    SCOPED_TRACE(::testing::Message() << "round " << round << " seed " << seed);
    zudizid::testing::TempDir tmp("fendral-crash");
    std::string path = tmp.path().string();
    {
      auto dir = open_dir(path);
      ASSERT_TRUE(dir);
      ASSERT_TRUE(index::FendralIndex::create(*dir, fendral::testing::SearchFixture::make_schema(), {}));
    }
    auto child = CrashChild::fork([&](int out) { run_child(path, seed, out); });
    ASSERT_TRUE(child.started());
    // A child that has printed "done" only waits to be killed, so an earlier
    // kill shows the same state: the wait ends there.
    child.wait_for_kill_moment(std::chrono::microseconds(rng() % kill_window_us),
                               [](std::string_view text) { return text.find("done") != std::string_view::npos; });
    const int status = child.kill();
    const std::string& text = child.reported();
    ASSERT_EQ(text.find('E'), std::string::npos) << text;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    int acked = 0;
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      if (line != "done") acked = std::stoi(line);
      pos = end + 1;
    }

    auto dir = open_dir(path);
    ASSERT_TRUE(dir);
    auto index = index::FendralIndex::open(*dir);
    ASSERT_TRUE(index) << index.error().display();
    auto reader = core::IndexReader::open(*index);
    ASSERT_TRUE(reader) << reader.error().display();
    auto got = live_ids(*(*reader)->searcher());
    auto states = expected_states(seed);
    bool ok = got == states[acked] || (acked + 1 < static_cast<int>(states.size()) && got == states[acked + 1]);
    if (!ok) {
      std::string files;
      for (const auto& e : std::filesystem::directory_iterator(path)) files += e.path().filename().string() + " ";
      FAIL() << "acknowledged commit " << acked << ", found " << got.size() << " documents, expected "
             << states[acked].size() << "\nfiles: " << files << "\nmeta.json: "
             << zudizid::testing::read_file(tmp.path() / "meta.json");
    }
    // A new writer can take over the index.
    auto w = IndexWriter::create_with_workers(*index, 3 * 4'000'000, 1);
    ASSERT_TRUE(w) << w.error().display();
  }
}

}  // namespace
}  // namespace fendral::indexer
