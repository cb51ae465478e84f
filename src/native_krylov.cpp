#include "src/native_krylov.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "src/shift_invert.hpp"

namespace tessaline_core {

Complex default_start_entry(std::size_t t) {
  const double count = static_cast<double>(t + 1);
  return {std::sin(0.37 * count), std::cos(0.53 * count)};
}

bool is_negligible_ritz_value(Complex mu, double tolerance) { return std::hypot(mu.real(), mu.imag()) <= tolerance; }

namespace {

using DenseMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// Rows of H per column (H is (m+1) x m, column-major).
struct Hessenberg {
  std::size_t rows;
  ComplexVector entries;
  Complex& at(std::size_t i, std::size_t j) { return entries[i + rows * j]; }
};

double squared_norm(std::span<const Complex> v) {
  double s = -0.0;
  for (const Complex z : v) s += z.real() * z.real() + z.imag() * z.imag();
  return s;
}

// sum_t conj(v_t) w_t.
Complex conjugate_dot(std::span<const Complex> v, std::span<const Complex> w) {
  Complex s(0.0, 0.0);
  for (std::size_t t = 0; t < v.size(); ++t) {
    s += Complex(v[t].real() * w[t].real() + v[t].imag() * w[t].imag(),
                 v[t].real() * w[t].imag() - v[t].imag() * w[t].real());
  }
  return s;
}

// w -= h v.
void subtract_multiple(std::span<Complex> w, Complex h, std::span<const Complex> v) {
  for (std::size_t t = 0; t < w.size(); ++t) w[t] -= h * v[t];
}

// x += y v.
void add_multiple(std::span<Complex> x, Complex y, std::span<const Complex> v) {
  for (std::size_t t = 0; t < x.size(); ++t) x[t] += y * v[t];
}

Result<ComplexVector> start_vector(const ComplexVector* initial_vector, std::size_t n) {
  ComplexVector v(n);
  if (initial_vector != nullptr) {
    if (initial_vector->size() != n) return fail("initial vector length does not match matrix size");
    v = *initial_vector;
  } else {
    for (std::size_t t = 0; t < n; ++t) v[t] = default_start_entry(t);
  }
  const double s = squared_norm(v);
  if (s > 0.0) {
    const double inv = 1.0 / std::sqrt(s);
    for (Complex& z : v) z *= inv;
  }
  return v;
}

// The Arnoldi relation (A - sigma I)^-1 V_k = V_k H_k + beta_k v_{k+1} e_k^T.
struct ArnoldiPass {
  std::size_t k = 0;
  ComplexVector basis;  // k vectors of n entries, vector i at [i n, (i+1) n)
  Hessenberg h;
};

// Runs up to m steps, each orthogonalised twice by modified Gram-Schmidt
// against every basis vector (the second pass recovers the orthogonality the
// first loses to cancellation). Stops early when the remainder's norm falls to
// the tolerance: the Krylov space is then invariant.
Result<ArnoldiPass> arnoldi(const ShiftInvertSolve& lu, ComplexVector v0, std::size_t m, double tolerance) {
  const std::size_t n = lu.size();
  // n steps span the whole space: H_n is then the full projection of the inverse,
  // and further steps would only orthogonalise rounding noise (their remainder need
  // not fall below the tolerance when the inverse is large). Capping the pass at n
  // steps also keeps a Krylov dimension far above n (many modes asked of a tiny
  // operator) from allocating or iterating beyond what the operator can give.
  m = std::max<std::size_t>(1, std::min(m, n));
  ArnoldiPass pass{0, {}, Hessenberg{m + 1, ComplexVector((m + 1) * m, Complex(0.0, 0.0))}};
  pass.basis.reserve(n * m);
  pass.basis.insert(pass.basis.end(), v0.begin(), v0.end());
  for (std::size_t j = 0;; ++j) {
    const std::span<const Complex> basis(pass.basis);
    auto solved = lu.solve(basis.subspan(j * n, n));
    if (!solved.ok()) return solved.failure();
    ComplexVector& w = solved.value();
    require_equal(w.size(), n);
    for (std::size_t i = 0; i <= j; ++i) {
      const auto vi = basis.subspan(i * n, n);
      const Complex h = conjugate_dot(vi, w);
      pass.h.at(i, j) = h;
      subtract_multiple(w, h, vi);
    }
    for (std::size_t i = 0; i <= j; ++i) {
      const auto vi = basis.subspan(i * n, n);
      const Complex g = conjugate_dot(vi, w);
      pass.h.at(i, j) += g;
      subtract_multiple(w, g, vi);
    }
    const double beta = std::sqrt(squared_norm(w));
    pass.h.at(j + 1, j) = Complex(beta, 0.0);
    if (j + 1 == m || beta <= tolerance) {
      pass.k = j + 1;
      return pass;
    }
    const double inv = 1.0 / beta;
    for (const Complex z : w) pass.basis.push_back(z * inv);
  }
}

DenseMatrix leading_block(std::span<const Complex> h_k, std::size_t k) {
  const auto size = static_cast<Eigen::Index>(k);
  DenseMatrix block(size, size);
  for (Eigen::Index j = 0; j < size; ++j) {
    for (Eigen::Index i = 0; i < size; ++i) block(i, j) = h_k[static_cast<std::size_t>(i + size * j)];
  }
  return block;
}

// The eigenvalues of H_k in the order of the Schur diagonal. A NaN or infinite
// entry (a zero pivot when sigma is an eigenvalue) would keep the QR sweep from
// ever deflating, so it is refused up front; the iteration bound is far above
// what a finite matrix needs, so it only guards against cycling.
Result<ComplexVector> hessenberg_eigenvalues(const DenseMatrix& h_k) {
  if (!h_k.allFinite()) return fail("failed to compute Hessenberg eigenvalues");
  Eigen::ComplexSchur<DenseMatrix> schur;
  schur.setMaxIterations(1000 * std::max<Eigen::Index>(h_k.rows(), 1));
  schur.compute(h_k, /*computeU=*/false);
  if (schur.info() != Eigen::Success) return fail("failed to compute Hessenberg eigenvalues");
  const auto diagonal = schur.matrixT().diagonal();
  return ComplexVector(diagonal.begin(), diagonal.end());
}

// y with (H_k - mu I) y ~ 0: the right singular vector of the smallest singular
// value. The one-sided Jacobi SVD sweeps until every off-diagonal pair is
// below 2 eps of the diagonal, tighter than 2^-48, with no iteration bound.
Result<Eigen::VectorXcd> null_vector(const DenseMatrix& h_k, Complex mu) {
  DenseMatrix shifted = h_k;
  shifted.diagonal().array() -= mu;
  const Eigen::JacobiSVD<DenseMatrix> svd(shifted, Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return fail("failed to compute null vector SVD");
  if (!svd.computeV() || svd.matrixV().cols() == 0) return fail("SVD did not return right singular vectors");
  // Singular values come in decreasing order: the last column of V.
  Eigen::VectorXcd y = svd.matrixV().col(svd.matrixV().cols() - 1);
  const double s = squared_norm(std::span<const Complex>(y.data(), static_cast<std::size_t>(y.size())));
  if (s > 0.0) y *= 1.0 / std::sqrt(s);
  return y;
}

}  // namespace

Result<std::vector<Eigenpair>> ritz_candidates(const SparseMatrix& a, std::span<const Complex> h_k, std::size_t k,
                                               std::span<const Complex> basis, Complex shift, double tolerance) {
  const std::size_t n = a.rows();
  require_equal(h_k.size(), k * k);
  require_equal(basis.size(), k * n);
  const DenseMatrix block = leading_block(h_k, k);
  auto eigenvalues = hessenberg_eigenvalues(block);
  if (!eigenvalues.ok()) return eigenvalues.failure();
  std::vector<Eigenpair> candidates;
  for (const Complex mu : eigenvalues.value()) {
    if (is_negligible_ritz_value(mu, tolerance)) continue;
    auto y = null_vector(block, mu);
    if (!y.ok()) return y.failure();
    ComplexVector x(n, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < k; ++i) {
      add_multiple(x, y.value()(static_cast<Eigen::Index>(i)), basis.subspan(i * n, n));
    }
    candidates.push_back(candidate_from_ritz(a, shift, mu, std::move(x)));
  }
  return candidates;
}

Result<std::vector<Eigenpair>> arnoldi_eigenpairs(const EigenRequest& r, std::size_t m, const ShiftInvertSolve& op) {
  require(m >= 1, "assertion failed: m >= 1");
  auto v0 = start_vector(r.initial_vector, r.a.rows());
  if (!v0.ok()) return v0.failure();
  auto pass = arnoldi(op, std::move(v0).value(), m, r.tolerance);
  if (!pass.ok()) return pass.failure();
  const ArnoldiPass& p = pass.value();
  ComplexVector h_k(p.k * p.k);
  for (std::size_t j = 0; j < p.k; ++j) {
    for (std::size_t i = 0; i < p.k; ++i) h_k[i + p.k * j] = p.h.entries[i + p.h.rows * j];
  }
  auto candidates = ritz_candidates(r.a, h_k, p.k, std::span<const Complex>(p.basis.data(), p.k * r.a.rows()),
                                    r.shift, r.tolerance);
  if (!candidates.ok()) return candidates;
  sort_and_cut_candidates(candidates.value(), r.shift, r.num_modes);
  return candidates;
}

Result<std::vector<Eigenpair>> native_shift_invert_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                              const ComplexVector* initial_vector, std::size_t m,
                                                              Complex shift, double tolerance) {
  require(m >= 1, "assertion failed: m >= 1");
  auto lu = native_shift_invert(a, shift);
  if (!lu.ok()) return lu.failure();
  const EigenRequest request{a, num_modes, initial_vector, m, shift, tolerance};
  return arnoldi_eigenpairs(request, m, *lu.value());
}

}  // namespace tessaline_core
