// The edge batch gathered straight from stored edge records: no Edge value
// or property map is built per record.
//
//   std::vector<EdgeRows> parts(n);
//   ... parts[r].add_record(record_bytes) for each record of range r, in order ...
//   auto batch = edge_rows_to_arrow(parts);
//
// The batch is the one edges_to_arrow gives for the decoded records of
// every part in order, byte for byte. Each part appends its rows to its own
// columns (a property column per name met in the part, null where a record
// lacks the name); the batch joins the parts' columns, the columns in
// parallel.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "arrow_export/name_table.h"
#include "arrow_export/record_batch.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

class EdgeRows {
 public:
  // `max_text_bytes` is the Utf8 limit (lowered only by tests).
  explicit EdgeRows(int64_t max_text_bytes = kMaxUtf8Bytes);

  // Reads one stored edge record. A record that does not decode fails as
  // the plain decode fails, adding nothing. A part whose text passes the
  // limit keeps only checking that later records decode; the batch then
  // fails with the limit's text.
  DbResult<void> add_record(storage::EdgeRecord record);
  size_t rows() const { return rows_; }

 private:
  friend DbResult<RecordBatch> edge_rows_to_arrow(std::span<EdgeRows> parts, int64_t max_text_bytes);
  std::expected<void, std::string> append_row();

  int64_t max_text_bytes_;
  size_t rows_ = 0;
  std::array<ColumnBuilder, 4> fixed_;  // id, source, target, edge_type
  NameTable name_table_;
  std::vector<ColumnBuilder> cells_;  // by name index; short by the rows since the name's last cell
  std::vector<size_t> last_row_;      // by name index: the last row holding the name
  std::string too_large_;             // the first text-limit failure

  // The record being read: its fixed fields, and (name, text range in
  // text_) per property, a name stored twice once with its last value.
  struct Pending {
    uint32_t name;
    size_t at;
    size_t size;
  };
  Uuid id_, source_, target_;
  std::string edge_type_;
  std::string text_;
  std::vector<Pending> pending_;
};

// The batch of every row of `parts`, part after part, logged as
// edges_to_arrow logs it; the parts are used up. Needs at least one row in all (callers report an
// empty edge set themselves). Failures are those of edges_to_arrow.
DbResult<RecordBatch> edge_rows_to_arrow(std::span<EdgeRows> parts, int64_t max_text_bytes = kMaxUtf8Bytes);

}  // namespace zudizid::arrow_export
