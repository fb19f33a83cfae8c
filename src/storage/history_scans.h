// Walks of the stored history, for an open that must recover the logical
// clock from what the store holds when its counter is missing.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "storage/db_error.h"

namespace zudizid::storage {

class Storage;

// The timestamp text of every commit list key ("ts:{t}", the text after
// "ts:"), in key order; `visit` gets a view valid for the call only. A
// failed read ends the walk and is the result.
DbResult<void> visit_commit_timestamp_texts(const Storage& storage, const std::function<void(std::string_view text)>& visit);

// Every stored edge version record, in key order (the records are
// VersionedEdge; `visit` gets bytes valid for the call only). A failed read
// ends the walk and is the result.
DbResult<void> visit_edge_version_records(const Storage& storage,
                                          const std::function<void(std::span<const uint8_t> record)>& visit);

}  // namespace zudizid::storage
