#include "graph/indexed_values.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/log.h"
#include "storage/key_ranges.h"
#include "storage/node_fields.h"
#include "storage/storage_keys.h"

namespace zudizid::graph {

using Entries = index::RecordSource::ValueEntries;

DbResult<std::vector<Entries>> indexed_values(const storage::Storage& storage,
                                              std::span<const index::RecordSource::LabelProperty> wanted) {
  // Each range keeps its own entries per pair; a record's label may come
  // after its properties, so a record's candidates (the last value of each
  // wanted name) wait until its walk ends.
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
        common::msgpack::Reader reader(value);
        Uuid id;
        std::string label;
        std::vector<std::optional<PropertyValue>>& found = scratch[r];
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

}  // namespace zudizid::graph
