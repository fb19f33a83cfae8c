/*
 * Feeds the label map, the schema tally, the record count and the index entries from a single pass
 * over the node records. The callbacks nest: LabelMap::gather supplies `seen` and runs the outer
 * lambda, which has indexed_values call `each` for every record.
 */
#include "graph/node_walk.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "graph/indexed_values.h"
#include "schema/store_scan.h"
#include "storage/record_scans.h"

namespace zudizid::graph {

DbResult<WalkedNodes> walk_nodes(const storage::Storage& storage,
                                 std::span<const index::RecordSource::LabelProperty> wanted,
                                 std::vector<index::RecordSource::ValueEntries>* values) {
  struct alignas(64) Count {
    std::uint64_t n = 0;
  };
  std::array<Count, storage::kScanRanges> counts{};
  schema::RangeTallies kinds;
  std::optional<std::vector<index::RecordSource::ValueEntries>> entries;
  auto labels = LabelMap::gather([&](const LabelMap::NodeSeen& seen) -> DbResult<void> {
    const NamedNodeSeen each = [&](size_t r, const Uuid& id, std::string_view label, NodeKind kind,
                                   std::vector<std::string_view>& names) {
      // Ranges may run concurrently, so each step files its result under r and the joins wait
      // until the walk is over: ranges with 3, 0 and 2 records give 5.
      ++counts[r].n;
      seen(r, id, label, kind);
      kinds.add(r, std::string(label), names);
    };
    auto read = indexed_values(storage, wanted, &each);
    if (!read) return std::unexpected(std::move(read.error()));
    entries = std::move(*read);
    return {};
  });
  if (!labels) return std::unexpected(std::move(labels.error()));
  WalkedNodes out;
  out.labels = std::move(*labels);
  out.kinds = kinds.join();
  for (const Count& c : counts) out.records += c.n;
  // Reached only on success, so a failed walk leaves the caller's vector untouched.
  if (values) *values = std::move(*entries);
  return out;
}

}  // namespace zudizid::graph
