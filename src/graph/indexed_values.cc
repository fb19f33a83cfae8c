#include "graph/indexed_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/log.h"
#include "common/parallel.h"
#include "storage/key_ranges.h"
#include "storage/record_view.h"
#include "storage/ordered_reads.h"
#include "storage/statement_cancelled.h"

namespace zudizid::graph {

using Entries = index::RecordSource::ValueEntries;
using index::RecordSource;

namespace {

// Walks one node record as a full decode walks it and keeps, in `found`,
// the last value of each wanted property name (a record's label may come
// after its properties, so the label is known only at the end).
DbResult<void> walk_record(std::span<const uint8_t> value, std::span<const RecordSource::LabelProperty> wanted,
                           Uuid& id, std::string& label, std::vector<std::optional<PropertyValue>>& found) {
  found.assign(wanted.size(), std::nullopt);
  return storage::visit_node_record(value, id, label, [&](std::string_view name, PropertyValue&& v) {
    size_t last = wanted.size();
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (wanted[w].property != name) continue;
      if (last < wanted.size()) found[last] = v.clone();
      last = w;
    }
    if (last < wanted.size()) found[last] = std::move(v);
  });
}

}  // namespace

DbResult<std::vector<Entries>> indexed_values(const storage::Storage& storage,
                                              std::span<const RecordSource::LabelProperty> wanted) {
  // Each range keeps its own entries per pair.
  std::vector<std::vector<Entries>> parts(storage::kScanRanges, std::vector<Entries>(wanted.size()));
  std::vector<std::vector<std::optional<PropertyValue>>> scratch(storage::kScanRanges);
  struct alignas(64) Count {
    std::uint64_t n = 0;
  };
  std::vector<Count> records(storage::kScanRanges);
  auto walked = storage::scan_node_records(
      storage, [&](size_t r, std::span<const uint8_t> value) -> DbResult<void> {
        Uuid id;
        std::string label;
        std::vector<std::optional<PropertyValue>>& found = scratch[r];
        if (auto read = walk_record(value, wanted, id, label, found); !read) return read;
        ++records[r].n;
        for (size_t w = 0; w < wanted.size(); ++w) {
          if (found[w] && wanted[w].label == label) parts[r][w].emplace_back(std::move(*found[w]), id);
        }
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::uint64_t total = 0;
  for (const Count& c : records) total += c.n;
  ZLOG(Debug, "zudizid::storage", "Retrieved {} nodes for export", total);  // as the full scan logs it
  std::vector<Entries> out(wanted.size());
  for (size_t w = 0; w < wanted.size(); ++w) {
    size_t total = 0;
    for (const auto& part : parts) total += part[w].size();
    out[w].reserve(total);
    for (auto& part : parts) {
      for (auto& entry : part[w]) out[w].push_back(std::move(entry));
    }
  }
  return out;
}

namespace {

// What walk_record fills, kept per run of ids.
struct Scratch {
  Uuid id;
  std::string label;
  std::vector<std::optional<PropertyValue>> found;
};

// Reads the records of `ids` (ascending) in runs of at least kRun ids, at most
// kRuns of them, in parallel, each run in one ordered pass; visit(part,
// scratch, record) sees a run's records in order. The parts come back in
// the runs' order, or the error of the first run, in order, that failed.
template <class Part, class Visit>
DbResult<std::vector<Part>> read_in_runs(const storage::Storage& storage, std::span<const Uuid> ids, Visit&& visit) {
  constexpr size_t kRun = 1 << 11, kRuns = 64;
  const size_t runs = std::clamp<size_t>(ids.size() / kRun, 1, kRuns);
  std::vector<Part> parts(runs);
  std::vector<DbResult<void>> read(runs);
  // The pool's threads poll the caller's statement token: a cancelled read
  // stops within a few records.
  const common::CancelToken* token = common::current_cancel_token();
  common::parallel_for(runs, [&](size_t p) {
    const size_t lo = ids.size() * p / runs, hi = ids.size() * (p + 1) / runs;
    Scratch scratch;
    read[p] = storage::visit_node_records_of(storage, ids.subspan(lo, hi - lo),
                                             [&](std::span<const uint8_t> record) -> DbResult<void> {
                                               if (token && token->cancelled()) return std::unexpected(statement_cancelled());
                                               return visit(parts[p], scratch, record);
                                             });
  });
  for (auto& r : read) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return parts;
}

}  // namespace

DbResult<RecordSource::LabelValues> label_values(const storage::Storage& storage, std::span<const Uuid> ids,
                                                 const RecordSource::LabelProperty& pair) {
  auto parts = read_in_runs<RecordSource::LabelValues>(
      storage, ids, [&](RecordSource::LabelValues& values, Scratch& s, std::span<const uint8_t> record) -> DbResult<void> {
        if (auto read = walk_record(record, std::span(&pair, 1), s.id, s.label, s.found); !read) return read;
        // A record relabelled since the map listed it is not the label's.
        if (s.label != pair.label) return {};
        ++values.nodes;
        if (s.found[0]) values.entries.emplace_back(std::move(*s.found[0]), s.id);
        return {};
      });
  if (!parts) return std::unexpected(std::move(parts.error()));
  RecordSource::LabelValues out;
  size_t total = 0;
  for (const auto& part : *parts) {
    total += part.entries.size();
    out.nodes += part.nodes;
  }
  out.entries.reserve(total);
  for (auto& part : *parts) {
    for (auto& entry : part.entries) out.entries.push_back(std::move(entry));
  }
  return out;
}

DbResult<std::vector<Node>> nodes_with_value(const storage::Storage& storage, std::span<const Uuid> ids,
                                             const RecordSource::LabelProperty& pair, const PropertyValue& value) {
  auto parts = read_in_runs<std::vector<Node>>(
      storage, ids, [&](std::vector<Node>& nodes, Scratch& s, std::span<const uint8_t> record) -> DbResult<void> {
        if (auto read = walk_record(record, std::span(&pair, 1), s.id, s.label, s.found); !read) return read;
        if (s.label != pair.label || !s.found[0] || !(*s.found[0] == value)) return {};
        auto node = storage::node_record(record);
        if (!node) return std::unexpected(std::move(node.error()));
        nodes.push_back(std::move(*node));
        return {};
      });
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::vector<Node> out;
  for (auto& part : *parts) {
    for (Node& node : part) out.push_back(std::move(node));
  }
  return out;
}

}  // namespace zudizid::graph
