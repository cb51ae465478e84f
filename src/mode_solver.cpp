// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/mode_solver.hpp"

namespace tessaline_core {
Complex principal_sqrt(Complex) { throw InternalError("not implemented yet"); }
Result<SparseModeSolution> solve_diagonal_sparse(const ModeSolveInputs&) { throw InternalError("not implemented yet"); }
Result<SparseModeSolution> solve_tensorial_sparse(const ModeSolveInputs&) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
