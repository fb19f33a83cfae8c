// Lock annotations: which mutex guards a member, which locks a function
// expects held or not held, and the order in which mutexes are taken.
//
// Every macro expands to nothing: nothing checks these rules today. Clang's
// -Wthread-safety would, but the clang available here (14) cannot compile
// this tree (libstdc++ 12's <expected> wants a concepts level it does not
// report), and libstdc++'s std::mutex carries no capability attributes. They
// state the locking rules where a reader sees them, in the form a later
// checked build (a newer clang, annotated mutex wrappers) can read.
//
//   T x GUARDED_BY(mu);        x is read and written only with mu held
//   T* p PT_GUARDED_BY(mu);    so is *p (p itself is not)
//   f() REQUIRES(mu);          the caller holds mu
//   f() REQUIRES_SHARED(mu);   the caller holds mu, shared or exclusive
//   f() EXCLUDES(mu);          the caller must not hold mu: f takes it, or
//                              runs code that may
//   M m ACQUIRED_AFTER(mu);    m is taken only after mu, never mu after m
//   M m ACQUIRED_BEFORE(mu);   the same rule, written on the other mutex
//
// A member written before its object is shared (in a constructor, or in a
// factory before it returns) still counts as guarded. A member that is read
// without the lock on purpose is not annotated; its comment says why.
//
// A mutex type of our own is a capability: CAPABILITY on the class, and
// ACQUIRE / RELEASE / TRY_ACQUIRE(true) on its lock, unlock and try_lock.
#pragma once

#define GUARDED_BY(x)
#define PT_GUARDED_BY(x)
#define REQUIRES(...)
#define REQUIRES_SHARED(...)
#define EXCLUDES(...)
#define ACQUIRED_AFTER(...)
#define ACQUIRED_BEFORE(...)

#define CAPABILITY(name)
#define ACQUIRE(...)
#define RELEASE(...)
#define TRY_ACQUIRE(...)
