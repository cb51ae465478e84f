// Where native failures become Python exceptions in the engine module.
#pragma once

#include <string>

#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

// The class of fatal internal errors, "pyo3_runtime.PanicException" derived from
// BaseException; created once for the process (NULL with an exception set if that fails).
PyObject* fatal_error_class();

// Runs a body returning PyRef; every C++ exception becomes exactly one Python
// exception: a pending one stays, a memory shortage is MemoryError with its
// message, a broken invariant the fatal error.
template <class Body>
PyObject* guarded_call(Body body) noexcept;

void raise_for_current_exception() noexcept;

// Sets ValueError with a failure's message (decoded as UTF-8) and throws
// PythonErrorAlreadySet.
[[noreturn]] void raise_value_error(const std::string& message);

template <class Body>
PyObject* guarded_call(Body body) noexcept {
  try {
    return body().release();
  } catch (...) {
    raise_for_current_exception();
  }
  return nullptr;
}

}  // namespace tessaline_core::python_engine
