// Walks of the stored history, for an open that must recover the logical
// clock from what the store holds when its counter is missing.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "storage/db_error.h"
#include "storage/versioned.h"

namespace zudizid::storage {

class Storage;

// The timestamp text of every commit list key ("ts:{t}", the text after
// "ts:"), in key order; `visit` gets a view valid for the call only. A
// failed read ends the walk and is the result.
DbResult<void> visit_commit_timestamp_texts(const Storage& storage, const std::function<void(std::string_view text)>& visit);

// Every stored edge version, in key order, decoded: `visit` gets the
// version or the decoder's error for a record that does not decode (the walk
// goes on past it). A failed read ends the walk and is the result.
DbResult<void> visit_edge_versions(const Storage& storage,
                                   const std::function<void(DbResult<VersionedEdge>&& version)>& visit);

}  // namespace zudizid::storage
