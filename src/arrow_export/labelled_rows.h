// The property batch of one label's nodes, gathered straight from their
// stored records: no Node value or property map is built per record.
//
//   std::vector<LabelledRows> parts(n, LabelledRows("Person"));
//   ... parts[b].add_record(record) for each storage::NodeRecord of run b, in order ...
//   auto batch = labelled_rows_to_arrow(parts);
//
// The batch is the one nodes_to_arrow_with_properties gives for the decoded
// records of every part in order and the same label, byte for byte: the same
// rows, column kinds, cells and column order. The column order is the order
// in which scalar names are first met walking each node's property map; the
// few records that meet a name first are kept and decoded in full, so that
// order comes from the very map the plain decode builds.
//
// Each part reads its records into per-name cell lists (a name's cells in
// row order); the batch is then built one column at a time, the columns in
// parallel, each in one pass over its cells.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_export/name_table.h"
#include "arrow_export/record_batch.h"
#include "storage/db_error.h"
#include "storage/node.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

class LabelledRows {
 public:
  explicit LabelledRows(std::string label) : label_(std::move(label)) {}

  // Reads one stored node record; one of another label is left out. A
  // record that does not decode fails as the plain decode fails, adding
  // nothing.
  DbResult<void> add_record(storage::NodeRecord record);
  size_t rows() const { return ids_.size(); }

  // One stored value of a name: a scalar held here, or (String, and the
  // non-scalar kinds) the cell text at `bits` in `text_`.
  struct Cell {
    uint64_t bits = 0;
    uint64_t size = 0;
    uint32_t row = 0;
    PropertyValue::Kind kind = PropertyValue::Kind::Null;
  };
  // What a part holds of one name, by its index in the part's NameTable.
  struct Name {
    uint8_t scalar_kinds = 0;  // bit per scalar Kind seen
    uint32_t last_row = UINT32_MAX;
    std::vector<Cell> cells;
  };
  // A record whose map met a scalar name first in this part, decoded.
  struct FirstMeeting {
    uint32_t row;
    Node node;
  };

 private:
  friend DbResult<RecordBatch> labelled_rows_to_arrow(std::span<const LabelledRows> parts, int64_t max_text_bytes);
  std::string label_;
  std::vector<Uuid> ids_;
  std::string text_;
  NameTable name_table_;
  std::vector<Name> names_;  // by index in name_table_
  std::vector<FirstMeeting> first_meetings_;
  // The record being read: (name, cell) per property, a repeated name once.
  std::vector<std::pair<uint32_t, Cell>> pending_;
  std::string label_read_;
};

// The batch of every row of `parts`, part after part. Needs at least one
// row in all (callers report an empty selection themselves). Failures are
// those of nodes_to_arrow_with_properties.
DbResult<RecordBatch> labelled_rows_to_arrow(std::span<const LabelledRows> parts,
                                             int64_t max_text_bytes = kMaxUtf8Bytes);

}  // namespace zudizid::arrow_export
