// ARPACK implicitly restarted Arnoldi on (A - sigma I)^-1 with UMFPACK or the native LU.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/eigensolve.hpp"
#include "src/interruption.hpp"

namespace tessaline_core {

struct RitzPairs {
  ComplexVector values;                // mu_i, i < nev
  std::vector<ComplexVector> vectors;  // column i of z, n entries each
  std::size_t converged = 0;           // iparam(5): Ritz values that met the tolerance
  std::size_t iterations = 0;          // iparam(3) on return: Arnoldi update iterations taken
  std::size_t applications = 0;        // iparam(9): applications of OP
  bool interrupted = false;            // the loop stopped because the Interruption said so
  // Every Ritz value of OP in ARPACK's last Krylov space (ncv of them, converged
  // or not) with its error bound: a sketch of the spectrum around the shift.
  ComplexVector sketch;
  RealVector sketch_bounds;
};

// Limits of one ARPACK run beyond its tolerance. The defaults are those of every
// solve of the tessaline._core module: ARPACK's usual iteration limit, no
// cancellation.
struct ArpackControls {
  std::int32_t max_iterations = 0;     // 0: arpack_max_iterations(n)
  Interruption* interruption = nullptr;
  // When the iteration limit passes with nothing converged, return no pairs
  // (and the sketch) instead of zneupd's failure.
  bool none_converged_is_empty = false;
};

// ARPACK's iteration limit for an operator of order n: min(max(10 n, 300), 2^31 - 1).
std::int32_t arpack_max_iterations(std::size_t n);
// Length of ARPACK's private complex work array for a Krylov dimension m: 3 m^2 + 6 m
// (saturating instead of wrapping for m beyond any 32-bit range).
std::size_t arpack_workl_length(std::size_t m);

// ARPACK's start: resid and the info value that tells znaupd whether to use it.
struct ArpackStart {
  ComplexVector resid;  // n entries
  std::int32_t info;    // 1: start from resid; 0: ARPACK draws its own start vector
};
// The supplied vector is copied unscaled, as ARPACK is to take it; without one, zeros and info 0.
Result<ArpackStart> arpack_start_vector(std::size_t n, const ComplexVector* initial_vector);

// The nev Ritz values of largest magnitude of the operator op = (A - sigma I)^-1
// of order n and their vectors, from ARPACK's implicitly restarted Arnoldi method
// with Krylov dimension m. Unconverged slots come back as zero Ritz values.
Result<RitzPairs> arpack_shift_invert_vectors(std::size_t n, std::size_t nev, std::size_t m, double tolerance,
                                              const ComplexVector* initial_vector, const ShiftInvertSolve& op,
                                              const ArpackControls& controls = {});

// Whether ARPACK can take the request: a square operator, 1 <= num_modes <= n - 2.
Status arpack_problem_posed(const EigenRequest& request);

// The ARPACK driver: the pairs nearest the shift that ARPACK delivered, sorted by
// distance and cut to num_modes (fewer when fewer converged).
Result<std::vector<Eigenpair>> arpack_eigenpairs(const EigenRequest& request, const ShiftInvertSolve& op);

// Backends 1 ("umfpack_arpack") and 2 ("arpack") on their own: the factorisation,
// the driver, and a failure unless all num_modes pairs were found.
Result<std::vector<Eigenpair>> umfpack_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                         const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                         Complex shift, double tolerance);
Result<std::vector<Eigenpair>> native_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                        const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                        Complex shift, double tolerance);

}  // namespace tessaline_core
