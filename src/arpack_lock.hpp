// The one lock of every ARPACK iteration in the process.
#pragma once

namespace tessaline_core {

// ARPACK's Fortran routines keep the state of a reverse-communication iteration
// in SAVEd variables, so only one iteration may be in flight in the process,
// whichever extension module drives it. This lock lives in a shared library of
// its own that both modules load, so that there is exactly one.
//
// A holder that leaves by an exception may have left that state half-written;
// the lock then refuses every later attempt instead of handing it on. A thread
// that already holds it (a signal handler, run between two iterations, that
// starts another solve) is refused as well: waiting would deadlock. A child
// process forked while another thread held the lock finds it free.
//
// Takes the lock; false (and not held) when it is poisoned or held by this thread.
// When another thread holds it, the wait goes through the installed waiter.
bool arpack_lock_acquire();

// Runs `block(context)`, which waits for the lock, on behalf of arpack_lock_acquire.
// A Python extension installs one that lets go of the interpreter lock while it
// waits when the calling thread holds it: a thread holding the ARPACK lock may
// need the interpreter lock (to look for Ctrl-C) before it can finish.
using ArpackLockWaiter = void (*)(void (*block)(void*), void* context);
void arpack_lock_set_waiter(ArpackLockWaiter waiter);
// Releases the lock; with poison, every later acquire fails.
void arpack_lock_release(bool poison);
// True when the calling thread holds the lock (a signal handler run inside an iteration).
bool arpack_lock_held_by_this_thread();

}  // namespace tessaline_core
