/*
 * Builds two kinds of node batch: a summary with a property count per node, and a wide one with a
 * column per scalar property. Both nodes_to_arrow overloads turn their input into a cursor of
 * summaries and share summary_batch. nodes_to_arrow_with_properties walks the selected nodes
 * twice, first to settle the column types and then to fill the cells. SummaryRows collects the
 * summary straight from stored records, and summary_rows_to_arrow finishes the builders of its
 * parts and joins them column by column.
 */
#include "arrow_export/node_batches.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

#include "arrow_export/property_text.h"
#include "arrow_export/summary_rows.h"
#include "common/log.h"
#include "common/parallel.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

using Kind = PropertyValue::Kind;

bool is_scalar_kind(Kind kind) {
  return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float || kind == Kind::String;
}

// Mixed numbers are not widened: Int and Float together set two bits and give Utf8, not Float64.
// String alone reaches the last return, as would an empty set.
ArrowType property_column_type(uint8_t kinds) {
  if (std::popcount(kinds) > 1) return ArrowType::Utf8;  // mixed
  if (kinds == kind_bit(Kind::Bool)) return ArrowType::Bool;
  if (kinds == kind_bit(Kind::Int)) return ArrowType::Int64;
  if (kinds == kind_bit(Kind::Float)) return ArrowType::Float64;
  return ArrowType::Utf8;
}

std::vector<Field> summary_fields() {
  return {{"id", ArrowType::Utf8, false}, {"label", ArrowType::Utf8, false}, {"property_count", ArrowType::Int64, false}};
}

namespace {

// What a summary row holds of a node.
struct NodeSummary {
  Uuid id;
  std::string label;
  int64_t property_count = 0;
};

// The name is a view into a node's property map, so the nodes must outlive the column list.
struct PropertyColumn {
  std::string_view name;
  uint8_t kinds = 0;
};

// Appends the cell of `value` (nullptr: name absent) to a property column.
std::expected<void, std::string> append_cell(ColumnBuilder& column, const PropertyValue* value, std::string& text) {
  if (value == nullptr) {
    column.append_null();
    return {};
  }
  switch (column.type()) {
    case ArrowType::Utf8:
      if (value->kind() == Kind::String) return column.append_text(value->as_string());
      // The caller's buffer is reused from cell to cell, so its old content has to go first.
      text.clear();
      append_property_text(text, *value);
      return column.append_text(text);
    // A present value of another kind must be a non-scalar here, because a second scalar kind
    // would have turned the column into Utf8.
    case ArrowType::Int64:
      if (value->kind() == Kind::Int) column.append_int(value->as_int()); else column.append_null();
      return {};
    case ArrowType::Float64:
      if (value->kind() == Kind::Float) column.append_float(value->as_float()); else column.append_null();
      return {};
    case ArrowType::Bool:
      if (value->kind() == Kind::Bool) column.append_bool(value->as_bool()); else column.append_null();
      return {};
  }
  return {};
}

// The summary batch of the rows `rows` yields (each pointer valid until the
// next step); `expected_rows` sizes the buffers.
DbResult<RecordBatch> summary_batch(storage::Cursor<const NodeSummary*>& rows, size_t expected_rows,
                                    int64_t max_text_bytes) {
  auto fail = [](std::string text) { return std::unexpected(DbError::message("Arrow conversion error: " + text)); };
  ColumnBuilder ids(ArrowType::Utf8, expected_rows, max_text_bytes);
  ids.reserve_text(kIdTextBytes * expected_rows);
  ColumnBuilder labels(ArrowType::Utf8, expected_rows, max_text_bytes);
  ColumnBuilder counts(ArrowType::Int64, expected_rows, max_text_bytes);
  std::string id_text;
  // Rows are counted as they arrive, since expected_rows is only a sizing hint and may be 0.
  int64_t count = 0;
  while (auto next = rows.next()) {
    if (!*next) return std::unexpected(std::move(next->error()));
    // The three dereferences unwrap the optional (end of input), the result (error) and the
    // pointer to the row.
    const NodeSummary& row = ***next;
    id_text.clear();
    row.id.append_to(id_text);
    if (auto ok = ids.append_text(id_text); !ok) return fail(ok.error());
    if (auto ok = labels.append_text(row.label); !ok) return fail(ok.error());
    counts.append_int(row.property_count);
    ++count;
  }

  RecordBatch batch;
  batch.fields = summary_fields();
  batch.columns.push_back(std::move(ids).finish());
  batch.columns.push_back(std::move(labels).finish());
  batch.columns.push_back(std::move(counts).finish());
  batch.num_rows = count;
  ZLOG(Info, "zudizid::arrow_export", "Converted {} nodes to Arrow RecordBatch", count);
  return batch;
}

NodeSummary summary_of(const Node& node) {
  return {node.id, node.label, static_cast<int64_t>(node.properties.size())};
}

}  // namespace

