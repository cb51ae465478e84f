// The interpreter lock released around native work, and Ctrl-C seen during it.
#pragma once

#include <chrono>

#include "src/interruption.hpp"
#include "src/python_api/exit_gate.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

// Releases the interpreter lock for its lifetime; however the scope is left (an
// exception included), the lock is held again afterwards, unless the interpreter
// is exiting by then: the thread then sleeps until the process ends.
class GilReleased {
 public:
  GilReleased() : state_(python_api::save_thread_for_native_work()) {}
  ~GilReleased() { python_api::restore_thread_or_sleep(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Runs f with the lock held (for a signal check), then releases it again;
  // returns `exiting` without running f when the interpreter is exiting.
  template <class F, class R>
  R with_gil(F f, R exiting) {
    if (!python_api::exit_gate().enter(false)) return exiting;
    PyEval_RestoreThread(state_);
    python_api::exit_gate().passed();
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return f();
  }

 private:
  PyThreadState* state_;
};

// Asks Python for pending signals at most every CHECK_INTERVAL, taking the lock
// only for that. A handler that raises (KeyboardInterrupt for Ctrl-C) stops the
// solve; its exception is kept and raised once the native work has unwound. An
// exiting interpreter stops it too, with no exception: the thread never returns.
// Declare it before the GilReleased it is attached to, so that it is destroyed
// (dropping any kept exception) with the lock held again.
class SignalCheck final : public Interruption {
 public:
  SignalCheck() = default;
  ~SignalCheck() override = default;
  void attach(GilReleased* released) { released_ = released; }

  bool requested() override;
  // With the lock held: puts the kept exception back as the pending one; true if there was one.
  bool restore_exception();

 private:
  // Short enough that Ctrl-C ends a solve well within a second, long enough that
  // the lock is taken only a few times per second.
  static constexpr std::chrono::milliseconds CHECK_INTERVAL{50};

  GilReleased* released_ = nullptr;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  python_api::PyRef type_, value_, traceback_;
  bool raised_ = false;
};

}  // namespace tessaline_core::python_engine
