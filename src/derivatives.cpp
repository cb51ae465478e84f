#include "src/derivatives.hpp"

#include <vector>

#include "src/internal_error.hpp"

namespace tessaline_core {

namespace {

// Geometry of one axis inside the cell numbering k = iy + ny*ix: the number of
// cells along the axis and the index distance between neighbours along it.
struct Axis {
  std::size_t count;
  std::size_t stride;
};

// Position along the axis of cell k.
std::size_t position(std::size_t k, std::size_t ny, bool along_x) { return along_x ? k / ny : k % ny; }

// The axis reads steps[0 .. count-1]; a shorter list is a caller bug, caught before any read.
void require_steps(std::span<const double> steps, const Axis& axis) { require_index(axis.count - 1, steps.size()); }

void push_diagonal(std::vector<Triplet>& out, std::size_t k, double value) {
  // Exact test: NaN is stored, a vanishing entry (infinite step) is not.
  if (value != 0.0) out.push_back({k, k, Complex(value, 0.0)});
}

// (Df)[i] = (f[i+1] - f[i]) / dlf[i], f beyond the last cell zero. At the low edge
// f[0] is kept by a magnetic wall and taken as zero by an electric wall.
SparseMatrix forward_difference(std::size_t n, std::size_t ny, bool along_x, Axis axis, std::span<const double> dlf,
                                bool pmc) {
  if (axis.count <= 1 || n == 0) return SparseMatrix::zeros(n, n);
  require_steps(dlf, axis);
  std::vector<Triplet> triplets;
  triplets.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = position(k, ny, along_x);
    const double r = 1.0 / dlf[i];
    if (i > 0 || pmc) push_diagonal(triplets, k, -r);
    if (i + 1 < axis.count) triplets.push_back({k, k + axis.stride, Complex(r, 0.0)});
  }
  return SparseMatrix::from_triplets(n, n, std::move(triplets));
}

// (Df)[i] = (f[i] - f[i-1]) / dlb[i]. At the low edge the mirror image is
// f[-1] = -f[0] for a magnetic wall (giving 2 f[0] / dlb[0]) and f[-1] = f[0] for
// an electric wall (giving 0).
SparseMatrix backward_difference(std::size_t n, std::size_t ny, bool along_x, Axis axis, std::span<const double> dlb,
                                 bool pmc) {
  if (axis.count <= 1 || n == 0) return SparseMatrix::zeros(n, n);
  require_steps(dlb, axis);
  std::vector<Triplet> triplets;
  triplets.reserve(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = position(k, ny, along_x);
    if (i == 0) {
      if (pmc) push_diagonal(triplets, k, 2.0 / dlb[0]);
      continue;
    }
    const double r = 1.0 / dlb[i];
    push_diagonal(triplets, k, r);
    triplets.push_back({k, k - axis.stride, Complex(-r, 0.0)});
  }
  return SparseMatrix::from_triplets(n, n, std::move(triplets));
}

}  // namespace

DerivativeMatrices create_d_matrices_sparse(std::size_t nx, std::size_t ny, StepPair forward, StepPair backward,
                                            bool pmc_x, bool pmc_y) {
  const std::size_t n = nx * ny;
  const Axis x{nx, ny};
  const Axis y{ny, 1};
  return DerivativeMatrices{
      forward_difference(n, ny, true, x, forward.x, pmc_x),
      backward_difference(n, ny, true, x, backward.x, pmc_x),
      forward_difference(n, ny, false, y, forward.y, pmc_y),
      backward_difference(n, ny, false, y, backward.y, pmc_y),
  };
}

}  // namespace tessaline_core
