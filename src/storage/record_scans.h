// Whole-store scans of the records, cut into kScanRanges key ranges read in
// parallel: the open's checks and loads, node counts, schema tallies, the
// whole-graph view and the Arrow exports.
//
//   std::vector<Rows> parts(storage::kScanRanges);
//   auto read = storage::scan_node_records(storage, [&](size_t r, storage::NodeRecord record) {
//     return parts[r].add_record(record);
//   });
//
// Range r holds its entries in key order, and the ranges one after another
// give the key order of the whole scan (ids ascending). Each range is read
// on its own thread through an ordered iterator; `visit` runs on that thread
// and the record it gets (storage/record_view.h) lives for the call only. The first failure of a
// range (a read, or `visit` returning one) ends that range, and the result
// is the failure of the first failing range: the one a walk in key order
// meets first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

#include "common/uuid.h"
#include "storage/adjacency_entry.h"
#include "storage/db_error.h"
#include "storage/record_view.h"

namespace zudizid::storage {

class Storage;

inline constexpr size_t kScanRanges = 16;

// Whether a scan's leaves stay in the store's cache (Keep) or leave it again
// as the scan moves on (Once: kelm::ReadOnce, for data read once).
enum class ReadCache { Keep, Once };

using NodeRecordVisit = std::function<DbResult<void>(size_t range, NodeRecord record)>;
using EdgeRecordVisit = std::function<DbResult<void>(size_t range, EdgeRecord record)>;
using IdVisit = std::function<DbResult<void>(size_t range, const common::Uuid& id)>;
// Where the n entries of `node`'s list go (called once per list).
using ListPlace = std::function<AdjacencyEntry*(size_t range, const common::Uuid& node, size_t n)>;

// Every current node record (not the version records).
DbResult<void> scan_node_records(const Storage& storage, const NodeRecordVisit& visit);
// The ids of the same records, read from their keys.
DbResult<void> scan_node_record_ids(const Storage& storage, const IdVisit& visit);
// Every edge record; a store that has never held an edge has none, and the
// scan creates nothing (a read must not write: it would fail once the
// store's log has stopped).
DbResult<void> scan_edge_records(const Storage& storage, const EdgeRecordVisit& visit);
// The same (an older name).
DbResult<void> scan_edge_records_if_any(const Storage& storage, const EdgeRecordVisit& visit);
// The same, the leaves it reads leaving the store's cache again (kelm::ReadOnce):
// for the rebuild of the lists from every edge at an open, which reads each once.
DbResult<void> scan_edge_records_once(const Storage& storage, const EdgeRecordVisit& visit);
// The ids of the edge records, read from their keys; a store that has
// never held an edge has none (and the scan creates nothing).
DbResult<void> scan_edge_record_ids(const Storage& storage, const IdVisit& visit);
// Every edge record with the id its key names (null for a key that names
// none): one pass for a reader that needs both.
using KeyedRecordVisit =
    std::function<DbResult<void>(size_t range, const common::Uuid* id, EdgeRecord record)>;
DbResult<void> scan_edge_records_with_ids(const Storage& storage, const KeyedRecordVisit& visit);
// The stored adjacency lists of one side, each decoded where `place` says
// (entries with unknown ends); a key whose node part is no id is skipped,
// and a list that does not decode ends its range with the error. The
// incoming side's keys sort before the outgoing side's.
DbResult<void> scan_adjacency_lists(const Storage& storage, bool outgoing, const ListPlace& place,
                                    ReadCache cache = ReadCache::Keep);

// decode(record) (a NodeRecord, an EdgeRecord) of every current node record
// or every edge record, in key
// order; the first failure in key order is the result.
template <class T, class Decode>
DbResult<std::vector<T>> collect_node_records(const Storage& storage, Decode decode);
template <class T, class Decode>
DbResult<std::vector<T>> collect_edge_records(const Storage& storage, Decode decode);

namespace scan_detail {

template <class T, class Record, class Decode, class Scan>
DbResult<std::vector<T>> collect(Decode& decode, Scan scan) {
  std::vector<std::vector<T>> parts(kScanRanges);
  auto read = scan([&](size_t r, Record record) -> DbResult<void> {
    auto item = decode(record);
    if (!item) return std::unexpected(std::move(item.error()));
    parts[r].push_back(std::move(*item));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<T> out;
  size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  return out;
}

}  // namespace scan_detail

template <class T, class Decode>
DbResult<std::vector<T>> collect_node_records(const Storage& storage, Decode decode) {
  return scan_detail::collect<T, NodeRecord>(decode,
                                             [&](const NodeRecordVisit& visit) { return scan_node_records(storage, visit); });
}

template <class T, class Decode>
DbResult<std::vector<T>> collect_edge_records(const Storage& storage, Decode decode) {
  return scan_detail::collect<T, EdgeRecord>(
      decode, [&](const EdgeRecordVisit& visit) { return scan_edge_records(storage, visit); });
}

}  // namespace zudizid::storage
