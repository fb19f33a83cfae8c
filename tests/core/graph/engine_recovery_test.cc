// Log analysis, the choice of records to replay and the restored clocks.
#include <gtest/gtest.h>

#include "../index/fixtures.h"
#include "common/log.h"
#include "graph/recovery_analysis.h"

namespace zudizid::graph {
namespace {

using namespace zudizid::testing;
using wal::WalRecord;

// The builders below take the transaction id first, so begin(3, 7) is transaction 3 at timestamp
// 7. A checkpoint carries a timestamp but no transaction id.
WalRecord begin(std::uint64_t tx, std::uint64_t ts) { return WalRecord(wal::Begin{tx, ts}); }
WalRecord commit(std::uint64_t tx, std::uint64_t ts) { return WalRecord(wal::Commit{tx, ts}); }
WalRecord abort_tx(std::uint64_t tx) { return WalRecord(wal::Abort{tx}); }
WalRecord insert(std::uint64_t tx, int n) { return WalRecord(wal::InsertNode{tx, node(n, "L")}); }
WalRecord insert_edge(std::uint64_t tx, int n) { return WalRecord(wal::InsertEdge{tx, edge(n, 1, 2, "T")}); }
WalRecord checkpoint(std::uint64_t ts) { return WalRecord(wal::Checkpoint{ts, {}}); }

// Compares the whole message, so a change to the wording or to a count in it fails the test.
bool logged(const log::ScopedCapture& cap, std::string_view message) {
  for (const auto& r : cap.records())
    if (r.message == message) return true;
  return false;
}

TEST(EngineRecoveryAnalysis, Table) {
  struct Case {
    const char* name;
    std::vector<WalRecord> log;
    // A transaction with an Abort belongs in neither set, even if a Commit came before it. One
    // with records but no Commit or Abort is uncommitted.
    std::set<std::uint64_t> committed, uncommitted;
    // The highest values in the whole log, whatever became of their transactions: an aborted
    // begin(1, 2) still gives 2 and 1.
    std::uint64_t max_ts, max_tx;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}, 0, 0},
      {"only begin and data", {begin(3, 7), insert(3, 1)}, {}, {3}, 7, 3},
      {"commit without begin", {insert(4, 1), commit(4, 9)}, {4}, {}, 9, 4},
      {"begin, abort", {begin(1, 2), insert(1, 1), abort_tx(1)}, {}, {}, 2, 1},
      // A commit that failed to apply is aborted after its Commit record.
      {"commit, then abort", {begin(1, 2), insert(1, 1), commit(1, 3), abort_tx(1)}, {}, {}, 3, 1},
      {"checkpoint raises the timestamp only", {begin(1, 2), commit(1, 3), checkpoint(40)}, {1}, {}, 40, 1},
      {"mixed", {begin(1, 1), begin(2, 2), commit(2, 5), insert(1, 1)}, {2}, {1}, 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before analyse_wal runs, since the messages checked below are logged during that
    // call.
    log::ScopedCapture cap;
    WalAnalysis a = analyse_wal(c.log);
    EXPECT_EQ(a.committed, c.committed);
    EXPECT_EQ(a.uncommitted, c.uncommitted);
    EXPECT_EQ(a.total_records, c.log.size());
    EXPECT_EQ(a.max_timestamp, c.max_ts);
    EXPECT_EQ(a.max_tx_id, c.max_tx);
    EXPECT_TRUE(logged(cap, "Starting WAL recovery..."));
    // Checks both directions: the message must appear for an empty log and be absent for any
    // other.
    EXPECT_EQ(logged(cap, "WAL is empty, nothing to recover"), c.log.empty());
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(cap, fmt::format("Recovery analysis: {} total records, {} committed txs, {} uncommitted txs",
                                          c.log.size(), c.committed.size(), c.uncommitted.size())));
    }
  }
}

