#include "graph/indexed_values.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "common/log.h"
#include "hnsw/hnsw/parallel.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/ordered_reads.h"
#include "storage/storage_keys.h"

namespace zudizid::graph {

using Entries = index::RecordSource::ValueEntries;
using index::RecordSource;

namespace {

// Walks one node record as a full decode walks it and keeps, in `found`,
// the last value of each wanted property name (a record's label may come
// after its properties, so the label is known only at the end).
DbResult<void> walk_record(std::span<const uint8_t> value, std::span<const RecordSource::LabelProperty> wanted,
                           Uuid& id, std::string& label, std::vector<std::optional<PropertyValue>>& found) {
  common::msgpack::Reader reader(value);
  found.assign(wanted.size(), std::nullopt);
  auto read = visit_node_msgpack(reader, id, label, [&](std::string_view name, PropertyValue&& v) {
    size_t last = wanted.size();
    for (size_t w = 0; w < wanted.size(); ++w) {
      if (wanted[w].property != name) continue;
      if (last < wanted.size()) found[last] = v.clone();
      last = w;
    }
    if (last < wanted.size()) found[last] = std::move(v);
  });
  if (!read) return std::unexpected(DbError::msgpack_decode(read.error().message));
  return {};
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
  auto walked = storage::parallel_visit(
      storage.db().default_tree(), storage::keys::kNodePrefix,
      [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
        if (!storage::keys::is_current_node_key(key)) return {};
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

DbResult<RecordSource::LabelValues> label_values(const storage::Storage& storage, std::span<const Uuid> ids,
                                                 const RecordSource::LabelProperty& pair) {
  // Runs of about kRun ids, at most kRuns of them, each read in one ordered
  // pass; the runs in order give the ids' order.
  constexpr size_t kRun = 1 << 14, kRuns = 64;
  const size_t runs = std::clamp<size_t>(ids.size() / kRun, 1, kRuns);
  struct Part {
    RecordSource::LabelValues values;
    DbResult<void> read;
  };
  std::vector<Part> parts(runs);
  vantor::parallel_for_each_index(runs, [&](size_t p) {
    const size_t lo = ids.size() * p / runs, hi = ids.size() * (p + 1) / runs;
    RecordSource::LabelValues& values = parts[p].values;
    std::vector<std::optional<PropertyValue>> found;
    Uuid id;
    std::string label;
    parts[p].read = storage::visit_node_records_of(
        storage, ids.subspan(lo, hi - lo), [&](std::span<const uint8_t> record) -> DbResult<void> {
          if (auto read = walk_record(record, std::span(&pair, 1), id, label, found); !read) return read;
          // A record relabelled since the map listed it is not the label's.
          if (label != pair.label) return {};
          ++values.nodes;
          if (found[0]) values.entries.emplace_back(std::move(*found[0]), id);
          return {};
        });
  });
  RecordSource::LabelValues out;
  size_t total = 0;
  for (Part& part : parts) {
    if (!part.read) return std::unexpected(std::move(part.read.error()));
    total += part.values.entries.size();
    out.nodes += part.values.nodes;
  }
  out.entries.reserve(total);
  for (Part& part : parts) {
    for (auto& entry : part.values.entries) out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace zudizid::graph
