// Finite-difference first-derivative matrices of the staggered grid.
#pragma once

#include <array>

#include "src/axis.hpp"
#include "src/sparse_matrix.hpp"

namespace tessaline_core {

// The four N x N matrices, always in the order Dxf, Dxb, Dyf, Dyb.
using DerivativeMatrices = std::array<SparseMatrix, 4>;

// Each axis reads its low wall and steps (the PML fields are not used): a
// magnetic low wall keeps the field at the low edge, an electric one sets it to
// zero; the field beyond the last cell is zero. Both step lists of an axis must
// hold `cells` entries unless it has a single cell (callers check this).
DerivativeMatrices create_d_matrices_sparse(const Axes& axes);

}  // namespace tessaline_core
