// A per-thread value with a cleanup that runs when its thread ends.
//
//   static common::ThreadExit exit_hook(&release);   // once per process
//   ZUDIZID_STATIC_TLS thread_local Block* block = nullptr;
//   if (!block) { block = new Block; exit_hook.set(block); }
//
// A thread_local with a destructor cannot serve for this: the C library
// registers that destructor with an allocation the first time each thread
// touches the variable, and when the allocation fails (an address-space
// limit) it ends the process ("failed to register TLS destructor"). A
// pthread key's value needs no allocation for the first keys of a process
// and reports its failure, which set() throws as std::bad_alloc.
//
// The cleanup runs on the ending thread with the value set last; it does not
// run for the main thread at process exit. A cleanup that leaves a new
// value set (it touched the object again) runs again, up to the C library's
// rounds.
#pragma once

#include <pthread.h>

namespace zudizid::common {

class ThreadExit {
 public:
  // Takes a key of the process (std::system_error when none is left).
  explicit ThreadExit(void (*cleanup)(void* value));
  ThreadExit(const ThreadExit&) = delete;
  ThreadExit& operator=(const ThreadExit&) = delete;
  // The key stays: a thread may still end with a value after this object's
  // static destructor ran.
  ~ThreadExit() = default;

  // This thread's value, given to the cleanup when the thread ends; null
  // clears it. std::bad_alloc when the C library cannot hold it.
  void set(void* value);

 private:
  pthread_key_t key_;
};

}  // namespace zudizid::common
