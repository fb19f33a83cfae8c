/*
 * Keeps one token pointer per thread; each scope remembers the one it replaced, so nested scopes
 * must end in reverse order.
 */
#include "common/cancel.h"
#include "common/static_tls.h"

namespace zudizid::common {

namespace {
ZUDIZID_STATIC_TLS thread_local const CancelToken* current = nullptr;
}

const CancelToken* current_cancel_token() noexcept { return current; }

CancelScope::CancelScope(const CancelToken* token) noexcept : previous_(current) { current = token; }

CancelScope::~CancelScope() { current = previous_; }

}  // namespace zudizid::common
