#include "src/pml.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "src/internal_error.hpp"

namespace tessaline_core {

namespace {

enum Side : std::size_t { X_LOW = 0, X_HIGH = 1, Y_LOW = 2, Y_HIGH = 3 };

// base^order by repeated squaring; a negative order gives the reciprocal.
double integer_power(double base, std::int32_t order) {
  std::uint64_t e = order < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(order))
                              : static_cast<std::uint64_t>(order);
  double result = 1.0;
  while (e != 0) {
    if (e & 1u) result *= base;
    e >>= 1u;
    if (e != 0) base *= base;
  }
  return order < 0 ? 1.0 / result : result;
}

// Stretch factor s = kappa + i sigma q / (omega eps0) of a line at depth d into a
// layer of npml cells whose outermost step is delta (micrometres).
Complex stretch_factor(double depth, std::size_t npml, double delta, Complex q, const PmlProfile& profile,
                       double omega) {
  const double p = integer_power(depth / static_cast<double>(npml), profile.pml_order);
  const double sigma = (profile.pml_sigma_max / (delta * ETA0)) * p;
  const double kappa = profile.pml_kappa_min + (profile.pml_kappa_max - profile.pml_kappa_min) * p;
  const double w = omega * EPS0_PER_UM;
  return Complex(kappa - sigma * q.imag() / w, sigma * q.real() / w);
}

// 1/s of every line of an axis, expanded to the N cells (k = iy + ny*ix).
SparseMatrix stretch_matrix(const ComplexVector& factors, std::size_t nx, std::size_t ny, bool along_x) {
  ComplexVector inverse(factors.size());
  std::transform(factors.begin(), factors.end(), inverse.begin(), complex_recip);
  ComplexVector diagonal(nx * ny);
  for (std::size_t ix = 0; ix < nx; ++ix) {
    for (std::size_t iy = 0; iy < ny; ++iy) diagonal[iy + ny * ix] = inverse[along_x ? ix : iy];
  }
  return SparseMatrix::diagonal(diagonal);
}

}  // namespace

std::array<Complex, 4> pml_average_all_sides(std::size_t nx, std::size_t ny, std::size_t npml_x, std::size_t npml_y,
                                             const MaterialTensor& tensor) {
  const std::size_t n = nx * ny;
  require_equal(tensor.xx.size(), n);
  require_equal(tensor.yy.size(), n);
  require_equal(tensor.zz.size(), n);
  // The high regions start one column past nx - npml (saturating at 0): exactly
  // the lines where the backward-grid profile is nonzero.
  const std::size_t x_high_start = (nx > npml_x ? nx - npml_x : 0) + 1;
  const std::size_t y_high_start = (ny > npml_y ? ny - npml_y : 0) + 1;

  std::array<Complex, 4> sum{};
  std::array<std::size_t, 4> count{};
  auto gather = [&](const ComplexVector& component) {
    for (std::size_t ix = 0; ix < nx; ++ix) {
      for (std::size_t iy = 0; iy < ny; ++iy) {
        const Complex v = component[iy + ny * ix];
        const bool member[4] = {ix < npml_x, ix >= x_high_start, iy < npml_y, iy >= y_high_start};
        for (std::size_t s = 0; s < 4; ++s) {
          if (member[s]) sum[s] += v, ++count[s];
        }
      }
    }
  };
  // Component by component, so that each region sums its values in a fixed order.
  gather(tensor.xx);
  gather(tensor.yy);
  gather(tensor.zz);

  std::array<Complex, 4> average;
  for (std::size_t s = 0; s < 4; ++s) {
    average[s] = count[s] == 0 ? Complex(1.0, 0.0) : sum[s] / static_cast<double>(count[s]);
  }
  return average;
}

ComplexVector create_sfactor(std::string_view direction, std::span<const double> steps, std::size_t count,
                             std::size_t npml, bool dmin, std::array<Complex, 2> side_factors,
                             const PmlProfile& profile, double omega) {
  const bool forward = direction == "f";
  if (!forward && direction != "b") throw InternalError("direction value " + std::string(direction) + " not recognized");
  ComplexVector s(count, Complex(1.0, 0.0));
  if (npml == 0) return s;
  // A layer thicker than the axis has no high side inside the window; the low
  // side (when present) then covers every line.
  const bool has_high = npml <= count;
  const std::size_t high_start = has_high ? count - npml : 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Forward-grid lines sit half a cell further out than backward-grid lines.
    if (dmin && i < npml) {
      const double depth = static_cast<double>(npml - i) - (forward ? 0.5 : 0.0);
      require_index(0, steps.size());
      s[i] = stretch_factor(depth, npml, steps.front(), side_factors[0], profile, omega);
    } else if (has_high && (forward ? i >= high_start : i > high_start)) {
      const double depth = static_cast<double>(i - high_start) + (forward ? 0.5 : 0.0);
      require_index(0, steps.size());
      s[i] = stretch_factor(depth, npml, steps.back(), side_factors[1], profile, omega);
    }
  }
  return s;
}

std::array<SparseMatrix, 4> create_s_matrices_sparse_with_profile(
    std::size_t nx, std::size_t ny, std::size_t npml_x, std::size_t npml_y, StepPair forward, StepPair backward,
    const MaterialTensor& eps, const MaterialTensor& mu, bool dmin_pml_x, bool dmin_pml_y, const PmlProfile& profile,
    double omega) {
  const std::array<Complex, 4> eps_avg = pml_average_all_sides(nx, ny, npml_x, npml_y, eps);
  const std::array<Complex, 4> mu_avg = pml_average_all_sides(nx, ny, npml_x, npml_y, mu);
  // The conductivity of each side is divided by the mean refractive index there.
  std::array<Complex, 4> q;
  for (std::size_t s = 0; s < 4; ++s) q[s] = complex_recip(principal_sqrt(complex_mul(eps_avg[s], mu_avg[s])));
  const std::array<Complex, 2> qx = {q[X_LOW], q[X_HIGH]};
  const std::array<Complex, 2> qy = {q[Y_LOW], q[Y_HIGH]};

  const ComplexVector sxf = create_sfactor("f", forward.x, nx, npml_x, dmin_pml_x, qx, profile, omega);
  const ComplexVector sxb = create_sfactor("b", backward.x, nx, npml_x, dmin_pml_x, qx, profile, omega);
  const ComplexVector syf = create_sfactor("f", forward.y, ny, npml_y, dmin_pml_y, qy, profile, omega);
  const ComplexVector syb = create_sfactor("b", backward.y, ny, npml_y, dmin_pml_y, qy, profile, omega);
  return {stretch_matrix(sxf, nx, ny, true), stretch_matrix(sxb, nx, ny, true), stretch_matrix(syf, nx, ny, false),
          stretch_matrix(syb, nx, ny, false)};
}

}  // namespace tessaline_core
