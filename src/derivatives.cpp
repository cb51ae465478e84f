#include "src/derivatives.hpp"

#include <vector>

#include "src/internal_error.hpp"

namespace tessaline_core {

namespace {

// The axis reads steps[0 .. cells-1]; a shorter list is a caller bug, caught before any read.
void require_steps(std::span<const double> steps, const Axis& axis) { require_index(axis.cells - 1, steps.size()); }

void push_diagonal(std::vector<Triplet>& out, std::size_t k, double value) {
  // Exact test: NaN is stored, a vanishing entry (infinite step) is not.
  if (value != 0.0) out.push_back({k, k, Complex(value, 0.0)});
}

// (Df)[i] = (f[i+1] - f[i]) / dlf[i], f beyond the last cell zero. At the low edge
// f[0] is kept by a magnetic wall and taken as zero by an electric wall.
SparseMatrix forward_difference(std::size_t n, const Axis& axis, const AxisLayout& layout) {
  if (axis.cells <= 1 || n == 0) return SparseMatrix::zeros(n, n);
  require_steps(axis.forward, axis);
  const bool pmc = axis.magnetic_low_wall();
  std::vector<Triplet> triplets;
  triplets.reserve(2 * n);
  layout.for_each_cell([&](std::size_t k, std::size_t i) {
    const double r = 1.0 / axis.forward[i];
    if (i > 0 || pmc) push_diagonal(triplets, k, -r);
    if (i + 1 < axis.cells) triplets.push_back({k, k + layout.stride, Complex(r, 0.0)});
  });
  return SparseMatrix::from_triplets(n, n, std::move(triplets));
}

// (Df)[i] = (f[i] - f[i-1]) / dlb[i]. At the low edge the mirror image is
// f[-1] = -f[0] for a magnetic wall (giving 2 f[0] / dlb[0]) and f[-1] = f[0] for
// an electric wall (giving 0).
SparseMatrix backward_difference(std::size_t n, const Axis& axis, const AxisLayout& layout) {
  if (axis.cells <= 1 || n == 0) return SparseMatrix::zeros(n, n);
  require_steps(axis.backward, axis);
  const bool pmc = axis.magnetic_low_wall();
  std::vector<Triplet> triplets;
  triplets.reserve(2 * n);
  layout.for_each_cell([&](std::size_t k, std::size_t i) {
    if (i == 0) {
      if (pmc) push_diagonal(triplets, k, 2.0 / axis.backward[0]);
      return;
    }
    const double r = 1.0 / axis.backward[i];
    push_diagonal(triplets, k, r);
    triplets.push_back({k, k - layout.stride, Complex(-r, 0.0)});
  });
  return SparseMatrix::from_triplets(n, n, std::move(triplets));
}

}  // namespace

DerivativeMatrices create_d_matrices_sparse(const Axes& axes) {
  const std::size_t n = axes[0].cells * axes[1].cells;
  DerivativeMatrices d;
  for (std::size_t along = 0; along < axes.size(); ++along) {
    const AxisLayout layout = layout_along(axes, along);
    d[2 * along] = forward_difference(n, axes[along], layout);
    d[2 * along + 1] = backward_difference(n, axes[along], layout);
  }
  return d;
}

}  // namespace tessaline_core
