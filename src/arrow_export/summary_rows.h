// The summary batch gathered straight from stored node records: no Node
// value or property map is built per record.
//
//   std::vector<SummaryRows> parts(n);
//   ... parts[r].add_record(record_bytes) for each record of range r, in order ...
//   auto batch = summary_rows_to_arrow(parts);
//
// The batch is the one nodes_to_arrow gives for the decoded records of
// every part in order, byte for byte: a record's property count is the
// number of distinct names in its map, as in the decoded map. Each part
// appends to its own columns; the batch joins them, the columns in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_export/record_batch.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

class SummaryRows {
 public:
  // `max_text_bytes` is the Utf8 limit (lowered only by tests).
  explicit SummaryRows(int64_t max_text_bytes = kMaxUtf8Bytes);

  // Reads one stored node record. A record that does not decode fails as
  // the plain decode fails, adding nothing. A part whose text passes the
  // limit keeps only checking that later records decode; the batch then
  // fails with the limit's text.
  DbResult<void> add_record(storage::NodeRecord record);
  size_t rows() const { return rows_; }

 private:
  friend DbResult<RecordBatch> summary_rows_to_arrow(std::span<SummaryRows> parts, int64_t max_text_bytes);

  size_t rows_ = 0;
  ColumnBuilder ids_, labels_, counts_;
  std::string too_large_;  // the first text-limit failure

  // The record being read.
  Uuid id_;
  std::string label_;
  std::string id_text_;
  std::vector<std::string_view> names_;  // views into the record
};

// The batch of every row of `parts`, part after part, logged as
// nodes_to_arrow logs it; the parts are used up. Failures are those of
// nodes_to_arrow; without rows the batch has its schema and no rows.
DbResult<RecordBatch> summary_rows_to_arrow(std::span<SummaryRows> parts, int64_t max_text_bytes = kMaxUtf8Bytes);

}  // namespace zudizid::arrow_export
