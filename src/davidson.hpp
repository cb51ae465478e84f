// One eigenpair of a sparse operator followed from a nearby start vector, with
// the LU factors of a neighbouring operator as the preconditioner.
//
// Along a sweep the operator changes a little from point to point. Instead of
// factorising every new operator, a Davidson iteration grows a search space
// from the start vector with corrections M r, where r is the residual on the
// new operator and M = (B - sigma I)^-1 the inverse of an earlier, shifted one.
// Near sigma M behaves like the shift-invert of the new operator, so a mode
// whose index lies near sigma converges in a handful of solves.
#pragma once

#include <cstddef>
#include <span>

#include "src/eigensolve.hpp"
#include "src/interruption.hpp"
#include "src/result.hpp"
#include "src/sparse_matrix.hpp"

namespace tessaline_core {

struct DavidsonControls {
  std::size_t max_applications = 20;  // preconditioner solves, hence the largest search space less one
  double tolerance = 1e-11;           // on ||A x - theta x|| / |theta| with ||x|| = 1
  Interruption* interruption = nullptr;
};

struct DavidsonOutcome {
  Eigenpair pair{};        // the Ritz pair the iteration ended on (unit vector, residual on A)
  std::size_t applications = 0;
  bool converged = false;  // the relative residual met the tolerance
  bool interrupted = false;
};

// Bytes the search space of `controls` from `starts` vectors takes for an operator of order n.
double davidson_bytes(std::size_t n, std::size_t starts, const DavidsonControls& controls);

// Start vectors a search may begin from: the mode at the last few points.
inline constexpr std::size_t MAX_DAVIDSON_STARTS = 8;

// Follows a Ritz pair of `a` from the span of `starts` (one or more vectors of
// a's order, concatenated: the mode at the previous point, and at the points
// before it, whose span holds its extrapolation): at each step the Ritz value
// nearest `target`, the eigenvalue expected (along a sweep, extrapolated from
// the points before, so much nearer than any other mode's). Fails
// when the sizes disagree or a start vector is not finite, or all are zero.
Result<DavidsonOutcome> davidson_eigenpair(const SparseMatrix& a, const ShiftInvertSolve& preconditioner,
                                           std::span<const Complex> starts, Complex target,
                                           const DavidsonControls& controls);

}  // namespace tessaline_core
