// The schema tally of a store, read in one pass over the current node
// records and one over the edge records, each in key ranges on several
// threads. No node or edge is built: each record's walk hands over its
// label or type and its property names. The same records fail, with the
// same texts and the one a walk in key order meets first, as in the full
// scans (storage::Storage::scan_current_nodes, scan_edges).
#pragma once

#include "schema/schema_tally.h"
#include "storage/storage.h"

namespace zudizid::schema {

DbResult<SchemaTally> tally_store(const storage::Storage& storage);

}  // namespace zudizid::schema
