// Conversion of single Python values into native values. Every function either
// returns the value or sets a Python exception and throws PythonErrorAlreadySet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/python_api/py_ref.hpp"
#include "src/types.hpp"

namespace tessaline_core::python_api {

// Unsigned 64-bit size through the integer protocol (__index__).
std::uint64_t to_size(PyObject* object);
// Signed 32-bit integer through the integer protocol.
std::int32_t to_int32(PyObject* object);
// 64-bit float through the float protocol (__float__, then __index__).
double to_real(PyObject* object);
// Only a Python bool or a NumPy boolean scalar.
bool to_bool(PyObject* object);
// Only a Python str, as UTF-8.
std::string to_text(PyObject* object);
// A 2-tuple (re, im) of real numbers.
Complex to_complex(PyObject* object);

// Sequences (never a str), read in iteration order.
RealVector to_real_vector(PyObject* object);
ComplexVector to_complex_vector(PyObject* object);
std::vector<ComplexVector> to_complex_matrix(PyObject* object);

// Raises TypeError "'<type>' object cannot be converted to '<target>'".
[[noreturn]] void raise_conversion_type_error(PyObject* object, const char* target);

}  // namespace tessaline_core::python_api
