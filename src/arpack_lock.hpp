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
// starts another solve) is refused as well: waiting would deadlock.
//
// Takes the lock; false (and not held) when it is poisoned or held by this thread.
bool arpack_lock_acquire();
// Releases the lock; with poison, every later acquire fails.
void arpack_lock_release(bool poison);

}  // namespace tessaline_core
