// The schema summary's counts stored by a clean close, so that the first
// schema read after the next open (get_stats, get_label_count, the
// planner's figures) counts nothing. Derived data: whatever is wrong with
// it, the summary is counted from the records at the first read instead,
// with a warning.
//
// (stored as "meta:schema_tally", storage/stored_tallies.h).
//
// Like the other lists a close stores, the copy is read only while the
// clean-close marker is in the store and the log holds no commit, and only
// when its stamp is the store's. It must also agree with what the open
// knows without reading a record: the stored record counts and the label
// lists' sizes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema_cache.h"
#include "storage/storage.h"
#include "storage/write_set.h"

namespace zudizid::graph {

class LabelMap;

// Stages the cache's counts with `stamp` into `w`, or, while a recount is
// due, the removal of an older copy.
DbResult<void> stage_schema_tally(const schema::SchemaCache& cache, std::string_view stamp, storage::WriteSet& w);
// Whether the stored copy, read with `stamp`, holds the counts
// stage_schema_tally would stage now, kinds in the same order (false while
// a recount is due).
DbResult<bool> schema_tally_stored_as_is(const storage::Storage& storage, const schema::SchemaCache& cache,
                                         std::string_view stamp);

// What the open knows of the store without reading a record, for the check.
struct SchemaFacts {
  std::optional<std::uint64_t> nodes, edges;  // the stored record counts
  const LabelMap* labels = nullptr;           // loaded from the stored lists, or null
};

// Installs the stored copy in `cache` when it reads back, is of `stamp`
// and agrees with `facts`; true when installed. Otherwise logs why (a
// warning, or a note for a copy of another state) and leaves the cache to
// count at its first read.
DbResult<bool> load_stored_schema_tally(const storage::Storage& storage, std::string_view stamp,
                                        const SchemaFacts& facts, schema::SchemaCache& cache);

}  // namespace zudizid::graph
