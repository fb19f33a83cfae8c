// TransactionCommitter: what a transaction needs of the commit module of its
// graph. commit::Committer is the graph's; tests give their own.
//
//   auto tx = transaction::Transaction::begin(committer, reader);
//
// The clocks are drawn with one fetch-and-add each (a transaction id and a
// start timestamp at begin). submit_commit follows the commit ordering
// contract of commit_group.h: a commit's validation step runs under the
// commit exclusion, after every earlier commit has been applied and just
// before its own commit timestamp is drawn.
#pragma once

#include <atomic>
#include <cstdint>

#include "commit/active_transactions.h"
#include "commit/commit_stages.h"
#include "lock_manager/lock_manager.h"

namespace zudizid::commit {

class TransactionCommitter {
 public:
  virtual ~TransactionCommitter() = default;

  // The two logical clocks.
  virtual std::atomic<std::uint64_t>& next_tx_id() = 0;
  virtual std::atomic<std::uint64_t>& next_timestamp() = 0;
  // Every transaction is registered here from begin until it ends.
  virtual ActiveTransactions& active_transactions() = 0;
  // The node locks Serializable transactions take.
  virtual lock_manager::LockManager& lock_manager() = 0;

  // Logs and applies one commit in commit order and returns its result;
  // blocks until then.
  virtual DbResult<void> submit_commit(CommitRequest request) = 0;
  // Appends the Abort record of `tx_id` without waiting for it to be
  // durable (recovery leaves a transaction without a Commit record out all
  // the same).
  virtual DbResult<void> append_abort(std::uint64_t tx_id) = 0;
  // Stores both clocks (never lowering them), taking the commit exclusion
  // that every writer of the stored clocks holds.
  virtual DbResult<void> store_clocks() = 0;
};

}  // namespace zudizid::commit
