// Binding and conversion of the engine's arguments: buffers for arrays, checked
// scalars, the same binder and binding messages as the core module.
#pragma once

#include "src/mode_problem.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

struct ProblemArguments {
  Formulation formulation = Formulation::Diagonal;
  SolveArguments solve;  // its request fields (num_modes, neff_guess, ...) are unused
};

inline constexpr const char* BUILD_PROBLEM_SIGNATURE =
    "(formulation, nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y, eps, mu, derivative_scale=None, npml_x=0, "
    "npml_y=0, pml_sigma_max=2.0, pml_kappa_min=1.0, pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, "
    "dmin_pml_y=True, omega=None)";

inline constexpr const char* SOLVE_SIGNATURE =
    "($self, num_modes, neff_guess, direction='+', initial_vector=None, krylov_dim=32, tolerance=1e-10, "
    "max_iterations=0, refinement_steps=0)";

ProblemArguments parse_problem_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
ModeRequest parse_mode_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tessaline_core::python_engine
