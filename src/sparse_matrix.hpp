// The one sparse matrix type of the core: complex, compressed sparse column, immutable.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "src/types.hpp"

namespace tessaline_core {

struct Triplet {
  std::size_t row;
  std::size_t col;
  Complex value;
};

// Entries of one column in strictly ascending row order.
using ColumnMap = std::vector<std::pair<std::size_t, Complex>>;

// Borrowed view of the stored entries of one column, ascending rows.
struct ColumnView {
  std::span<const std::size_t> rows;
  std::span<const Complex> values;
  std::size_t size() const { return rows.size(); }
};

// Invariants (all constructors; scale() alone may keep exact zeros):
//  1. col_ptr has cols+1 entries, starts at 0, never decreases, ends at nnz;
//  2. rows within a column strictly ascending and below rows();
//  3. no stored value is exactly zero (NaN counts as non-zero).
class SparseMatrix {
 public:
  SparseMatrix() : col_ptr_{0} {}

  // Sums duplicates in input order, drops exact zeros; checks every index.
  static SparseMatrix from_triplets(std::size_t rows, std::size_t cols, std::vector<Triplet> triplets);
  // One map per column; entries that are exactly zero are not stored.
  static SparseMatrix from_column_maps(std::size_t rows, std::size_t cols, std::vector<ColumnMap> maps);
  static SparseMatrix diagonal(std::span<const Complex> values);
  // An all-zero rows x cols matrix with no stored entry.
  static SparseMatrix zeros(std::size_t rows, std::size_t cols);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t nnz() const { return values_.size(); }
  const std::vector<std::size_t>& col_ptr() const { return col_ptr_; }
  const std::vector<std::size_t>& row_indices() const { return row_indices_; }
  const std::vector<Complex>& values() const { return values_; }

  ColumnView column_entries(std::size_t col) const;

  friend SparseMatrix scale(const SparseMatrix& a, Complex s);

 private:
  SparseMatrix(std::size_t rows, std::size_t cols, std::vector<std::size_t> col_ptr,
               std::vector<std::size_t> row_indices, std::vector<Complex> values)
      : rows_(rows),
        cols_(cols),
        col_ptr_(std::move(col_ptr)),
        row_indices_(std::move(row_indices)),
        values_(std::move(values)) {}

  friend class SparseBuilder;

  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<std::size_t> col_ptr_;
  std::vector<std::size_t> row_indices_;
  std::vector<Complex> values_;
};

// Arithmetic; every operand is read-only and every result is a new matrix.
SparseMatrix add(const SparseMatrix& a, const SparseMatrix& b);
SparseMatrix sub(const SparseMatrix& a, const SparseMatrix& b);
// s*A with A's pattern unchanged: a product that is exactly zero stays stored.
SparseMatrix scale(const SparseMatrix& a, Complex s);
// Column-by-column (Gustavson) product A*B.
SparseMatrix matmul(const SparseMatrix& a, const SparseMatrix& b);
// Dense y = A*x; columns whose x entry is exactly zero are skipped.
ComplexVector matvec(const SparseMatrix& a, std::span<const Complex> x);
// A - sigma*I.
SparseMatrix shifted_diagonal(const SparseMatrix& a, Complex sigma);
// [[A, B], [C, D]].
SparseMatrix block_2x2(const SparseMatrix& a, const SparseMatrix& b, const SparseMatrix& c,
                       const SparseMatrix& d);
// Blocks given row by row; every block present (a zero block is an empty matrix).
SparseMatrix block_grid(const std::vector<std::vector<const SparseMatrix*>>& blocks);

}  // namespace tessaline_core