// Transaction 1 commits at 3, 2 aborts, and 5 has no Begin but commits at 4 and again at 6. That
// leaves the data records at positions 1, 4 and 7, in log order.
TEST(EngineRecoveryReplay, CommittedDataInFileOrderWithLatestCommitTimestamp) {
  std::vector<WalRecord> log = {begin(1, 1), insert(1, 10), begin(2, 2), insert(2, 20),
                                insert_edge(1, 30), commit(1, 3), abort_tx(2), insert(5, 50),
                                commit(5, 4), commit(5, 6)};
  auto ops = replay_ops(log);
  ASSERT_EQ(ops.size(), 3u);
  // Compares addresses: an op points into the log passed in, so it is usable only while that
  // vector stays alive and unmoved.
  EXPECT_EQ(ops[0].record, &log[1]);
  EXPECT_EQ(ops[0].commit_timestamp, 3u);
  EXPECT_EQ(ops[1].record, &log[4]);
  EXPECT_EQ(ops[2].record, &log[7]);
  EXPECT_EQ(ops[2].commit_timestamp, 6u) << "a later Commit of the same id wins";

  // Transactions at or below the applied watermark are never replayed again.
  auto rest = replay_ops(log, 3);
  // With the watermark at 3, transaction 1 (committed at 3) drops out and transaction 5 stays,
  // because its latest commit, 6, is what counts.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].record, &log[7]);
  EXPECT_TRUE(replay_ops(log, 6).empty());

  // An Abort after a Commit takes the transaction out of the replay.
  log.push_back(abort_tx(1));
  // Computed afresh because push_back may move the records, which would leave the pointers in ops
  // and rest dangling.
  auto left = replay_ops(log);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].record, &log[7]);
}

TEST(EngineRecoveryClocks, Table) {
  WalAnalysis empty;
  WalAnalysis busy;
  busy.max_timestamp = 10;
  busy.max_tx_id = 4;
  WalAnalysis full;
  full.max_timestamp = UINT64_MAX;
  full.max_tx_id = UINT64_MAX;
  struct Case {
    const char* name;
    // Either may be absent: stored is the saved counter, seen the highest timestamp found in keys
    // and versions.
    std::optional<std::uint64_t> stored, seen;
    const WalAnalysis* a;
    std::uint64_t ts;
  };
  // A stored counter is already the next value, while a timestamp seen or logged is a used one and
  // counts plus one. Stored 5 against a logged 10 gives max(5, 11) = 11. At UINT64_MAX the result
  // stays there rather than wrapping to 0.
  const Case ts_cases[] = {
      {"new database", std::nullopt, std::nullopt, &empty, 1},
      {"stored wins when larger", 50, std::nullopt, &busy, 50},
      {"log wins when larger", 5, std::nullopt, &busy, 11},
      {"no counter: ts keys and versions", std::nullopt, 30, &busy, 31},
      {"no counter: log above keys", std::nullopt, 3, &busy, 11},
      {"saturates", std::nullopt, std::nullopt, &full, UINT64_MAX},
  };
  for (const auto& c : ts_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restore_next_timestamp(c.stored, c.seen, *c.a), c.ts);
  }
  // Transaction ids follow the same rule: stored 2 against a logged 4 gives 5, and stored 9 stays
  // 9.
  EXPECT_EQ(restore_next_tx_id(std::nullopt, empty), 1u);
  EXPECT_EQ(restore_next_tx_id(2, busy), 5u);
  EXPECT_EQ(restore_next_tx_id(9, busy), 9u);
  EXPECT_EQ(restore_next_tx_id(std::nullopt, full), UINT64_MAX);

  EXPECT_EQ(parse_ts_key_number("42"), 42u);
  EXPECT_EQ(parse_ts_key_number("+7"), 7u);
  // The whole text must be digits after at most one plus sign. The last entry has only digits but
  // exceeds the 64-bit maximum, so it must be refused rather than wrapped.
  for (const char* bad : {"", "+", "-1", "1a", " 1", "99999999999999999999"})
    EXPECT_FALSE(parse_ts_key_number(bad)) << bad;
}

}  // namespace
}  // namespace zudizid::graph
