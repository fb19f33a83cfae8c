// Transparent huge pages for large fresh buffers.
#pragma once

#include <cstddef>

namespace zudizid::common {

// Asks for transparent huge pages behind [p, p + n) before it is first
// written, where the kernel leaves that to the program (the "madvise" mode):
// a freshly allocated buffer of tens of megabytes (a leaf read from a blob
// file, a large stored value, the arrays an open fills) then costs a few
// dozen page faults instead of thousands, which on a virtual machine is most
// of the time of filling it. Only the whole 2 MiB blocks inside the range
// are advised, so no memory outside the range is ever made resident; a
// small range or a failure changes nothing but speed.
void advise_huge_pages(void* p, std::size_t n);

}  // namespace zudizid::common
