#include "common/cancel.h"

namespace zudizid::common {

namespace {
thread_local const CancelToken* current = nullptr;
}

const CancelToken* current_cancel_token() noexcept { return current; }

CancelScope::CancelScope(const CancelToken* token) noexcept : previous_(current) { current = token; }

CancelScope::~CancelScope() { current = previous_; }

}  // namespace zudizid::common
