/*
 * Wraps one pthread key, turning failed calls into exceptions.
 */
#include "common/thread_exit.h"

#include <new>
#include <system_error>

namespace zudizid::common {

ThreadExit::ThreadExit(void (*cleanup)(void* value)) {
  // pthread calls return the error code, so errno is not read.
  if (int rc = pthread_key_create(&key_, cleanup); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "creating a thread key");
  }
}

void ThreadExit::set(void* value) {
  if (pthread_setspecific(key_, value) != 0) throw std::bad_alloc();
}

}  // namespace zudizid::common
