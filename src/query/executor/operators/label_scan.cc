/*
 * Reads node records from the graph in batches and hands them out one by one, dropping those that
 * fail the label or the tests. next() empties a buffer and refills it through read_batch, which
 * reads everything in parallel, walks on in key order, or fetches records by listed ids. On each
 * of these routes take decides about a record and builds its node. ListedIdsScan reads no records
 * and yields nodes that carry just an id.
 */
#include "query/executor/operators/label_scan.h"

#include <algorithm>
#include <iterator>

#include "common/cancel.h"
#include "common/le_bytes.h"
#include "query/executor/where/condition.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/record_view.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::operators {

LabelMapScan::LabelMapScan(graph::Graph graph, std::optional<std::string> label,
                           std::optional<std::vector<std::string>> properties, std::vector<planner::RecordTest> tests,
                           bool in_key_order, bool whole)
    : graph_(std::move(graph)),
      label_(std::move(label)),
      properties_(std::move(properties)),
      tests_(std::move(tests)),
      in_key_order_(in_key_order),
      whole_(whole) {
  if (properties_) {
    // This order matters: test_slots may append tested properties to properties_, and later_slots
    // must flag the grown list.
    test_fields_ = test_slots(tests_, *properties_);
    later_ = later_slots(properties_->size(), tests_, test_fields_);
  }
}

std::vector<uint8_t> later_slots(size_t count, std::span<const planner::RecordTest> tests,
                                 std::span<const size_t> test_slots) {
  if (test_slots.empty()) return {};
  // A flag of 1 lets a text stay a view until the record has passed. One test against a non-string
  // value clears its slot: with properties name and age, and tests name = "x" and age > 3, the
  // flags are 1 and 0.
  std::vector<uint8_t> out(count, 1);
  for (size_t t = 0; t < tests.size(); ++t)
    if (tests[t].value->kind() != PropertyValue::Kind::String) out[test_slots[t]] = 0;
  return out;
}

// Gives, per test, the index of its property, appending those not yet listed. Properties a, b with
// tests on b, c, c give slots 1, 2, 2 and the list a, b, c.
std::vector<size_t> test_slots(std::span<const planner::RecordTest> tests, std::vector<std::string>& properties) {
  std::vector<size_t> out;
  for (const auto& t : tests) {
    auto it = std::find(properties.begin(), properties.end(), t.property);
    if (it == properties.end()) it = properties.insert(properties.end(), t.property);
    out.push_back(static_cast<size_t>(it - properties.begin()));
  }
  return out;
}

// The spans run in parallel: test_slots has one entry per test, and later is empty or has one flag
// per property. On true, fields holds the record's values; on false, its content is of no use to
// the caller.
DbResult<bool> record_passes(storage::NodeRecord record, const std::vector<std::string>& properties,
                             const std::optional<std::string>& label, std::span<const planner::RecordTest> tests,
                             std::span<const size_t> test_slots, NodeFields& fields,
                             std::span<const uint8_t> later) {
  if (auto read = record.fields(properties, fields, later); !read)
    return std::unexpected(std::move(read.error()));
  if (label && !common::same_bytes(fields.label, *label)) return false;
  for (size_t t = 0; t < tests.size(); ++t) {
    const size_t slot = test_slots[t];
    // A text left as a view (a flagged slot) is compared in place.
    if (!later.empty() && fields.texts[slot]) {
      if (!compare_text_with_operator(*fields.texts[slot], *tests[t].value, tests[t].op)) return false;
      continue;
    }
    const auto& value = fields.values[slot];
    // A missing property fails the test whatever the operator is, "not equal" included.
    if (!value || !compare_with_operator(*value, *tests[t].value, tests[t].op)) return false;
  }
  // Left to the end so that a rejected record does not pay for its texts. It must come before
  // returning true, since take reads fields.values and not the views.
  if (!later.empty()) take_texts(fields);
  return true;
}

// With a label, the ids are paged from the last one returned; without, the full list is taken once
// and cut into slices. An empty result tells read_batch that the ids are used up.
std::vector<Uuid> LabelMapScan::next_ids() {
  if (label_) {
    auto ids = graph_.label_ids_after(*label_, last_, batch_);
    if (!ids.empty()) last_ = ids.back();
    return ids;
  }
  if (!all_taken_) {
    all_ = graph_.label_ids(std::nullopt);
    all_taken_ = true;
  }
  const size_t n = std::min(batch_, all_.size() - all_at_);
  std::vector<Uuid> ids(all_.begin() + static_cast<ptrdiff_t>(all_at_),
                        all_.begin() + static_cast<ptrdiff_t>(all_at_ + n));
  all_at_ += n;
  return ids;
}

