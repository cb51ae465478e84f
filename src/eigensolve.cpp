#include "src/eigensolve.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "src/arpack_path.hpp"
#include "src/native_krylov.hpp"

namespace tessaline_core {

// Unsigned arithmetic wraps: a num_modes within 2 of the largest size makes
// num_modes + 2 small, so m < num_modes and the native backend reports it
// instead of sizing a basis for an impossible number of vectors.
std::size_t krylov_dimension(std::size_t num_modes, std::size_t krylov_dim, std::size_t n) {
  return std::max(num_modes + 2, std::min(krylov_dim, n));
}

namespace {

// sum |v_t|^2 from -0.0, so that an empty or all-zero vector stays unscaled.
double squared_norm(std::span<const Complex> v) {
  double s = -0.0;
  for (const Complex z : v) s += z.real() * z.real() + z.imag() * z.imag();
  return s;
}

}  // namespace

double sparse_residual_norm(const SparseMatrix& a, std::span<const Complex> x, Complex lambda) {
  const ComplexVector y = matvec(a, x);
  require_equal(y.size(), x.size());
  double r2 = -0.0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const Complex r = y[t] - lambda * x[t];
    r2 += r.real() * r.real() + r.imag() * r.imag();
  }
  return std::sqrt(r2) / std::max(std::sqrt(squared_norm(x)), EPS);
}

// mu is an eigenvalue of (A - sigma I)^-1, so A x = (sigma + 1/mu) x.
Candidate candidate_from_ritz(const SparseMatrix& a, Complex sigma, Complex mu, ComplexVector x) {
  const double mu2 = mu.real() * mu.real() + mu.imag() * mu.imag();
  const Complex lambda = sigma + Complex(mu.real() / mu2, -mu.imag() / mu2);
  const double s = squared_norm(x);
  if (s > 0.0) {
    const double inv = 1.0 / std::sqrt(s);
    for (Complex& z : x) z *= inv;
  }
  const double residual = sparse_residual_norm(a, x, lambda);
  return Candidate{lambda, std::move(x), residual};
}

namespace {

struct SortKey {
  double distance;
  double residual;
};

// a goes before b: nearer to the shift, or, when the distances are equal or
// not comparable (NaN), the smaller residual. Otherwise neither goes first.
bool goes_before(const SortKey& a, const SortKey& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.residual < b.residual;
}

}  // namespace

// With NaN distances or residuals goes_before is not a strict weak ordering
// (a NaN distance ties with everything, so the residual may order a before b
// before c before a), and std::stable_sort would be undefined. Instead a
// stable insertion sort applies the pairwise rule directly: each candidate, in
// the backend's order, moves left past the sorted ones it goes before and
// stops at the first it does not. That is well defined for any inputs, gives
// the unique stable order when the keys are totally ordered, and costs
// O(count^2) comparisons on at most m candidates.
void sort_and_cut_candidates(std::vector<Candidate>& candidates, Complex sigma, std::size_t num_modes) {
  const std::size_t count = candidates.size();
  std::vector<SortKey> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Complex d = candidates[i].value - sigma;
    keys[i] = {std::hypot(d.real(), d.imag()), candidates[i].residual};
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t moving = order[i];
    std::size_t j = i;
    while (j > 0 && goes_before(keys[moving], keys[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = moving;
  }
  std::vector<Candidate> sorted;
  sorted.reserve(std::min(count, num_modes));
  for (std::size_t i = 0; i < count && i < num_modes; ++i) sorted.push_back(std::move(candidates[order[i]]));
  candidates = std::move(sorted);
}

namespace {

std::vector<Eigenpair> labelled(std::vector<Candidate> candidates, const char* backend) {
  std::vector<Eigenpair> pairs;
  pairs.reserve(candidates.size());
  for (Candidate& c : candidates) pairs.push_back(Eigenpair{c.value, std::move(c.vector), c.residual, backend});
  return pairs;
}

}  // namespace

// Backends in order: UMFPACK with ARPACK, the native LU with ARPACK, the native
// LU with one Arnoldi pass. The first two only decline (their messages are
// dropped); the native backend's outcome, success or failure, is final.
Result<std::vector<Eigenpair>> selected_sparse_shift_invert_eigenpairs(const SparseMatrix& op, std::size_t num_modes,
                                                                       const ComplexVector* initial_vector,
                                                                       std::size_t krylov_dim, Complex shift,
                                                                       double tolerance) {
  auto umfpack = umfpack_arpack_candidates(op, num_modes, initial_vector, krylov_dim, shift, tolerance);
  if (umfpack.ok()) return labelled(std::move(umfpack).value(), BACKEND_UMFPACK_ARPACK);

  if (op.rows() != op.cols()) return fail("eigenvalue matrix must be square");
  if (num_modes == 0) return fail("num_modes must be positive");
  const std::size_t n = op.rows();

  if (n >= 2 && num_modes <= n - 2) {  // num_modes + 2 <= n without wrapping
    auto arpack = native_arpack_candidates(op, num_modes, initial_vector, krylov_dim, shift, tolerance);
    if (arpack.ok()) return labelled(std::move(arpack).value(), BACKEND_ARPACK);
  }

  const std::size_t m = krylov_dimension(num_modes, krylov_dim, n);
  if (m < num_modes) return fail("krylov_dim must be at least num_modes");
  auto native = native_shift_invert_candidates(op, num_modes, initial_vector, m, shift, tolerance);
  if (!native.ok()) return native.failure();
  return labelled(std::move(native).value(), BACKEND_NATIVE);
}

}  // namespace tessaline_core
