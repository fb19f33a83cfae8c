#include "schema/store_scan.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "storage/node_fields.h"
#include "storage/record_scans.h"

namespace zudizid::schema {

namespace {

using Ranges = std::array<SideCounts, storage::kScanRanges>;

// A record may name a property twice; it carries the name once.
void distinct(std::vector<std::string_view>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

SideCounts join(Ranges& ranges) {
  SideCounts out = std::move(ranges[0]);
  for (size_t r = 1; r < ranges.size(); ++r) out.append(std::move(ranges[r]));
  return out;
}

}  // namespace

DbResult<SchemaTally> tally_store(const storage::Storage& storage) {
  SchemaTally tally;
  {
    Ranges ranges;
    auto read = storage::scan_node_records(
        storage, [&](size_t r, std::span<const uint8_t> value) -> DbResult<void> {
          common::msgpack::Reader reader(value);
          Uuid id;
          std::string label;
          std::vector<std::string_view> names;
          auto walked = visit_node_msgpack(reader, id, label,
                                           [&](std::string_view name, PropertyValue&&) { names.push_back(name); });
          if (!walked) return std::unexpected(DbError::msgpack_decode(walked.error().message));
          distinct(names);
          ranges[r].add(label, names);
          return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    tally.nodes = join(ranges);
  }
  Ranges ranges;
  auto read = storage::scan_edge_records(
      storage, [&](size_t r, std::span<const uint8_t> value) -> DbResult<void> {
        common::msgpack::Reader reader(value);
        Uuid id, source, target;
        std::string type;
        std::vector<std::string_view> names;
        auto walked = visit_edge_msgpack(reader, id, source, target, type,
                                         [&](std::string_view name, PropertyValue&&) { names.push_back(name); });
        if (!walked) return std::unexpected(DbError::msgpack_decode(walked.error().message));
        distinct(names);
        ranges[r].add(type, names);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  tally.edges = join(ranges);
  return tally;
}

}  // namespace zudizid::schema
