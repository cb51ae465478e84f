// Left-looking sparse LU of a compressed-sparse-column matrix.
#pragma once

#include <cstddef>
#include <span>

#include "sparse_lu/lu_factors.hpp"

namespace tessaline_core {

// Factorises the order-n CSC matrix column by column. Stops at the first
// column that has no pivot candidate, leaving the remaining pinv entries
// NO_PIVOT (and L unrenumbered); otherwise L's rows are renumbered to pivot order.
LuFactors lu_decomposition(std::size_t n, std::span<const std::size_t> row_indices,
                           std::span<const std::size_t> col_ptr, std::span<const Complex> values);

}  // namespace tessaline_core
