#include "query/executor/operators/label_scan.h"

#include <algorithm>

#include "common/cancel.h"
#include "query/executor/where/condition.h"
#include "storage/node_fields.h"
#include "storage/ordered_reads.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::operators {

LabelMapScan::LabelMapScan(graph::Graph graph, std::optional<std::string> label,
                           std::optional<std::vector<std::string>> properties, std::vector<planner::RecordTest> tests)
    : graph_(std::move(graph)), label_(std::move(label)), properties_(std::move(properties)), tests_(std::move(tests)) {
  if (!properties_) return;
  for (const auto& t : tests_) {
    auto it = std::find(properties_->begin(), properties_->end(), t.property);
    if (it == properties_->end()) it = properties_->insert(properties_->end(), t.property);
    test_fields_.push_back(static_cast<size_t>(it - properties_->begin()));
  }
}

std::vector<Uuid> LabelMapScan::next_ids() {
  // The first batches are small and grow to kBatchSize: a LIMIT that stops
  // after a few nodes reads a few records.
  batch_ = std::min(kBatchSize, batch_ * 4);
  if (label_) {
    auto ids = graph_.labels().ids_after(*label_, last_, batch_);
    if (!ids.empty()) last_ = ids.back();
    return ids;
  }
  if (!all_taken_) {
    all_ = graph_.labels().all_ids();
    all_taken_ = true;
  }
  const size_t n = std::min(batch_, all_.size() - all_at_);
  std::vector<Uuid> ids(all_.begin() + static_cast<ptrdiff_t>(all_at_),
                        all_.begin() + static_cast<ptrdiff_t>(all_at_ + n));
  all_at_ += n;
  return ids;
}

std::optional<DbResult<Node>> LabelMapScan::next() {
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
          if (properties_) {
            if (auto read = node_fields_from_msgpack(reader, *properties_, fields_); !read)
              return std::unexpected(DbError::msgpack_decode(read.error().message));
            if (label_ && fields_.label != *label_) return {};
            for (size_t t = 0; t < tests_.size(); ++t) {
              const auto& value = fields_.values[test_fields_[t]];
              if (!value || !compare_with_operator(*value, *tests_[t].value, tests_[t].op)) return {};
            }
            Node& node = buffer_.emplace_back();
            node.id = fields_.id;
            node.label = fields_.label;
            node.kind = fields_.kind;
            for (size_t f = 0; f < properties_->size(); ++f)
              if (fields_.values[f]) node.properties.insert_or_assign((*properties_)[f], std::move(*fields_.values[f]));
            return {};
          }
          auto node = Node::from_msgpack(reader);
          if (!node) return std::unexpected(DbError::msgpack_decode(node.error().message));
          if (label_ && node->label != *label_) return {};
          for (const auto& t : tests_) {
            auto it = node->properties.find(t.property);
            if (it == node->properties.end() || !compare_with_operator(it->second, *t.value, t.op)) return {};
          }
          buffer_.push_back(std::move(*node));
          return {};
        });
    if (!read) {
      buffer_.clear();
      return DbResult<Node>(std::unexpected(std::move(read.error())));
    }
  }
  Node front = std::move(buffer_.front());
  buffer_.pop_front();
  return DbResult<Node>(std::move(front));
}

ListedIdsScan::ListedIdsScan(const graph::Graph& graph) : ids_(graph.labels().all_ids()) {}

std::optional<DbResult<Node>> ListedIdsScan::next() {
  if (at_ == ids_.size()) return std::nullopt;
  if (at_ % 4096 == 0 && common::cancel_requested()) {
    at_ = ids_.size();
    return DbResult<Node>(std::unexpected(statement_cancelled()));
  }
  Node node;
  node.id = ids_[at_++];
  return DbResult<Node>(std::move(node));
}

}  // namespace zudizid::query::zql::executor::operators
