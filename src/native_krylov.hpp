// The library-free backend: one Arnoldi pass on the native LU of A - sigma I.
#pragma once

#include <span>

#include "src/eigensolve.hpp"

namespace tessaline_core {

// One Arnoldi pass of length m (from krylov_dimension()) on op; the pairs come
// back sorted and cut to num_modes.
Result<std::vector<Eigenpair>> arnoldi_eigenpairs(const EigenRequest& request, std::size_t m,
                                                  const ShiftInvertSolve& op);

// Backend 3 ("native_shift_invert") on its own: the native LU and one Arnoldi pass.
Result<std::vector<Eigenpair>> native_shift_invert_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                              const ComplexVector* initial_vector, std::size_t m,
                                                              Complex shift, double tolerance);

// Entry t of the deterministic start vector before normalisation:
// sin(0.37 (t+1)) + i cos(0.53 (t+1)).
Complex default_start_entry(std::size_t t);

// A Ritz value of modulus <= tolerance is taken as zero and yields no eigenpair.
bool is_negligible_ritz_value(Complex mu, double tolerance);

// Candidates (unsorted, in the order of the Schur diagonal) from the k x k
// Hessenberg block h_k (column-major) and the orthonormal basis (k vectors of
// n entries, vector i at [i n, (i+1) n)), each Ritz vector measured on a.
Result<std::vector<Eigenpair>> ritz_candidates(const SparseMatrix& a, std::span<const Complex> h_k, std::size_t k,
                                               std::span<const Complex> basis, Complex shift, double tolerance);

}  // namespace tessaline_core
