// Binding of a vectorcall (args, nargs, kwnames) to named parameters, and the
// conversion of the 25 solve arguments.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "src/python_api/py_ref.hpp"
#include "src/solve_entry.hpp"

namespace tessaline_core::python_api {

// Positional-or-keyword parameters; the first `required` have no default.
struct Signature {
  const char* function_name;
  std::span<const char* const> names;
  std::size_t required;
};

// Places each argument in the slot of its parameter (borrowed references, NULL
// where omitted), raising TypeError with CPython's wording when the call does
// not fit the signature.
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

inline constexpr std::size_t SOLVE_PARAMETER_COUNT = 25;
inline constexpr std::size_t SOLVE_REQUIRED_COUNT = 13;
extern const std::array<const char*, SOLVE_PARAMETER_COUNT> SOLVE_PARAMETER_NAMES;

// Binds and converts, in parameter order, the arguments of a solve function; the
// first failure leaves its Python exception set and throws PythonErrorAlreadySet.
SolveArguments parse_solve_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

}  // namespace tessaline_core::python_api
