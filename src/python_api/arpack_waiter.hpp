// The wait for the process's ARPACK lock, as a Python extension must do it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "src/arpack_lock.hpp"
#include "src/python_api/exit_gate.hpp"

namespace tessaline_core::python_api {

// Waits with the interpreter lock released when this thread holds it, so that
// the thread holding the ARPACK lock can take the interpreter lock to look for
// signals and finish; a thread that does not hold it just waits. If the
// interpreter began to exit meanwhile, the thread sleeps instead of taking it back.
inline void wait_without_the_interpreter_lock(void (*block)(void*), void* context) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    PyThreadState* state = save_thread_for_native_work();
    block(context);
    restore_thread_or_sleep(state);
    return;
  }
  block(context);
}

inline void install_arpack_waiter() { arpack_lock_set_waiter(&wait_without_the_interpreter_lock); }

}  // namespace tessaline_core::python_api
