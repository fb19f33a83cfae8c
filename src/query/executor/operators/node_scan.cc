/*
 * Hands out nodes one at a time from a buffer, refilled with one storage batch whenever it runs
 * dry; cancellation is checked once per refill, not per node.
 */
#include "query/executor/operators/node_scan.h"

#include "common/cancel.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::operators {

std::optional<DbResult<Node>> NodeScanOperator::next() {
  if (buffer_.empty()) {
    if (exhausted_) return std::nullopt;
    if (common::cancel_requested()) return DbResult<Node>(std::unexpected(statement_cancelled()));
    auto batch = graph_.node_record_batch(resume_key_, batch_size_, label_, properties_ ? &*properties_ : nullptr);
    if (!batch) return DbResult<Node>(std::unexpected(std::move(batch.error())));
    resume_key_ = std::move(batch->resume_key);
    // No resume key marks the last batch; its nodes are still handed out before the scan ends.
    if (!resume_key_) exhausted_ = true;
    if (batch->nodes.empty()) {
      exhausted_ = true;
      return std::nullopt;
    }
    for (Node& n : batch->nodes) buffer_.push_back(std::move(n));
  }
  Node front = std::move(buffer_.front());
  buffer_.pop_front();
  return DbResult<Node>(std::move(front));
}

}  // namespace zudizid::query::zql::executor::operators
