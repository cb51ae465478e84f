// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/eigensolve.hpp"

namespace tessaline_core {
std::size_t krylov_dimension(std::size_t, std::size_t, std::size_t) { throw InternalError("not implemented yet"); }
double sparse_residual_norm(const SparseMatrix&, std::span<const Complex>, Complex) { throw InternalError("not implemented yet"); }
Candidate candidate_from_ritz(const SparseMatrix&, Complex, Complex, ComplexVector) { throw InternalError("not implemented yet"); }
void sort_and_cut_candidates(std::vector<Candidate>&, Complex, std::size_t) { throw InternalError("not implemented yet"); }
Result<std::vector<Eigenpair>> selected_sparse_shift_invert_eigenpairs(const SparseMatrix&, std::size_t, const ComplexVector*, std::size_t, Complex, double) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
