// LU factorisation of a SparseMatrix by UMFPACK: factor once, solve many right-hand sides.
#pragma once

#include <cstddef>
#include <span>

#include "src/result.hpp"
#include "src/sparse_matrix.hpp"
#include "src/types.hpp"
#include "umfpack_solver/complex_solver_umfpack.hpp"

namespace tessaline_core {

class UmfpackLu {
 public:
  // m is taken by value so that a temporary (the shifted operator) is released
  // as soon as its coordinate copy exists, before UMFPACK reaches its own peak.
  static Result<UmfpackLu> factor(SparseMatrix m);
  // x with M x = b. Not const: every solve writes UMFPACK's information array,
  // so one UmfpackLu must not be solved with from two threads at once.
  Result<ComplexVector> solve(std::span<const Complex> b);
  std::size_t size() const { return n_; }
  // UMFPACK's control and information arrays (peak memory, factor sizes), for inspection.
  const UmfpackRecord& record() const { return solver_.record(); }

 private:
  UmfpackLu(ComplexSolverUMFPACK solver, std::size_t n) : solver_(std::move(solver)), n_(n) {}

  ComplexSolverUMFPACK solver_;
  std::size_t n_;
};

}  // namespace tessaline_core
