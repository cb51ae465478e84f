// Extension modules of this package keep process-wide state (the module object,
// the fatal-error class) and so live in one interpreter only.
#pragma once

#include <cstdint>

#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_api {

// True, with ImportError set, when called from an interpreter other than the
// first one recorded in `first_interpreter` (-1 until then).
inline bool refuse_other_interpreters(std::int64_t& first_interpreter, const char* module_name) {
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) return true;
  if (first_interpreter < 0) first_interpreter = id;
  if (first_interpreter == id) return false;
  PyErr_Format(PyExc_ImportError,
               "%s does not support subinterpreters: it can only be imported in the interpreter that first "
               "loaded it",
               module_name);
  return true;
}

}  // namespace tessaline_core::python_api
