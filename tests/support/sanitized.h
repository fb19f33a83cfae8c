// Random and model suites run fewer cases in the sanitizer builds, where each
// allocation and memory access costs tens of times what it does in release;
// the release build runs every suite in full.
#pragma once

#include <algorithm>

namespace zudizid::testing {

#ifdef ZUDIZID_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `full` in a release build; `full / divisor`, at least 1, under the sanitizers.
template <typename T>
constexpr T sanitized_share(T full, T divisor) {
  return kSanitized ? std::max<T>(1, full / divisor) : full;
}

}  // namespace zudizid::testing
