/*
 * Builds result rows straight from record fields, with no Node in between. row_columns first maps
 * column texts to the id, the label or a property slot. The scans then add the properties that
 * only tests read, decode each record into a reused NodeFields through record_passes, and make
 * rows of those that pass. scan_label_rows reads the ranges in parallel, seeded_rows visits only
 * given ids, and scan_label_top_rows keeps a bounded heap per range and merges them at the end.
 * Slots fit only when a scan gets the same `properties` list that row_columns was given.
 */
#include "query/executor/operators/row_scan.h"

#include <algorithm>

#include "common/cancel.h"
#include "query/executor/ordering.h"
#include "query/executor/operators/label_scan.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor::operators {

// Nullopt means the columns cannot be filled from slots: "v.*", or a property not in `properties`.
// With variable n and properties {age, name}, "n.name" becomes slot 1, "n" and "n." become Id,
// while "m.name" and "n.a.b" are left out.
std::optional<std::vector<RowColumn>> row_columns(std::string_view variable, std::span<const std::string> columns,
                                                  const std::vector<std::string>& properties) {
  std::vector<RowColumn> out;
  std::vector<size_t> uses(properties.size(), 0);
  for (const std::string& column : columns) {
    // Columns split as node_row splits them: "v" or "v.field"; a second
    // '.' or another variable stores nothing.
    const size_t dot = column.find('.');
    const std::string_view var = std::string_view(column).substr(0, dot);
    if (var != variable) continue;
    std::string_view field;
    if (dot != std::string::npos) {
      field = std::string_view(column).substr(dot + 1);
      if (field.find('.') != std::string_view::npos) continue;
    }
    // Repeated columns are dropped here because append_row appends without looking for the key,
    // where node_row's insert_or_assign leaves one entry.
    if (std::any_of(out.begin(), out.end(), [&](const RowColumn& c) { return c.key == column; })) continue;
    RowColumn c{column};
    if (field == "*") return std::nullopt;
    // Id and label are matched first, so a property of either name is never looked up.
    if (field.empty() || field == "id") {
      c.source = RowColumn::Source::Id;
    } else if (field == "label") {
      c.source = RowColumn::Source::Label;
    } else {
      auto it = std::find(properties.begin(), properties.end(), field);
      if (it == properties.end()) return std::nullopt;
      c.slot = static_cast<size_t>(it - properties.begin());
      ++uses[c.slot];
    }
    out.push_back(std::move(c));
  }
  for (RowColumn& c : out)
    if (c.source == RowColumn::Source::Property) c.copy = uses[c.slot] > 1;
  return out;
}

namespace {

// Values not flagged `copy` are moved out of `fields`, so pointers that column_value took into
// them must not be used afterwards.
void append_row(NodeFields& fields, std::span<const RowColumn> columns, std::vector<Row>& out) {
  Row& row = out.emplace_back();
  row.reserve(columns.size());
  for (const RowColumn& c : columns) {
    switch (c.source) {
      case RowColumn::Source::Id: row.append(c.key, PropertyValue::string(fields.id.to_string())); break;
      case RowColumn::Source::Label: row.append(c.key, PropertyValue::string(fields.label)); break;
      case RowColumn::Source::Property: {
        auto& value = fields.values[c.slot];
        if (!value) break;  // absent from the row, as node_row leaves it
        row.append(c.key, c.copy ? PropertyValue(*value) : std::move(*value));
        break;
      }
    }
  }
}

// The columns' values of the record in `fields` as they would stand in its
// row (nullptr: absent); Id and Label values are made in `scratch`.
const PropertyValue* column_value(const NodeFields& fields, const RowColumn& c, PropertyValue& scratch) {
  switch (c.source) {
    // The pointer leads into `scratch`, so keys held at the same time each need a scratch value of
    // their own.
    case RowColumn::Source::Id: return &(scratch = PropertyValue::string(fields.id.to_string()));
    case RowColumn::Source::Label: return &(scratch = PropertyValue::string(fields.label));
    case RowColumn::Source::Property: return fields.values[c.slot] ? &*fields.values[c.slot] : nullptr;
  }
  return nullptr;
}

// A row kept by a top-k heap: its keys point into its own row.
struct Kept {
  Row row;
  std::vector<const PropertyValue*> keys;
  std::vector<uint64_t> prefixes;
  size_t range = 0;
  uint64_t seq = 0;
};

// Negative when a sorts first. Differing prefixes decide, turned round for a descending item: 3
// against 5 gives -1 ascending and 1 descending. Equal prefixes settle nothing, so the values
// themselves are compared then.
int compare_keys(const TopRows& top, std::span<const uint64_t> pa, std::span<const PropertyValue* const> ka,
                 std::span<const uint64_t> pb, std::span<const PropertyValue* const> kb) {
  for (size_t k = 0; k < top.items.size(); ++k) {
    const bool desc = top.items[k].descending;
    if (pa[k] != pb[k]) return (pa[k] < pb[k]) != desc ? -1 : 1;
    if (const int c = compare_order_keys(ka[k], kb[k], desc); c != 0) return c;
  }
  return 0;
}

// An absent value takes the largest prefix: against any smaller one it sorts last ascending and
// first descending.
uint64_t prefix_of(const PropertyValue* v) { return v ? v->order_prefix() : UINT64_MAX; }

}  // namespace

