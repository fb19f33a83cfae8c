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
#include "storage/storage_keys.h"

namespace zudizid::graph {

using storage::keys::is_current_node_key;

// The scans in key ranges (storage/key_ranges.h).
using storage::kScanRanges;
using storage::parallel_scan;
using storage::parallel_visit;

}  // namespace zudizid::graph
