// Thread-local variables of this library live in the static TLS block.
//
//   ZUDIZID_STATIC_TLS thread_local size_t depth = 0;
//
// In a module loaded with dlopen (the Python extension), a thread_local of
// the default model is allocated lazily, with malloc, the first time each
// thread touches it, and the C library aborts the process ("cannot allocate
// memory for thread-local data") when that malloc fails, as it does under an
// address-space limit. In the initial-exec model the variable is set aside
// with the thread itself, in the static TLS block, so touching it cannot fail.
//
// Rules: every thread_local of this tree carries the macro; the block is
// small and shared with every other module the process loads, so a variable
// stays a few words (a pointer to anything larger, allocated where failure
// can be answered), and none has a destructor: the C library registers a
// thread_local's destructor with an allocation at each thread's first touch
// and ends the process when that fails; what must be freed when a thread
// ends uses common/thread_exit.h. The module's whole TLS size is checked by
// tests/python/test_resource_faults.py, which also imports it after numpy
// and scipy have taken their share.
#pragma once

#define ZUDIZID_STATIC_TLS __attribute__((tls_model("initial-exec")))
