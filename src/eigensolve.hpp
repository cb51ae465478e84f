// Shift-invert eigen solution: eigenpairs of a sparse operator nearest a shift.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "src/result.hpp"
#include "src/sparse_matrix.hpp"

namespace tessaline_core {

inline constexpr const char* BACKEND_UMFPACK_ARPACK = "umfpack_arpack";
inline constexpr const char* BACKEND_ARPACK = "arpack";
inline constexpr const char* BACKEND_NATIVE = "native_shift_invert";
// A mode followed by the Davidson iteration on an earlier problem's UMFPACK factors.
inline constexpr const char* BACKEND_UMFPACK_DAVIDSON = "umfpack_davidson";

struct Eigenpair {
  Complex value;         // eigenvalue of A itself (not of the shifted inverse)
  ComplexVector vector;  // unit Euclidean norm when non-zero
  double residual;       // ||A x - lambda x|| / max(||x||, EPS)
};

// The eigenpairs of one solve and the backend (LU and driver) that found them.
struct EigenSolution {
  std::vector<Eigenpair> pairs;
  const char* backend = nullptr;
};

// Applies (A - sigma I)^-1; implemented by the native and the UMFPACK LU.
class ShiftInvertSolve {
 public:
  virtual ~ShiftInvertSolve() = default;
  virtual std::size_t size() const = 0;
  virtual Result<ComplexVector> solve(std::span<const Complex> rhs) const = 0;
};

// What every eigen driver is asked: the num_modes eigenpairs of `a` nearest the shift.
struct EigenRequest {
  const SparseMatrix& a;
  std::size_t num_modes;
  const ComplexVector* initial_vector;  // null: the driver's own start
  std::size_t krylov_dim;
  Complex shift;
  double tolerance;
};

// m = max(num_modes + 2, min(krylov_dim, n)): ARPACK's ncv and the Arnoldi length.
std::size_t krylov_dimension(std::size_t num_modes, std::size_t krylov_dim, std::size_t n);

// ||A x - lambda x||_2 / max(||x||_2, EPS) with the unshifted A.
double sparse_residual_norm(const SparseMatrix& a, std::span<const Complex> x, Complex lambda);

// Turns a Ritz value mu of (A - sigma I)^-1 and its vector into a candidate:
// lambda = sigma + 1/mu, x scaled to unit norm, residual measured on A.
Eigenpair candidate_from_ritz(const SparseMatrix& a, Complex sigma, Complex mu, ComplexVector x);

// Stable sort by |lambda - sigma|, then residual; keeps the first num_modes.
void sort_and_cut_candidates(std::vector<Eigenpair>& candidates, Complex sigma, std::size_t num_modes);

// The cascade of backends: the UMFPACK LU with ARPACK, then the native LU, factorised
// once, with ARPACK and then with one Arnoldi pass. The first two decline (their
// messages are dropped) unless they deliver all num_modes pairs; the last one's
// outcome, success or failure, is final.
Result<EigenSolution> selected_sparse_shift_invert_eigenpairs(const SparseMatrix& op, std::size_t num_modes,
                                                                       const ComplexVector* initial_vector,
                                                                       std::size_t krylov_dim, Complex shift,
                                                                       double tolerance);

}  // namespace tessaline_core
