#include "src/davidson.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <Eigen/Eigenvalues>

namespace tessaline_core {

namespace {

using DenseMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;
using DenseVector = Eigen::Matrix<Complex, Eigen::Dynamic, 1>;
using VectorMap = Eigen::Map<const DenseVector>;

// A correction that keeps less than this share of its norm after projection
// adds no new direction: the search space has stalled.
constexpr double STALL_SHARE = 1e-13;

DenseVector multiply(const SparseMatrix& a, const DenseVector& x) {
  const ComplexVector y = matvec(a, std::span<const Complex>(x.data(), static_cast<std::size_t>(x.size())));
  return VectorMap(y.data(), static_cast<Eigen::Index>(y.size()));
}

// Removes the components along the first k columns of the orthonormal v, twice
// (one classical Gram-Schmidt pass loses orthogonality when t is nearly in the span).
void project_out(const DenseMatrix& v, Eigen::Index k, DenseVector& t) {
  for (int pass = 0; pass < 2; ++pass) t -= v.leftCols(k) * (v.leftCols(k).adjoint() * t);
}

// The Ritz value of the projected matrix nearest `target`, with its unit coefficient vector.
std::pair<Complex, DenseVector> nearest_ritz(const DenseMatrix& h, Complex target) {
  Eigen::ComplexEigenSolver<DenseMatrix> solver(h, true);
  if (solver.info() != Eigen::Success) return {target, DenseVector()};
  const DenseVector& values = solver.eigenvalues();
  Eigen::Index best = 0;
  for (Eigen::Index i = 1; i < values.size(); ++i) {
    if (std::abs(values(i) - target) < std::abs(values(best) - target)) best = i;
  }
  DenseVector y = solver.eigenvectors().col(best);
  return {values(best), y / y.norm()};
}

bool all_finite(std::span<const Complex> x) {
  return std::all_of(x.begin(), x.end(), [](Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); });
}

}  // namespace

double davidson_bytes(std::size_t n, std::size_t starts, const DavidsonControls& controls) {
  // The basis and its image under A, plus a few work vectors.
  const double columns = static_cast<double>(controls.max_applications + starts);
  return 16.0 * static_cast<double>(n) * (2.0 * columns + 6.0);
}

Result<DavidsonOutcome> davidson_eigenpair(const SparseMatrix& a, const ShiftInvertSolve& preconditioner,
                                           std::span<const Complex> starts, Complex target,
                                           const DavidsonControls& controls) {
  const std::size_t n = a.rows();
  if (a.cols() != n || preconditioner.size() != n) return fail("the preconditioner's order differs from the operator's");
  if (n == 0 || starts.empty() || starts.size() % n != 0 || starts.size() / n > MAX_DAVIDSON_STARTS) {
    return fail("the start vectors must be 1 to " + std::to_string(MAX_DAVIDSON_STARTS) + " vectors of " +
                std::to_string(n) + " entries, concatenated");
  }
  if (!all_finite(starts)) return fail("a start vector has a non-finite entry");
  const auto size = static_cast<Eigen::Index>(n);
  const std::size_t count = starts.size() / n;
  const Eigen::Index capacity = static_cast<Eigen::Index>(controls.max_applications + count);
  DenseMatrix v(size, capacity), av(size, capacity), h(capacity, capacity);
  Eigen::Index k = 0;
  // Appends t, orthonormalised against the basis, with its image and the new
  // row and column of the projected matrix; false when t adds no direction.
  const auto extend = [&](DenseVector t) {
    const double before = t.norm();
    if (!(before > 0.0) || !std::isfinite(before)) return false;
    project_out(v, k, t);
    const double after = t.norm();
    if (!(after > STALL_SHARE * before)) return false;
    v.col(k) = t / after;
    av.col(k) = multiply(a, v.col(k));
    for (Eigen::Index i = 0; i <= k; ++i) {
      h(i, k) = v.col(i).dot(av.col(k));  // dot() conjugates its first argument
      h(k, i) = v.col(k).dot(av.col(i));
    }
    ++k;
    return true;
  };
  for (std::size_t s = 0; s < count; ++s) extend(VectorMap(starts.data() + s * n, size));
  if (k == 0) return fail("the start vectors are zero");
  Complex theta;
  DenseVector x;
  double residual = 0.0;  // ||A x - theta x|| with ||x|| = 1 (x = V y, V orthonormal, |y| = 1)
  DavidsonOutcome outcome;
  for (;;) {
    const auto [value, y] = nearest_ritz(h.topLeftCorner(k, k), target);
    if (y.size() == 0) return fail("the projected eigenproblem did not converge");
    theta = value;
    x = v.leftCols(k) * y;
    const DenseVector r = av.leftCols(k) * y - theta * x;
    residual = r.norm();
    const double relative = residual / std::max(std::abs(theta), std::numeric_limits<double>::min());
    outcome.converged = relative <= controls.tolerance;
    if (outcome.converged || outcome.applications >= controls.max_applications) break;
    if (controls.interruption != nullptr && controls.interruption->requested()) {
      outcome.interrupted = true;
      return outcome;
    }
    Result<ComplexVector> solved = preconditioner.solve(std::span<const Complex>(r.data(), n));
    if (!solved) return solved.failure();
    ++outcome.applications;
    if (!extend(VectorMap(solved.value().data(), size))) break;
  }
  outcome.pair = Eigenpair{theta, ComplexVector(x.data(), x.data() + size), residual};
  return outcome;
}

}  // namespace tessaline_core
