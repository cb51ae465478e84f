// A solved request -> a dict of raw arrays (bytearrays) and figures for the Python layer.
#pragma once

#include "src/mode_problem.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

// Keys: neffs (complex128, k), fields (complex128, 6 x k x cells: Ex, Ey, Ez, Hx,
// Hy, Hz, each mode's cells in the order k = iy + ny*ix), residuals, power_magnitudes
// (float64, k), self_overlaps (complex128, k), max_cross_overlap, backend,
// operator_rows, operator_nnz, and the statistics: converged, iterations,
// applications, factorised, analysis_seconds, factor_seconds, eigen_seconds,
// modes_seconds, estimated_peak_bytes and UMFPACK's factor estimates and usage (factor_*).
python_api::PyRef pack_problem_solution(const ModeProblemSolution& solution);

}  // namespace tessaline_core::python_engine
