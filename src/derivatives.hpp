// Finite-difference first-derivative matrices of the staggered grid.
#pragma once

#include <array>
#include <span>

#include "src/sparse_matrix.hpp"

namespace tessaline_core {

// Steps along x and y in micrometres: (x list, y list).
struct StepPair {
  std::span<const double> x;
  std::span<const double> y;
};

// The four N x N matrices, always in the order Dxf, Dxb, Dyf, Dyb.
using DerivativeMatrices = std::array<SparseMatrix, 4>;

// Low edges: magnetic wall when pmc_* is true, electric wall otherwise; the field
// beyond the last cell of each axis is zero. The x lists must hold nx entries and
// the y lists ny entries unless that axis has a single cell (callers check this).
DerivativeMatrices create_d_matrices_sparse(std::size_t nx, std::size_t ny, StepPair forward, StepPair backward,
                                            bool pmc_x, bool pmc_y);

}  // namespace tessaline_core
