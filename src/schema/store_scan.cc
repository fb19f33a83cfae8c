/*
 * Counts labels, edge types and property names straight from stored records, without building
 * nodes or edges. The scans call back on several threads, so each record uses its own locals and
 * each key range its own counts. Once a scan has ended, the ranges are joined into one side.
 */
#include "schema/store_scan.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "storage/record_scans.h"
#include "storage/record_view.h"

namespace zudizid::schema {

void RangeTallies::add(size_t range, const std::string& kind, std::vector<std::string_view>& names) {
  // unique only removes neighbours, so the names are sorted first: b, a, b becomes a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ranges_[range].counts.add(kind, names);
}

SideCounts RangeTallies::join() {
  // The counts are moved out, so join is called once, after the scan. Going by ascending range
  // keeps first appearances in key order.
  SideCounts out = std::move(ranges_[0].counts);
  for (size_t r = 1; r < ranges_.size(); ++r) out.append(std::move(ranges_[r].counts));
  return out;
}

DbResult<SchemaTally> tally_store(const storage::Storage& storage) {
  SchemaTally tally;
  {
    RangeTallies ranges;
    auto read = storage::scan_node_records(
        storage, [&](size_t r, storage::NodeRecord record) -> DbResult<void> {
          Uuid id;
          std::string label;
          std::vector<std::string_view> names;
          auto walked =
              record.visit(id, label, [&](std::string_view name, PropertyValue&&) { names.push_back(name); });
          // A failed walk returns before add, so names from a half-read record are never counted.
          if (!walked) return walked;
          ranges.add(r, label, names);
          return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    tally.nodes = ranges.join();
  }
  RangeTallies ranges;
  auto read = storage::scan_edge_records(
      storage, [&](size_t r, storage::EdgeRecord record) -> DbResult<void> {
        Uuid id, source, target;
        std::string type;
        std::vector<std::string_view> names;
        auto walked = record.visit(id, source, target, type,
                                   [&](std::string_view name, PropertyValue&&) { names.push_back(name); });
        if (!walked) return walked;
        ranges.add(r, type, names);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  tally.edges = ranges.join();
  return tally;
}

}  // namespace zudizid::schema
