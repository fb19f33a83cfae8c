// Damage to the records logged after a checkpoint: bit flips, truncations
// and overwrites at random places. Each open either recovers exactly the
// records of the frames that end before the first damaged byte or fails
// with a clear error; a damaged record is never read back changed.
// ZUDIZID_WAL_FUZZ_ROUNDS sets the number of rounds (CI runs a few hundred).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/log.h"
#include "wal/frame.h"
#include "wal/wal.h"
#include "wal_test_util.h"

namespace zudizid::wal {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

int rounds() {
  const char* env = std::getenv("ZUDIZID_WAL_FUZZ_ROUNDS");
  return env != nullptr ? std::atoi(env) : 500;
}

std::vector<WalRecord> batch_records(std::uint64_t tx, std::mt19937& rng) {
  Node n{common::Uuid::new_v4(), "Person", {{"k", PropertyValue::integer(static_cast<std::int64_t>(rng()))}},
         NodeKind::Individual};
  return {WalRecord(Begin{tx, 2 * tx}), WalRecord(InsertNode{tx, n}), WalRecord(Commit{tx, 2 * tx + 1})};
}

TEST(WalFuzz, DamageAfterACheckpointRecoversThePrefixOrFails) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  TempDir dir;
  const auto path = dir.path() / "zovov.wal";
  log::ScopedCapture quiet(log::Level::Error);
  for (int round = 0, n = rounds(); round < n; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(path);
    // Records applied before the checkpoint, then the ones logged after it.
    std::vector<WalRecord> logged;
    std::vector<std::uint64_t> frame_ends;  // end offset of each record's frame
    {
      auto wal = Wal::open(path);
      ASSERT_TRUE(wal);
      for (std::uint64_t tx = 1; tx <= 3; ++tx) ASSERT_TRUE((*wal)->append_batch(batch_records(tx, rng)));
      ASSERT_TRUE((*wal)->restart());
      const int batches = 1 + static_cast<int>(rng() % 6);
      for (int b = 0; b < batches; ++b) {
        auto records = batch_records(10 + b, rng);
        ASSERT_TRUE((*wal)->append_batch(records));
        std::string json;
        std::uint64_t end = frame_ends.empty() ? kLogHeaderSize : frame_ends.back();
        for (auto& r : records) {
          json.clear();
          r.to_json(json);
          end += kCheckedFrameHeaderSize + json.size();
          frame_ends.push_back(end);
          logged.push_back(std::move(r));
        }
      }
      ASSERT_EQ((*wal)->position(), frame_ends.back());
    }
    const std::string clean = read_file(path);
    std::string bytes = clean;
    // Damage lands on the frames and the first zeros preallocated past
    // them; the rest of the zeros stay behind as they are.
    const auto size = std::min<std::size_t>(bytes.size(), frame_ends.back() + 64);
    switch (rng() % 3) {
      case 0:  // a bit flip anywhere, the header included
        bytes[rng() % size] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // a truncation
        bytes.resize(kLogHeaderSize + rng() % (size - kLogHeaderSize));
        break;
      default: {  // an overwrite of a run of bytes with noise
        const std::size_t at = rng() % size;
        const std::size_t len = 1 + rng() % std::min<std::size_t>(64, size - at);
        for (std::size_t i = 0; i < len; ++i) bytes[at + i] = static_cast<char>(rng());
      }
    }
    std::size_t first_bad = 0;
    while (first_bad < bytes.size() && bytes[first_bad] == clean[first_bad]) ++first_bad;
    std::size_t whole = 0;  // records whose frames end before the damage
    while (whole < frame_ends.size() && frame_ends[whole] <= first_bad) ++whole;
    write_file(path, bytes);

    auto wal = Wal::open(path);
    if (!wal) {
      const std::string text = wal.error().display();
      EXPECT_TRUE(text.find("WAL is corrupted at offset") != std::string::npos ||
                  text.find("WAL begins with neither the log header nor a record") != std::string::npos)
          << text;
      EXPECT_LT(first_bad, size) << "an undamaged log must open";
      continue;
    }
    auto back = (*wal)->read_all();
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->size(), whole) << "first damaged byte " << first_bad << " of " << size;
    for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ((*back)[i], logged[i]) << i;
  }
}

}  // namespace
}  // namespace zudizid::wal
