// The stamp a full-text index stores with its last commit at close: the
// stored logical clocks of the graph it was in step with. An index whose
// stored stamp equals this at the next open holds exactly the stored nodes
// and is kept as it is; any other (none after a crash, an older one, a
// damaged index) is refilled.
#pragma once

#include <string>

#include "storage/storage.h"

namespace zudizid::graph {

// Reads the stored clocks; call it only once every write is stored.
DbResult<std::string> stored_state_stamp(const storage::Storage& storage);

}  // namespace zudizid::graph
