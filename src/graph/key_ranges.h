// The graph's names for the storage layer's scans in key ranges read in
// parallel (storage/key_ranges.h), and the test that picks the current node
// records out of the keys under "node:".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hnsw/hnsw/parallel.h"
#include "kv/db.h"
#include "storage/db_error.h"
#include "storage/key_ranges.h"

namespace zudizid::graph {

// "node:{id}" keys only, not the version keys that share their prefix.
inline bool is_current_node_key(std::string_view key) {
  return key.find(":v") == std::string_view::npos && key.find(":current") == std::string_view::npos;
}

// The scans in key ranges (storage/key_ranges.h).
using storage::kScanRanges;
using storage::parallel_scan;
using storage::parallel_visit;

}  // namespace zudizid::graph
