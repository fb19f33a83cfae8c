// fmt's compiled functions, built into this tree instead of linked from the
// shared libfmt.
//
// The extension module carries its own C++ runtime (src/python/CMakeLists.txt)
// so that a thread's exception state lives in the module's static TLS block.
// An exception thrown inside the shared libfmt would be thrown through the
// system's shared C++ runtime instead, whose per-thread block the C library
// allocates on the thread's first throw and aborts the process for when that
// allocation fails: the common case of a std::bad_alloc raised while
// formatting under an address-space limit. Compiled here, fmt throws through
// the same runtime as everything else.
#include <fmt/format-inl.h>

// The templates the headers declare and leave to the compiled part.
FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl<char>(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
