#include "src/pml.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "src/internal_error.hpp"

namespace tessaline_core {

namespace {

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

// 1/s of every line of an axis, expanded to the n cells.
SparseMatrix stretch_matrix(const ComplexVector& factors, const AxisLayout& layout, std::size_t n) {
  ComplexVector inverse(factors.size());
  std::transform(factors.begin(), factors.end(), inverse.begin(), complex_recip);
  ComplexVector diagonal(n);
  layout.for_each_cell([&](std::size_t k, std::size_t line) { diagonal[k] = inverse[line]; });
  return SparseMatrix::diagonal(diagonal);
}

// Mean of the xx, yy and zz values on the lines [first, last), summed component
// by component and each in increasing k, so that a region sums its values in a
// fixed order.
Complex region_average(const AxisLayout& layout, std::size_t first, std::size_t last, const MaterialTensor& tensor) {
  Complex sum{};
  std::size_t count = 0;
  for (const ComplexVector* component : {&tensor.xx, &tensor.yy, &tensor.zz}) {
    layout.for_each_cell(first, last, [&](std::size_t k, std::size_t) { sum += (*component)[k], ++count; });
  }
  return count == 0 ? Complex(1.0, 0.0) : sum / static_cast<double>(count);
}

// Sf and Sb of axis `along`.
std::array<SparseMatrix, 2> axis_stretch_matrices(const Axes& axes, std::size_t along, const MaterialTensor& eps,
                                                  const MaterialTensor& mu, const PmlProfile& profile, double omega) {
  const std::array<Complex, 2> eps_avg = pml_side_averages(axes, along, eps);
  const std::array<Complex, 2> mu_avg = pml_side_averages(axes, along, mu);
  // The conductivity of each side is divided by the mean refractive index there.
  std::array<Complex, 2> q;
  for (std::size_t s = 0; s < 2; ++s) q[s] = complex_recip(principal_sqrt(complex_mul(eps_avg[s], mu_avg[s])));
  const AxisLayout layout = layout_along(axes, along);
  const std::size_t n = axes[0].cells * axes[1].cells;
  return {stretch_matrix(create_sfactor("f", axes[along], q, profile, omega), layout, n),
          stretch_matrix(create_sfactor("b", axes[along], q, profile, omega), layout, n)};
}

}  // namespace

std::array<Complex, 2> pml_side_averages(const Axes& axes, std::size_t along, const MaterialTensor& tensor) {
  const std::size_t n = axes[0].cells * axes[1].cells;
  require_equal(tensor.xx.size(), n);
  require_equal(tensor.yy.size(), n);
  require_equal(tensor.zz.size(), n);
  const Axis& axis = axes[along];
  const AxisLayout layout = layout_along(axes, along);
  // The high region starts one line past cells - npml (saturating at 0): exactly
  // the lines where the backward-grid profile is nonzero.
  const std::size_t low_end = std::min(axis.pml_cells, axis.cells);
  const std::size_t high_start = (axis.cells > axis.pml_cells ? axis.cells - axis.pml_cells : 0) + 1;
  return {region_average(layout, 0, low_end, tensor), region_average(layout, high_start, axis.cells, tensor)};
}

ComplexVector create_sfactor(std::string_view direction, const Axis& axis, std::array<Complex, 2> side_factors,
                             const PmlProfile& profile, double omega) {
  const bool forward = direction == "f";
  if (!forward && direction != "b") throw InternalError("direction value " + std::string(direction) + " not recognized");
  const std::span<const double> steps = forward ? axis.forward : axis.backward;
  const std::size_t count = axis.cells, npml = axis.pml_cells;
  ComplexVector s(count, Complex(1.0, 0.0));
  if (npml == 0) return s;
  // A layer thicker than the axis has no high side inside the window; the low
  // side (when present) then covers every line.
  const bool has_high = npml <= count;
  const std::size_t high_start = has_high ? count - npml : 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Forward-grid lines sit half a cell further out than backward-grid lines.
    if (axis.pml_low && i < npml) {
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

std::array<SparseMatrix, 4> create_s_matrices_sparse_with_profile(const Axes& axes, const MaterialTensor& eps,
                                                                  const MaterialTensor& mu, const PmlProfile& profile,
                                                                  double omega) {
  std::array<SparseMatrix, 4> s;
  for (std::size_t along = 0; along < axes.size(); ++along) {
    std::array<SparseMatrix, 2> pair = axis_stretch_matrices(axes, along, eps, mu, profile, omega);
    s[2 * along] = std::move(pair[0]);
    s[2 * along + 1] = std::move(pair[1]);
  }
  return s;
}

}  // namespace tessaline_core
