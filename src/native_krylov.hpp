// The library-free backend: one Arnoldi pass on the native LU of A - sigma I.
#pragma once

#include "src/eigensolve.hpp"

namespace tessaline_core {

// m is the Krylov dimension from krylov_dimension(); candidates come back sorted and cut.
Result<std::vector<Candidate>> native_shift_invert_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                              const ComplexVector* initial_vector, std::size_t m,
                                                              Complex shift, double tolerance);

}  // namespace tessaline_core
