// ARPACK implicitly restarted Arnoldi on (A - sigma I)^-1 with UMFPACK or the native LU.
#pragma once

#include "src/eigensolve.hpp"

namespace tessaline_core {

struct RitzPairs {
  ComplexVector values;                // mu_i, i < nev
  std::vector<ComplexVector> vectors;  // column i of z, n entries each
};

Result<RitzPairs> arpack_shift_invert_vectors(std::size_t n, std::size_t nev, std::size_t m, double tolerance,
                                              const ComplexVector* initial_vector, const ShiftInvertSolve& op);

// Backends 1 ("umfpack_arpack") and 2 ("arpack") of the cascade; candidates sorted and cut.
Result<std::vector<Candidate>> umfpack_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                         const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                         Complex shift, double tolerance);
Result<std::vector<Candidate>> native_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                        const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                        Complex shift, double tolerance);

}  // namespace tessaline_core
