// Storage of the native LU factors: columns of (row, value) entries.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "src/types.hpp"

namespace tessaline_core {

struct LuEntry {
  std::size_t row;
  Complex value;
};

// Entries of one factor column in the order the factorisation produced them (not sorted).
using LuColumn = std::vector<LuEntry>;

// pinv entry of a row that has not been chosen as a pivot yet.
inline constexpr std::size_t NO_PIVOT = std::numeric_limits<std::size_t>::max();

// P A = L U, where P moves row i of A to position pinv[i].
struct LuFactors {
  std::vector<LuColumn> l;  // strictly lower part of the unit lower factor, rows in pivot order
  std::vector<LuColumn> u;  // upper factor, rows in pivot order, diagonal entry last in each column
  std::vector<std::size_t> pinv;  // pivot step of every row of A, NO_PIVOT where unset
};

// Modulus as hypot(re, im): the pivot magnitude.
inline double magnitude(Complex z) { return std::hypot(z.real(), z.imag()); }

}  // namespace tessaline_core
