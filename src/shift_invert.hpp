// The two LU factorisations of A - sigma I, each seen as the operator
// (A - sigma I)^-1 that the eigen drivers iterate on.
#pragma once

#include <memory>

#include "src/eigensolve.hpp"

namespace tessaline_core {

// UMFPACK with its default controls (AMD ordering, row scaling, iterative refinement).
Result<std::unique_ptr<ShiftInvertSolve>> umfpack_shift_invert(const SparseMatrix& a, Complex shift);
// The native left-looking LU.
Result<std::unique_ptr<ShiftInvertSolve>> native_shift_invert(const SparseMatrix& a, Complex shift);

}  // namespace tessaline_core