DbResult<RecordBatch> nodes_to_arrow(std::span<const Node> nodes, int64_t max_text_bytes) {
  // One slot serves the whole walk: each step overwrites it and hands out its address, so
  // summary_batch must finish with a row before asking for the next. It is declared before the
  // cursor, which refers to it.
  NodeSummary held;
  auto cursor = storage::Cursor<const NodeSummary*>([&, it = nodes.begin(), end = nodes.end()]() mutable
                                                     -> std::optional<DbResult<const NodeSummary*>> {
    if (it == end) return std::nullopt;
    held = summary_of(*it++);
    return &held;
  });
  return summary_batch(cursor, nodes.size(), max_text_bytes);
}

DbResult<RecordBatch> nodes_to_arrow(storage::Cursor<Node>& nodes, int64_t max_text_bytes) {
  NodeSummary held;
  auto cursor = storage::Cursor<const NodeSummary*>([&]() -> std::optional<DbResult<const NodeSummary*>> {
    auto next = nodes.next();
    if (!next) return std::nullopt;
    if (!*next) return std::unexpected(std::move(next->error()));
    held = summary_of(**next);
    return &held;
  });
  // The number of nodes is not known in advance, so the buffers start without a reservation and
  // grow.
  return summary_batch(cursor, 0, max_text_bytes);
}

DbResult<RecordBatch> nodes_to_arrow_with_properties(std::span<const Node> nodes,
                                                     std::optional<std::string_view> label,
                                                     int64_t max_text_bytes) {
  std::vector<const Node*> selected;
  selected.reserve(nodes.size());
  for (const Node& node : nodes) {
    if (!label || node.label == *label) selected.push_back(&node);
  }

  // Column kinds, in the order names are first met.
  std::vector<PropertyColumn> columns;
  std::unordered_map<std::string_view, size_t> column_of;
  for (const Node* node : selected) {
    for (const auto& [name, value] : node->properties) {
      // A name that holds only non-scalars in the selected nodes gets no column at all.
      if (!is_scalar_kind(value.kind())) continue;
      // The size is taken before the push below, so a new name maps to the position its column is
      // about to take.
      auto [it, inserted] = column_of.try_emplace(name, columns.size());
      if (inserted) columns.push_back({name});
      columns[it->second].kinds |= kind_bit(value.kind());
    }
  }

  RecordBatch batch;
  batch.fields = {{"id", ArrowType::Utf8, false}, {"label", ArrowType::Utf8, false}};
  ColumnBuilder ids(ArrowType::Utf8, selected.size(), max_text_bytes);
  ids.reserve_text(kIdTextBytes * selected.size());
  ColumnBuilder labels(ArrowType::Utf8, selected.size(), max_text_bytes);
  std::vector<ColumnBuilder> builders;
  builders.reserve(columns.size());
  for (const PropertyColumn& column : columns) {
    const ArrowType type = property_column_type(column.kinds);
    batch.fields.push_back({std::string(column.name), type, true});
    builders.emplace_back(type, selected.size(), max_text_bytes);
  }

  auto fail = [](std::string text) {
    return std::unexpected(DbError::message("Failed to create RecordBatch: " + text));
  };
  // Holds one row at a time: the value of each column in the current node, by column index.
  std::vector<const PropertyValue*> cells(columns.size());
  std::string text;
  for (const Node* node : selected) {
    text.clear();
    node->id.append_to(text);
    if (auto ok = ids.append_text(text); !ok) return fail(ok.error());
    if (auto ok = labels.append_text(node->label); !ok) return fail(ok.error());
    // Without the reset, a name absent from this node would show the value of the node before it.
    std::fill(cells.begin(), cells.end(), nullptr);
    for (const auto& [name, value] : node->properties) {
      // Non-scalar values are picked up as well when the name has a column. append_cell decides
      // what they become: text in a Utf8 column, null in a typed one.
      if (auto it = column_of.find(name); it != column_of.end()) cells[it->second] = &value;
    }
    // Going by column rather than by property gives each builder one cell per node, which keeps
    // the columns equally long.
    for (size_t c = 0; c < builders.size(); ++c) {
      if (auto ok = append_cell(builders[c], cells[c], text); !ok) return fail(ok.error());
    }
  }

  batch.columns.push_back(std::move(ids).finish());
  batch.columns.push_back(std::move(labels).finish());
  for (ColumnBuilder& builder : builders) batch.columns.push_back(std::move(builder).finish());
  batch.num_rows = static_cast<int64_t>(selected.size());
  return batch;
}

