// The schema tally of a store, read in one pass over the current node
// records and one over the edge records, each in key ranges on several
// threads. No node or edge is built: each record's walk hands over its
// label or type and its property names. The same records fail, with the
// same texts and the one a walk in key order meets first, as in the full
// scans (storage::Storage::scan_current_nodes, scan_edges).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_tally.h"
#include "storage/record_scans.h"
#include "storage/storage.h"

namespace zudizid::schema {

DbResult<SchemaTally> tally_store(const storage::Storage& storage);

// One side's counts from a walk of its records in storage::kScanRanges key
// ranges (storage/record_scans.h): add() runs for range r on that range's
// thread only, join() gives the counts of the whole walk in key order (a
// kind's first appearance included), as one walk in key order counts them.
class RangeTallies {
 public:
  // Counts one record of `kind` whose walk met `names` (a name stored twice
  // counts once); `names` is reordered.
  void add(size_t range, const std::string& kind, std::vector<std::string_view>& names);
  SideCounts join();

 private:
  struct alignas(64) Range {  // one cache line apart: the ranges count on several threads
    SideCounts counts;
  };
  std::array<Range, storage::kScanRanges> ranges_;
};

}  // namespace zudizid::schema
