// Back substitution with the upper LU factor.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sparse_lu/lu_factors.hpp"

namespace tessaline_core {

// x = U^-1 x in place; the diagonal of U is the last entry of each of its n columns.
void usolve(const std::vector<LuColumn>& u, std::span<Complex> x, std::size_t n);

}  // namespace tessaline_core
