// Symmetry kind of the matrices handed to UMFPACK.
#pragma once

#include <cstdint>

namespace tessaline_core {

// Which part of a matrix is stored. UMFPACK factorises general matrices, so the
// solver accepts only No and YesFull; the core always uses No.
enum class Sym : std::uint8_t {
  No = 0,        // general, every entry stored
  YesFull = 1,   // symmetric, both triangles stored
  YesLower = 2,  // symmetric, lower triangle (j <= i) stored
  YesUpper = 3,  // symmetric, upper triangle (j >= i) stored
};

}  // namespace tessaline_core
