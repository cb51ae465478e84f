// Carrying a pending Python exception through C++ code up to the function boundary.
#pragma once

#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_api {

// Thrown after a Python exception has been set (by the C API or by our own code);
// the boundary catches it and returns NULL with that exception still pending.
struct PythonErrorAlreadySet {};

[[noreturn]] inline void throw_python_error() { throw PythonErrorAlreadySet{}; }

// A new reference from the C API, or the pending exception when it is NULL.
inline PyRef checked(PyObject* new_reference) {
  if (new_reference == nullptr) throw_python_error();
  return PyRef::steal(new_reference);
}

[[noreturn]] inline void raise_type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  throw_python_error();
}

}  // namespace tessaline_core::python_api
