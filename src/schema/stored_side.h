// The schema's names for the stored edge tally: the format and its reader
// are storage's (storage/stored_tallies.h).
#pragma once

#include "storage/stored_tallies.h"

namespace zudizid::schema {

using storage::encode_edge_tally;

}  // namespace zudizid::schema
