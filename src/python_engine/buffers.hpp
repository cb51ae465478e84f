// NumPy arrays in and out through the buffer protocol: no per-element Python objects.
#pragma once

#include <span>

#include "src/python_api/py_ref.hpp"
#include "src/types.hpp"

namespace tessaline_core::python_engine {

// A C-contiguous buffer of float64 ("d") values, copied out. Raises TypeError
// naming `name` for anything else.
RealVector read_float64(PyObject* object, const char* name);
// A C-contiguous buffer of complex128 ("Zd") values, copied out.
ComplexVector read_complex128(PyObject* object, const char* name);

// A bytearray holding the raw values, for numpy.frombuffer on the Python side.
python_api::PyRef bytes_of(std::span<const double> values);
python_api::PyRef bytes_of(std::span<const Complex> values);
// Indices as int64 values.
python_api::PyRef int64_bytes_of(std::span<const std::size_t> values);

}  // namespace tessaline_core::python_engine
