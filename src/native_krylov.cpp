// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/native_krylov.hpp"

namespace tessaline_core {
Result<std::vector<Candidate>> native_shift_invert_candidates(const SparseMatrix&, std::size_t, const ComplexVector*, std::size_t, Complex, double) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
