#include "src/python_engine/gil.hpp"

namespace tessaline_core::python_engine {

bool SignalCheck::requested() {
  if (raised_) return true;
  if (released_ == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < CHECK_INTERVAL) return false;
  last_ = now;
  raised_ = released_->with_gil([this] {
    if (PyErr_CheckSignals() == 0) return false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_.reset(type);
    value_.reset(value);
    traceback_.reset(traceback);
    return true;
  }, true);
  return raised_;
}

bool SignalCheck::restore_exception() {
  if (!raised_) return false;
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  return true;
}

}  // namespace tessaline_core::python_engine
