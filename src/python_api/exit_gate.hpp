// The passage by which native threads take the interpreter lock back, closed when
// the interpreter exits.
//
// Once Python is finalising, a thread other than the main one that takes the
// interpreter lock is ended on the spot (pthread_exit). From inside C++ frames
// that is a forced unwind through noexcept code, and the process aborts
// ("terminate called without an active exception"), losing output still
// buffered. So every native thread asks this gate before it takes the lock: an
// atexit callback closes it, before finalisation begins; from then on a thread
// that wants the lock abandons its work and sleeps until the process ends. The
// callback waits (with the lock released) until every thread working in native
// code has stopped so, because the libraries it calls (the BLAS) free their
// buffers as the process exits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_api {

class ExitGate {
 public:
  // A thread let go of the interpreter lock to work in native code.
  void native_work_began() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++native_;
  }
  // True when the calling thread may take the interpreter lock now; it then
  // calls `passed()` once it holds it. False once the interpreter is exiting.
  // `ends_native_work`: the thread goes back to Python for good, rather than
  // for a signal check between two steps of its work.
  bool enter(bool ends_native_work) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (ends_native_work) --native_;
    if (closed_) {
      changed_.notify_all();
      return false;
    }
    ++passing_;
    return true;
  }
  void passed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    --passing_;
    changed_.notify_all();
  }
  // With the interpreter lock held, at exit: closes the gate, then waits with
  // the lock released until every thread in native work has stopped at its next
  // check (and sleeps), so that none still runs while the process tears down
  // the libraries it uses.
  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    Py_BEGIN_ALLOW_THREADS;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, EXIT_WAIT, [this] { return passing_ == 0 && native_ == 0; });
    }
    Py_END_ALLOW_THREADS;
  }

 private:
  // A solve stops at its next check, but one factorisation cannot be abandoned
  // midway; past this wait the exit goes on regardless, rather than hang on a
  // thread that never reaches a check.
  static constexpr std::chrono::seconds EXIT_WAIT{30};

  std::mutex mutex_;
  std::condition_variable changed_;
  int native_ = 0;   // threads working in native code without the interpreter lock
  int passing_ = 0;  // threads between enter() and passed()
  bool closed_ = false;
};

// One gate per extension module (the version scripts keep this symbol private).
inline ExitGate& exit_gate() {
  static ExitGate gate;
  return gate;
}

// What a thread does instead of taking the lock of an exiting interpreter: it
// never returns, and the process's exit ends it.
[[noreturn]] inline void sleep_until_process_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Releases the interpreter lock for native work; pairs with restore_thread_or_sleep.
// Counted before the lock is let go, so that an exit that begins the moment it
// is free already waits for this thread.
inline PyThreadState* save_thread_for_native_work() {
  exit_gate().native_work_began();
  return PyEval_SaveThread();
}

// Takes the interpreter lock back after native work, or, when the interpreter
// is exiting, sleeps until the process ends without taking it.
inline void restore_thread_or_sleep(PyThreadState* state) {
  if (!exit_gate().enter(true)) sleep_until_process_exit();
  PyEval_RestoreThread(state);
  exit_gate().passed();
}

// Registers the gate's closing with Python's atexit, which runs before
// finalisation ends other threads. False, with a Python error set, on failure.
inline bool register_exit_gate() {
  static PyMethodDef close_def = {
      "_close_native_exit_gate",
      [](PyObject*, PyObject*) -> PyObject* {
        exit_gate().close();
        Py_RETURN_NONE;
      },
      METH_NOARGS, nullptr};
  const PyRef close = PyRef::steal(PyCFunction_New(&close_def, nullptr));
  if (!close) return false;
  const PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  const PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", close.get()));
  return static_cast<bool>(registered);
}

}  // namespace tessaline_core::python_api
