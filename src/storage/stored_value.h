// StoredValue: a value as the store hands it out, its bytes shared with the
// engine's cache rather than copied (bytes(), data(), size(), view()). It
// stays valid after the read that produced it, whatever the store does next.
#pragma once

#include "kv/kelm.h"

namespace zudizid::storage {

using StoredValue = kelm::IVec;

}  // namespace zudizid::storage
