#include "common/thread_start.h"

#include <string>

namespace zudizid::common {

bool is_out_of_memory(const std::system_error& e) {
  return e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory;
}

IoError thread_start_error(const std::system_error& e) {
  if (is_out_of_memory(e))
    return IoError(IoErrorKind::OutOfMemory, std::string("out of memory: could not start a thread (") + e.what() + ")");
  return IoError::from_os(e.code().value());
}

}  // namespace zudizid::common
