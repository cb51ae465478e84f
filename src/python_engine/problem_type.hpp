// The Python type tessaline._engine.Problem: one built eigenproblem and its factors.
#pragma once

#include "src/mode_problem.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

// Readies the type once; NULL with an exception set on failure.
PyTypeObject* problem_type();

// A new Problem object owning `problem`.
python_api::PyRef wrap_problem(ModeProblem problem);

}  // namespace tessaline_core::python_engine
