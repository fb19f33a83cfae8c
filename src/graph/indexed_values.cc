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

// What walk_record fills, kept per key range or run of ids.
struct Scratch {
  Uuid id;
  std::string label;
  NodeKind kind = NodeKind::Individual;
  std::vector<std::optional<PropertyValue>> found;
  std::vector<std::string_view> names;  // filled only when asked for
};

// Walks one node record as a full decode walks it and keeps, in s.found,
// the last value of each wanted property name (a record's label may come
// after its properties, so the label is known only at the end); with
// `names`, each property name in stored order in s.names.
DbResult<void> walk_record(storage::NodeRecord record, std::span<const RecordSource::LabelProperty> wanted,
                           Scratch& s, bool names = false) {
  s.found.assign(wanted.size(), std::nullopt);
  s.names.clear();
  s.kind = NodeKind::Individual;
  return record.visit(s.id, s.label, s.kind, [&](std::string_view name, PropertyValue&& v) {
    if (names) s.names.push_back(name);
    size_t last = wanted.size();
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (wanted[w].property != name) continue;
      if (last < wanted.size()) s.found[last] = v.clone();
      last = w;
    }
    if (last < wanted.size()) s.found[last] = std::move(v);
  });
}

}  // namespace

DbResult<std::vector<Entries>> indexed_values(const storage::Storage& storage,
                                              std::span<const RecordSource::LabelProperty> wanted,
                                              const NamedNodeSeen* seen) {
  // Each range keeps its own entries per pair, on cache lines of its own.
  struct alignas(64) Range {
    Scratch scratch;
    std::vector<Entries> parts;
    std::uint64_t records = 0;
  };
  std::vector<Range> ranges(storage::kScanRanges);
  for (Range& range : ranges) range.parts.resize(wanted.size());
  // Each leaf is read once here: it leaves the store's cache as the walk
  // moves on instead of crowding out what the graph reads later.
  auto walked = storage::parallel_visit_node_record_runs(
      storage,
      [&](size_t r, std::span<const storage::NodeRecord> records) -> DbResult<void> {
        Range& range = ranges[r];
        Scratch& s = range.scratch;
        for (const storage::NodeRecord& record : records) {
          if (auto read = walk_record(record, wanted, s, seen != nullptr); !read) return read;
          ++range.records;
          for (size_t w = 0; w < wanted.size(); ++w) {
            if (s.found[w] && wanted[w].label == s.label) range.parts[w].emplace_back(std::move(*s.found[w]), s.id);
          }
          if (seen) (*seen)(r, s.id, s.label, s.kind, s.names);
        }
        return {};
      },
      storage::ReadCache::Once);
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::uint64_t total = 0;
  for (const Range& range : ranges) total += range.records;
  ZLOG(Debug, "zudizid::storage", "Retrieved {} nodes for export", total);  // as the full scan logs it
  std::vector<Entries> out(wanted.size());
  for (size_t w = 0; w < wanted.size(); ++w) {
    size_t total = 0;
    for (const Range& range : ranges) total += range.parts[w].size();
    out[w].reserve(total);
    for (Range& range : ranges) {
      for (auto& entry : range.parts[w]) out[w].push_back(std::move(entry));
      Entries().swap(range.parts[w]);
    }
  }
  return out;
}

namespace {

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
                                             [&](storage::NodeRecord record) -> DbResult<void> {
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
      storage, ids, [&](RecordSource::LabelValues& values, Scratch& s, storage::NodeRecord record) -> DbResult<void> {
        if (auto read = walk_record(record, std::span(&pair, 1), s); !read) return read;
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
      storage, ids, [&](std::vector<Node>& nodes, Scratch& s, storage::NodeRecord record) -> DbResult<void> {
        if (auto read = walk_record(record, std::span(&pair, 1), s); !read) return read;
        if (s.label != pair.label || !s.found[0] || !(*s.found[0] == value)) return {};
        auto node = record.node();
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
