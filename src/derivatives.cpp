// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/derivatives.hpp"

namespace tessaline_core {
DerivativeMatrices create_d_matrices_sparse(std::size_t, std::size_t, StepPair, StepPair, bool, bool) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