// ---- the summary batch from stored records


namespace {

// The number of distinct names in `names` (reordered).
size_t distinct(std::vector<std::string_view>& names) {
  if (names.size() <= 16) {  // the usual few: no sort
    size_t n = 0;
    // A name counts when the search of the part before it finds nothing. For a, b, a the terms are
    // 1, 1 and 0, so the result is 2.
    for (size_t i = 0; i < names.size(); ++i) n += std::find(names.begin(), names.begin() + i, names[i]) == names.begin() + i;
    return n;
  }
  std::sort(names.begin(), names.end());
  return static_cast<size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

}  // namespace

SummaryRows::SummaryRows(int64_t max_text_bytes)
    : ids_(ArrowType::Utf8, 0, max_text_bytes),
      labels_(ArrowType::Utf8, 0, max_text_bytes),
      counts_(ArrowType::Int64, 0, max_text_bytes) {}

// Decodes a record and adds its row to the three builders. An oversized column is not reported
// here: it is remembered in too_large_ and comes out of summary_rows_to_arrow, while a decode
// error is returned at once.
DbResult<void> SummaryRows::add_record(storage::NodeRecord record) {
  names_.clear();
  // The views are kept past the callback and read by distinct() below, so they must point at
  // memory that outlives the visit.
  auto read = record.visit(id_, label_, [&](std::string_view name, PropertyValue&&) { names_.push_back(name); });
  if (!read) return read;
  ++rows_;
  // After an overflow, later records are still decoded and counted, so their decode errors still
  // surface, but nothing more is appended.
  if (!too_large_.empty()) return {};
  id_text_.clear();
  id_.append_to(id_text_);
  if (auto ok = ids_.append_text(id_text_); !ok) {
    // If the label is what fails, ids_ is already one row longer than labels_. That does no harm,
    // because summary_rows_to_arrow returns the error before it finishes any builder.
    too_large_ = std::move(ok.error());
  } else if (auto ok = labels_.append_text(label_); !ok) {
    too_large_ = std::move(ok.error());
  } else {
    // A name stored twice counts once: names a, b, a give a property_count of 2.
    counts_.append_int(static_cast<int64_t>(distinct(names_)));
  }
  return {};
}

// Consumes the parts: their builders are moved from, so no records may be added to them
// afterwards.
DbResult<RecordBatch> summary_rows_to_arrow(std::span<SummaryRows> parts, int64_t max_text_bytes) {
  auto fail = [](std::string text) { return std::unexpected(DbError::message("Arrow conversion error: " + text)); };
  size_t rows = 0;
  for (const SummaryRows& part : parts) {
    if (!part.too_large_.empty()) return fail(part.too_large_);
    rows += part.rows();
  }

  // The pieces below point into these columns, so they have to stay in place until the join is
  // done.
  std::vector<std::array<Column, 3>> finished(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    finished[p] = {std::move(parts[p].ids_).finish(), std::move(parts[p].labels_).finish(),
                   std::move(parts[p].counts_).finish()};
  }
  RecordBatch batch;
  batch.fields = summary_fields();
  std::vector<std::expected<Column, std::string>> joined(batch.fields.size());
  common::parallel_for(batch.fields.size(), [&](size_t c) {
    std::vector<ColumnPiece> pieces;
    for (size_t p = 0; p < parts.size(); ++p) pieces.push_back({&finished[p][c], static_cast<int64_t>(parts[p].rows())});
    // The builders checked their limits part by part; only the join sees the total, so it can fail
    // even when each part fitted.
    joined[c] = join_columns(batch.fields[c].type, pieces, max_text_bytes);
  });
  for (auto& column : joined) {
    if (!column) return fail(column.error());
    batch.columns.push_back(std::move(*column));
  }
  batch.num_rows = static_cast<int64_t>(rows);
  ZLOG(Info, "zudizid::arrow_export", "Converted {} nodes to Arrow RecordBatch", rows);
  return batch;
}

}  // namespace zudizid::arrow_export
