// The value text that names a property value in the property index: readers
// that compare values as the index does (equal texts share one list) use it
// without the keys themselves.
#pragma once

#include <optional>
#include <string>

#include "storage/property_value.h"

namespace zudizid::storage::keys {

// "null", "true"/"false", Int in decimal, Float positional with the fewest
// digits ("-0", "NaN", "inf", "-inf"), String unchanged. Bytes, Object and
// List have none (they are not indexed).
std::optional<std::string> value_text(const PropertyValue& value);

}  // namespace zudizid::storage::keys
