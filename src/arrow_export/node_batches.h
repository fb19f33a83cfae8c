// Record batches of nodes.
//
// Summary batch (`nodes_to_arrow`): id Utf8, label Utf8, property_count
// Int64, all non-nullable, one row per node in input order.
//
// Property batch (`nodes_to_arrow_with_properties`): id Utf8, label Utf8
// (non-nullable), then one nullable column per property name that holds a
// scalar (Bool, Int, Float, String) in some selected node. A column's type
// is the one scalar kind its name holds (Bool, Int64, Float64, Utf8), or
// Utf8 when it holds several ("mixed"). Cells: an absent name is null; in a
// typed column a non-scalar value is null; in a Utf8 column every present
// value is its `property_text`. Property columns come in the order their
// names are first met; readers find them by name.
//
// No nodes (none at all, or none with the label) is no failure: the batch
// has its schema and zero rows (the property batch then just id and label).
// Failures are DbError::Message with the exact texts:
//   "Arrow conversion error: {}" / "Failed to create RecordBatch: {}"
//                                                  (a Utf8 column too large)
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_export/record_batch.h"
#include "storage/cursor.h"
#include "storage/db_error.h"
#include "storage/node.h"

namespace zudizid::arrow_export {

// Whether values of `kind` decide a property column's type (Bool, Int,
// Float, String); the other kinds take no part in it.
bool is_scalar_kind(PropertyValue::Kind kind);
// The bit of a scalar kind in a set of kinds seen, and the type of a
// property column whose name held the scalar kinds of `kinds` (not none).
inline uint8_t kind_bit(PropertyValue::Kind kind) { return static_cast<uint8_t>(1u << static_cast<unsigned>(kind)); }
ArrowType property_column_type(uint8_t kinds);

// The three fields of the summary batch.
std::vector<Field> summary_fields();

DbResult<RecordBatch> nodes_to_arrow(std::span<const Node> nodes, int64_t max_text_bytes = kMaxUtf8Bytes);
// The same batch from a cursor, read one node at a time: no node list is
// held. The cursor's first error is the result.
DbResult<RecordBatch> nodes_to_arrow(storage::Cursor<Node>& nodes, int64_t max_text_bytes = kMaxUtf8Bytes);

// With a label, keeps the nodes whose label equals it byte for byte (the
// empty label selects unlabelled nodes); without one, keeps every node.
DbResult<RecordBatch> nodes_to_arrow_with_properties(std::span<const Node> nodes,
                                                     std::optional<std::string_view> label,
                                                     int64_t max_text_bytes = kMaxUtf8Bytes);

}  // namespace zudizid::arrow_export
