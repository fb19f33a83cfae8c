// The error of a statement stopped by its cancel token (common/cancel.h).
// The caller that cancelled reports the cancel its own way (the Python call
// frame raises KeyboardInterrupt), so the text is never shown to users.
#pragma once

#include "storage/db_error.h"

namespace zudizid {

inline DbError statement_cancelled() { return DbError::message("statement cancelled"); }

}  // namespace zudizid
