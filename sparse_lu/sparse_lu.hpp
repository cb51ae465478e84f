// Native sparse LU of a square complex matrix: factorise once, solve many times.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "sparse_lu/lu_factors.hpp"
#include "src/result.hpp"
#include "src/sparse_matrix.hpp"

namespace tessaline_core {

// Left-looking Gilbert-Peierls LU with partial pivoting that prefers the
// diagonal and no column permutation (column k of A is eliminated at step k).
// Immutable after factor(); solve() may run concurrently on one factorisation.
class SparseLu {
 public:
  // Fails with "LU factorization requires a square matrix" or
  // "sparse LU failed to find a complete pivot set" (a column with no pivot
  // candidate). A zero or NaN pivot is accepted: solve() then yields
  // infinities or NaN.
  static Result<SparseLu> factor(const SparseMatrix& a);

  // x with A x = b; fails with "right-hand side length does not match LU size".
  Result<ComplexVector> solve(std::span<const Complex> b) const;

  std::size_t size() const { return n_; }
  const std::vector<LuColumn>& l() const { return factors_.l; }
  const std::vector<LuColumn>& u() const { return factors_.u; }
  // Every entry set: a permutation of 0 ... n-1.
  const std::vector<std::size_t>& pinv() const { return factors_.pinv; }
  // Stored entries of L (without its unit diagonal) and of U.
  std::size_t l_nnz() const;
  std::size_t u_nnz() const;

 private:
  SparseLu(LuFactors factors, std::size_t n) : factors_(std::move(factors)), n_(n) {}

  LuFactors factors_;
  std::size_t n_ = 0;
};

}  // namespace tessaline_core
