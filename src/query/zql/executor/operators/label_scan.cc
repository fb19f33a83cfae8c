/*
 * Streams nodes one at a time: next() serves from a buffer and, when that runs dry, takes a batch
 * of ids from the graph's label index, reads their records and decodes them into the buffer. With
 * a label the scan pages on from the last id it saw; without one it takes the full id list once
 * and walks it by offset.
 */
#include "query/zql/executor/operators/label_scan.h"

#include "common/cancel.h"
#include "storage/node_fields.h"
#include "storage/ordered_reads.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::operators {

std::vector<Uuid> LabelMapScan::next_ids() {
  if (label_) {
    auto ids = graph_.labels().ids_after(*label_, last_, kBatchSize);
    if (!ids.empty()) last_ = ids.back();
    return ids;
  }
  if (!all_taken_) {
    all_ = graph_.labels().all_ids();
    all_taken_ = true;
  }
  const size_t n = std::min(kBatchSize, all_.size() - all_at_);
  std::vector<Uuid> ids(all_.begin() + static_cast<ptrdiff_t>(all_at_),
                        all_.begin() + static_cast<ptrdiff_t>(all_at_ + n));
  all_at_ += n;
  return ids;
}

std::optional<DbResult<Node>> LabelMapScan::next() {
  // One batch may leave the buffer empty, when no record passes the label check, so this refills
  // until a node is there or the ids run out.
  while (buffer_.empty()) {
    if (exhausted_) return std::nullopt;
    if (common::cancel_requested()) return DbResult<Node>(std::unexpected(statement_cancelled()));
    const std::vector<Uuid> ids = next_ids();
    if (ids.empty()) {
      exhausted_ = true;
      return std::nullopt;
    }
    auto read = storage::visit_node_records_of(
        *graph_.storage(), ids, [&](std::span<const uint8_t> bytes) -> DbResult<void> {
          common::msgpack::Reader reader(bytes);
          auto node = properties_ ? node_from_msgpack_with(reader, *properties_) : Node::from_msgpack(reader);
          if (!node) return std::unexpected(DbError::msgpack_decode(node.error().message));
          // The index only proposes ids; the label in the record itself decides.
          if (!label_ || node->label == *label_) buffer_.push_back(std::move(*node));
          return {};
        });
    if (!read) {
      // Nodes decoded before the failure go too, so no partial batch follows the error.
      buffer_.clear();
      return DbResult<Node>(std::unexpected(std::move(read.error())));
    }
  }
  Node front = std::move(buffer_.front());
  buffer_.pop_front();
  return DbResult<Node>(std::move(front));
}

}  // namespace zudizid::query::zql::executor::operators
