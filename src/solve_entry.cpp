// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/solve_entry.hpp"

namespace tessaline_core {
Result<SparseModeSolution> solve_diagonal_sparse_entry(const SolveArguments&) { throw InternalError("not implemented yet"); }
Result<SparseModeSolution> solve_tensorial_sparse_entry(const SolveArguments&) { throw InternalError("not implemented yet"); }
Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(std::size_t, std::size_t, StepPair, StepPair, bool, bool, const MaterialTensor&, const MaterialTensor&, std::size_t, std::size_t, const PmlProfile&, bool, bool, std::optional<double>, std::optional<double>) { throw InternalError("not implemented yet"); }
RealVector cell_areas_from_steps(std::span<const double>, std::span<const double>) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
