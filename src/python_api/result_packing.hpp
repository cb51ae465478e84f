// SparseModeSolution -> the Python 9-tuple returned by the solve functions.
#pragma once

#include "src/mode_solver.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_api {

// (neffs, fields, residuals, power_magnitudes, self_overlaps, max_cross_overlap,
//  backend, operator_rows, operator_nnz); complex values as (re, im) float tuples.
PyRef pack_solution(const SparseModeSolution& solution);

}  // namespace tessaline_core::python_api
