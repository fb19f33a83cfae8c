// Reading the failure of a thread that could not start. std::thread throws
// std::system_error for it: EAGAIN when there is no memory for the thread's
// stack or the thread limit is reached, ENOMEM when memory ran out.
#pragma once

#include <system_error>

#include "common/io_error.h"

namespace zudizid::common {

// Whether `e` means memory (or the thread limit) ran out.
bool is_out_of_memory(const std::system_error& e);

// The error for a thread that could not start: OutOfMemory with a text that
// names memory when is_out_of_memory, else the OS error.
IoError thread_start_error(const std::system_error& e);

}  // namespace zudizid::common