// A record that fails is a success that adds nothing to out. The method is const and writes just
// to its arguments, which lets read_whole call it from several threads with a separate fields and
// out for each range.
DbResult<void> LabelMapScan::take(storage::NodeRecord record, NodeFields& fields, std::vector<Node>& out) const {
  if (properties_) {
    auto passes = record_passes(record, *properties_, label_, tests_, test_fields_, fields, later_);
    if (!passes) return std::unexpected(std::move(passes.error()));
    if (!*passes) return {};
    Node& node = out.emplace_back();
    node.id = fields.id;
    node.label = fields.label;
    node.kind = fields.kind;
    // Properties the record lacks are left out of the node, and those added for the tests are
    // included. The values are moved out, so fields must be read anew for the next record.
    for (size_t f = 0; f < properties_->size(); ++f)
      if (fields.values[f]) node.properties.insert_or_assign((*properties_)[f], std::move(*fields.values[f]));
    return {};
  }
  auto node = record.node();
  if (!node) return std::unexpected(std::move(node.error()));
  if (label_ && node->label != *label_) return {};
  for (const auto& t : tests_) {
    auto it = node->properties.find(t.property);
    if (it == node->properties.end() || !compare_with_operator(it->second, *t.value, t.op)) return {};
  }
  out.push_back(std::move(*node));
  return {};
}

DbResult<void> LabelMapScan::read_whole() {
  // Each range's state on cache lines of its own: the ranges write it at
  // every record, on several threads.
  struct alignas(64) Range {
    NodeFields fields;  // reused from record to record
    std::vector<Node> nodes;
  };
  std::vector<Range> ranges(storage::kScanRanges);
  // Fetched once on the calling thread and captured, so the visits on other threads watch this
  // statement's token.
  const common::CancelToken* token = common::current_cancel_token();
  auto read = graph_.parallel_visit_node_records(
      [&](size_t r, std::string_view, storage::NodeRecord record) -> DbResult<void> {
        if (token && token->cancelled()) return std::unexpected(statement_cancelled());
        return take(record, ranges[r].fields, ranges[r].nodes);
      });
  if (!read) return read;
  size_t total = 0;
  for (const Range& r : ranges) total += r.nodes.size();
  buffer_.reserve(total);
  // Joined in range index order, so the result does not depend on which thread finishes first.
  for (Range& r : ranges) std::move(r.nodes.begin(), r.nodes.end(), std::back_inserter(buffer_));
  return {};
}

// False means there is nothing more to read, not that the buffer is empty: the last batch may
// still have added nodes.
DbResult<bool> LabelMapScan::read_batch() {
  // The first batches are small and grow to kBatchSize: a LIMIT that stops
  // after a few nodes reads a few records (LIMIT 1 reads one).
  batch_ = batch_ == 0 ? 1 : std::min(kBatchSize, batch_ * 4);
  if (in_key_order_ && whole_) {
    if (auto read = read_whole(); !read) return std::unexpected(std::move(read.error()));
    return false;
  }
  if (in_key_order_) {
    // Up to batch_ nodes that pass; the walk resumes after the last key read.
    const size_t before = buffer_.size();
    // Stays false if the walk reaches the end before the batch is full, which tells next() that
    // this was the last one.
    bool more = false;
    auto walked = graph_.visit_node_records_after(
        resume_key_, [&](std::string_view key, storage::NodeRecord record) -> DbResult<bool> {
          if (auto taken = take(record, fields_, buffer_); !taken) return std::unexpected(std::move(taken.error()));
          // Counts nodes that passed, not records read, so a selective test may walk many records
          // in one batch.
          if (buffer_.size() - before < batch_) return true;
          resume_key_.assign(key);
          more = true;
          return false;
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return more;
  }
  const std::vector<Uuid> ids = next_ids();
  if (ids.empty()) return false;
  auto read = graph_.visit_node_records_of(ids,
                                             [&](storage::NodeRecord record) { return take(record, fields_, buffer_); });
  if (!read) return std::unexpected(std::move(read.error()));
  // True even if none of these records passed, because later ids may still match.
  return true;
}

// A loop, since a batch can leave the buffer empty without being the last. Cancellation is tested
// before each refill.
std::optional<DbResult<Node>> LabelMapScan::next() {
  while (buffer_at_ == buffer_.size()) {
    buffer_.clear();
    buffer_at_ = 0;
    if (exhausted_) return std::nullopt;
    if (common::cancel_requested()) return DbResult<Node>(std::unexpected(statement_cancelled()));
    auto more = read_batch();
    if (!more) {
      // Drops the nodes taken before the failure, so the error is not followed by part of a broken
      // batch.
      buffer_.clear();
      return DbResult<Node>(std::unexpected(std::move(more.error())));
    }
    // Recorded and not returned at once: the nodes of the final batch have to be handed out first.
    if (!*more) exhausted_ = true;
  }
  return DbResult<Node>(std::move(buffer_[buffer_at_++]));
}

ListedIdsScan::ListedIdsScan(const graph::Graph& graph) : ids_(graph.label_ids(std::nullopt)) {}

std::optional<DbResult<Node>> ListedIdsScan::next() {
  if (at_ == ids_.size()) return std::nullopt;
  // Tested at ids 0, 4096, 8192 and so on, which keeps its cost off most calls. Jumping to the end
  // makes the error the last item of the stream.
  if (at_ % 4096 == 0 && common::cancel_requested()) {
    at_ = ids_.size();
    return DbResult<Node>(std::unexpected(statement_cancelled()));
  }
  Node node;
  node.id = ids_[at_++];
  return DbResult<Node>(std::move(node));
}

}  // namespace zudizid::query::zql::executor::operators