DbResult<std::vector<Row>> scan_label_rows(const graph::Graph& graph, const std::optional<std::string>& label,
                                           const std::vector<std::string>& properties,
                                           std::span<const planner::RecordTest> tests,
                                           std::span<const RowColumn> columns) {
  // test_slots may append properties that only the tests read. Earlier positions stay as they are,
  // so the columns' slots still fit.
  std::vector<std::string> wanted = properties;
  const std::vector<size_t> slots = test_slots(tests, wanted);
  const std::vector<uint8_t> later = later_slots(wanted.size(), tests, slots);
  // Each range's state on cache lines of its own: the ranges write it at
  // every record, on several threads.
  struct alignas(64) Range {
    NodeFields fields;  // reused from record to record
    std::vector<Row> rows;
  };
  std::vector<Range> ranges(storage::kScanRanges);
  const common::CancelToken* token = common::current_cancel_token();
  auto read = graph.parallel_visit_node_record_runs(
      [&](size_t r, std::span<const storage::NodeRecord> records) -> DbResult<void> {
        if (token && token->cancelled()) return std::unexpected(statement_cancelled());
        Range& range = ranges[r];
        for (const storage::NodeRecord& record : records) {
          auto passes = record_passes(record, wanted, label, tests, slots, range.fields, later);
          if (!passes) return std::unexpected(std::move(passes.error()));
          if (*passes) append_row(range.fields, columns, range.rows);
        }
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  size_t total = 0;
  for (const Range& r : ranges) total += r.rows.size();
  std::vector<Row> rows;
  rows.reserve(total);
  // Joined in range order, so the result does not depend on which thread finishes first.
  for (Range& r : ranges) std::move(r.rows.begin(), r.rows.end(), std::back_inserter(rows));
  return rows;
}

// A single visit fills one list, so rows stand in the order the records are visited and nothing
// needs merging.
DbResult<std::vector<Row>> seeded_rows(const graph::Graph& graph, std::span<const Uuid> ids,
                                       const std::optional<std::string>& label,
                                       const std::vector<std::string>& properties,
                                       std::span<const planner::RecordTest> tests, std::span<const RowColumn> columns) {
  std::vector<std::string> wanted = properties;
  const std::vector<size_t> slots = test_slots(tests, wanted);
  const std::vector<uint8_t> later = later_slots(wanted.size(), tests, slots);
  NodeFields fields;
  std::vector<Row> rows;
  rows.reserve(ids.size());
  auto read = graph.visit_node_records_of(ids, [&](storage::NodeRecord record) -> DbResult<void> {
    auto passes = record_passes(record, wanted, label, tests, slots, fields, later);
    if (!passes) return std::unexpected(std::move(passes.error()));
    if (*passes) append_row(fields, columns, rows);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

DbResult<std::vector<Row>> scan_label_top_rows(const graph::Graph& graph, const std::optional<std::string>& label,
                                               const std::vector<std::string>& properties,
                                               std::span<const planner::RecordTest> tests,
                                               std::span<const RowColumn> columns, const TopRows& top,
                                               uint64_t& passed) {
  std::vector<std::string> wanted = properties;
  const std::vector<size_t> slots = test_slots(tests, wanted);
  const std::vector<uint8_t> later = later_slots(wanted.size(), tests, slots);
  // Each range must keep the offset's rows too, since one range may hold all of the first rows:
  // limit 10 and offset 5 keep up to 15 per range.
  const size_t keep = top.limit + top.offset;
  const size_t n = top.items.size();
  auto before = [&](const Kept& a, const Kept& b) {
    const int c = compare_keys(top, a.prefixes, a.keys, b.prefixes, b.keys);
    // Equal keys fall back to range and arrival, which gives a total order; std::sort, which is
    // not stable, then still has one possible result.
    return c != 0 ? c < 0 : std::tie(a.range, a.seq) < std::tie(b.range, b.seq);
  };
  // One cache line apart (see scan_label_rows).
  struct alignas(64) Range {
    NodeFields fields;
    std::vector<Kept> heap;  // its top is the worst kept
    uint64_t seq = 0;
    std::vector<const PropertyValue*> keys;
    std::vector<uint64_t> prefixes;
    std::vector<PropertyValue> scratch;
  };
  std::vector<Range> ranges(storage::kScanRanges);
  const common::CancelToken* token = common::current_cancel_token();
  // One record of range r.
  auto take = [&](size_t r, storage::NodeRecord record) -> DbResult<void> {
        Range& range = ranges[r];
        auto passes = record_passes(record, wanted, label, tests, slots, range.fields, later);
        if (!passes) return std::unexpected(std::move(passes.error()));
        if (!*passes) return {};
        const uint64_t seq = range.seq++;  // also the count of records that passed
        // The record is already counted for `passed`. Going on would call front() on an empty
        // heap, whose size equals a `keep` of 0.
        if (keep == 0) return {};
        range.keys.assign(n, nullptr);
        range.prefixes.assign(n, 0);
        // Sized before the loop takes pointers into it, as growing it later could leave earlier
        // keys dangling.
        range.scratch.resize(n);
        for (size_t k = 0; k < n; ++k)
          if (const auto& column = top.items[k].column) {
            range.keys[k] = column_value(range.fields, columns[*column], range.scratch[k]);
            range.prefixes[k] = prefix_of(range.keys[k]);
          }
        // A record tied with the worst kept arrived after it: it stays out.
        if (range.heap.size() == keep &&
            compare_keys(top, range.prefixes, range.keys, range.heap.front().prefixes, range.heap.front().keys) >= 0)
          return {};
        // A row is built only for a record that enters the heap. The comparison above had to come
        // first, as append_row moves out values that range.keys points at.
        Kept kept;
        std::vector<Row> one;
        append_row(range.fields, columns, one);
        kept.row = std::move(one.front());
        kept.keys.assign(n, nullptr);
        kept.prefixes = range.prefixes;
        // Keys are looked up again in the kept row, because range.keys leads into fields and
        // scratch that the next record overwrites.
        for (size_t k = 0; k < n; ++k)
          if (const auto& column = top.items[k].column) kept.keys[k] = kept.row.get(columns[*column].key);
        kept.range = r;
        kept.seq = seq;
        if (range.heap.size() == keep) {
          // pop_heap puts the worst row at the back, where the new one replaces it; push_heap
          // below then restores the order that front() relies on.
          std::pop_heap(range.heap.begin(), range.heap.end(), before);
          range.heap.back() = std::move(kept);
        } else {
          range.heap.push_back(std::move(kept));
        }
        std::push_heap(range.heap.begin(), range.heap.end(), before);
        return {};
  };
  auto read = graph.parallel_visit_node_record_runs(
      [&](size_t r, std::span<const storage::NodeRecord> records) -> DbResult<void> {
        if (token && token->cancelled()) return std::unexpected(statement_cancelled());
        for (const storage::NodeRecord& record : records)
          if (auto taken = take(r, record); !taken) return taken;
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // Set only after a successful read. The sum includes rows the heaps turned away, so it is the
  // count before offset and limit.
  passed = 0;
  std::vector<Kept> all;
  for (Range& range : ranges) passed += range.seq;
  for (Range& range : ranges) std::move(range.heap.begin(), range.heap.end(), std::back_inserter(all));
  std::sort(all.begin(), all.end(), before);
  std::vector<Row> rows;
  // With limit 10, offset 5 and 12 rows kept in all, this takes positions 5 to 11; an offset past
  // the end yields no rows.
  for (size_t i = std::min<size_t>(top.offset, all.size()); i < std::min<size_t>(keep, all.size()); ++i)
    rows.push_back(std::move(all[i].row));
  return rows;
}

}  // namespace zudizid::query::zql::executor::operators
