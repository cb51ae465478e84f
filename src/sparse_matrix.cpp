#include "src/sparse_matrix.hpp"

#include <algorithm>

#include "src/internal_error.hpp"

namespace tessaline_core {

// Appends a matrix column by column. Entries arrive in ascending row order within
// a column; exact zeros are dropped here, which is where every result except
// scale() restores the no-stored-zero invariant.
class SparseBuilder {
 public:
  SparseBuilder(std::size_t rows, std::size_t cols, std::size_t nnz_hint) : rows_(rows), cols_(cols) {
    col_ptr_.reserve(cols + 1);
    col_ptr_.push_back(0);
    row_indices_.reserve(nnz_hint);
    values_.reserve(nnz_hint);
  }

  // row must be above every row appended to the current column.
  void append_sorted(std::size_t row, Complex value) {
    if (!is_exact_zero(value)) {
      row_indices_.push_back(row);
      values_.push_back(value);
    }
  }

  void close_column() { col_ptr_.push_back(values_.size()); }

  SparseMatrix finish() {
    require_equal(col_ptr_.size(), cols_ + 1);
    // Products may have doubled past their estimate; give a large surplus back.
    if (values_.capacity() > values_.size() + values_.size() / 4) {
      row_indices_.shrink_to_fit();
      values_.shrink_to_fit();
    }
    return SparseMatrix(rows_, cols_, std::move(col_ptr_), std::move(row_indices_), std::move(values_));
  }

 private:
  std::size_t rows_;
  std::size_t cols_;
  std::vector<std::size_t> col_ptr_;
  std::vector<std::size_t> row_indices_;
  ComplexVector values_;
};

namespace {

// Scatters contributions to one column into a dense work column with a row
// marker, then emits the touched rows in ascending order. Each position starts
// at 0+0i and receives its additions in arrival order, so the result is that of
// one ordered map per column, at O(k log k) for k contributions and without a
// node allocation per entry. The workspace is sized once and reused by every column.
class ColumnAccumulator {
 public:
  explicit ColumnAccumulator(std::size_t rows) : work_(rows), mark_(rows, kUnmarked) {}

  // row < rows is the caller's guarantee.
  void add(std::size_t row, Complex value) {
    if (mark_[row] != column_) {
      mark_[row] = column_;
      work_[row] = Complex(0.0, 0.0);
      touched_.push_back(row);
    }
    work_[row] += value;
  }

  void flush_into(SparseBuilder& builder) {
    std::sort(touched_.begin(), touched_.end());
    for (std::size_t row : touched_) builder.append_sorted(row, work_[row]);
    touched_.clear();
    builder.close_column();
    ++column_;
  }

 private:
  static constexpr std::size_t kUnmarked = static_cast<std::size_t>(-1);
  std::size_t column_ = 0;
  ComplexVector work_;
  std::vector<std::size_t> mark_;
  std::vector<std::size_t> touched_;
};

}  // namespace

SparseMatrix SparseMatrix::from_triplets(std::size_t rows, std::size_t cols, std::vector<Triplet> triplets) {
  // Bucket the non-zero triplets by column, keeping their input order within a column.
  std::vector<std::size_t> start(cols + 1, 0);
  for (const Triplet& t : triplets) {
    require(t.row < rows, "assertion failed: row < rows");
    require(t.col < cols, "assertion failed: col < cols");
    if (!is_exact_zero(t.value)) ++start[t.col + 1];
  }
  for (std::size_t j = 0; j < cols; ++j) start[j + 1] += start[j];
  std::vector<std::pair<std::size_t, Complex>> bucketed(start[cols]);
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Triplet& t : triplets) {
      if (!is_exact_zero(t.value)) bucketed[next[t.col]++] = {t.row, t.value};
    }
  }
  triplets = std::vector<Triplet>();

  SparseBuilder builder(rows, cols, bucketed.size());
  ColumnAccumulator column(rows);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t p = start[j]; p < start[j + 1]; ++p) column.add(bucketed[p].first, bucketed[p].second);
    column.flush_into(builder);
  }
  return builder.finish();
}

SparseMatrix SparseMatrix::from_column_maps(std::size_t rows, std::size_t cols, std::vector<ColumnMap> maps) {
  require_equal(maps.size(), cols);
  std::size_t nnz = 0;
  for (const ColumnMap& map : maps) nnz += map.size();
  SparseBuilder builder(rows, cols, nnz);
  for (const ColumnMap& map : maps) {
    for (std::size_t p = 0; p < map.size(); ++p) {
      // A map holds each row once, in ascending order.
      require(p == 0 || map[p - 1].first < map[p].first, "column map rows must be strictly ascending");
      builder.append_sorted(map[p].first, map[p].second);
    }
    builder.close_column();
  }
  maps = std::vector<ColumnMap>();
  return builder.finish();
}

SparseMatrix SparseMatrix::diagonal(std::span<const Complex> values) {
  std::vector<Triplet> triplets;
  triplets.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!is_exact_zero(values[i])) triplets.push_back({i, i, values[i]});
  }
  return from_triplets(values.size(), values.size(), std::move(triplets));
}

SparseMatrix SparseMatrix::zeros(std::size_t rows, std::size_t cols) {
  return SparseMatrix(rows, cols, std::vector<std::size_t>(cols + 1, 0), {}, {});
}

ColumnView SparseMatrix::column_entries(std::size_t col) const {
  require_index(col, cols_);
  const std::size_t begin = col_ptr_[col];
  const std::size_t count = col_ptr_[col + 1] - begin;
  return ColumnView{std::span<const std::size_t>(row_indices_.data() + begin, count),
                    std::span<const Complex>(values_.data() + begin, count)};
}

SparseMatrix add(const SparseMatrix& a, const SparseMatrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) {
    throw_equality_failure(std::pair(a.rows(), a.cols()), std::pair(b.rows(), b.cols()));
  }
  SparseBuilder builder(a.rows(), a.cols(), a.nnz() + b.nnz());
  const Complex zero(0.0, 0.0);
  for (std::size_t j = 0; j < a.cols(); ++j) {
    // Both columns are sorted: merge them; a shared position is (0 + a) + b.
    const ColumnView ca = a.column_entries(j);
    const ColumnView cb = b.column_entries(j);
    std::size_t p = 0, q = 0;
    while (p < ca.size() || q < cb.size()) {
      if (q == cb.size() || (p < ca.size() && ca.rows[p] < cb.rows[q])) {
        builder.append_sorted(ca.rows[p], zero + ca.values[p]);
        ++p;
      } else if (p == ca.size() || cb.rows[q] < ca.rows[p]) {
        builder.append_sorted(cb.rows[q], zero + cb.values[q]);
        ++q;
      } else {
        builder.append_sorted(ca.rows[p], (zero + ca.values[p]) + cb.values[q]);
        ++p;
        ++q;
      }
    }
    builder.close_column();
  }
  return builder.finish();
}

SparseMatrix sub(const SparseMatrix& a, const SparseMatrix& b) { return add(a, scale(b, Complex(-1.0, 0.0))); }

SparseMatrix scale(const SparseMatrix& a, Complex s) {
  ComplexVector values(a.values_.size());
  for (std::size_t p = 0; p < values.size(); ++p) values[p] = complex_mul(a.values_[p], s);
  return SparseMatrix(a.rows_, a.cols_, a.col_ptr_, a.row_indices_, std::move(values));
}

SparseMatrix matmul(const SparseMatrix& a, const SparseMatrix& b) {
  require_equal(a.cols(), b.rows());
  SparseBuilder builder(a.rows(), b.cols(), a.nnz() + b.nnz());
  ColumnAccumulator column(a.rows());
  for (std::size_t j = 0; j < b.cols(); ++j) {
    const ColumnView cb = b.column_entries(j);
    for (std::size_t p = 0; p < cb.size(); ++p) {
      const ColumnView ca = a.column_entries(cb.rows[p]);
      for (std::size_t q = 0; q < ca.size(); ++q) column.add(ca.rows[q], complex_mul(ca.values[q], cb.values[p]));
    }
    column.flush_into(builder);
  }
  return builder.finish();
}

ComplexVector matvec(const SparseMatrix& a, std::span<const Complex> x) {
  require_equal(a.cols(), x.size());
  ComplexVector y(a.rows(), Complex(0.0, 0.0));
  const auto& col_ptr = a.col_ptr();
  const auto& rows = a.row_indices();
  const auto& values = a.values();
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const Complex xj = x[j];
    if (is_exact_zero(xj)) continue;
    for (std::size_t p = col_ptr[j]; p < col_ptr[j + 1]; ++p) y[rows[p]] += complex_mul(values[p], xj);
  }
  return y;
}

SparseMatrix shifted_diagonal(const SparseMatrix& a, Complex sigma) {
  require_equal(a.rows(), a.cols());
  SparseBuilder builder(a.rows(), a.cols(), a.nnz() + a.cols());
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const ColumnView c = a.column_entries(j);
    bool diagonal_done = false;
    for (std::size_t p = 0; p < c.size(); ++p) {
      if (!diagonal_done && c.rows[p] >= j) {
        if (c.rows[p] == j) {
          builder.append_sorted(j, c.values[p] - sigma);
          diagonal_done = true;
          continue;
        }
        builder.append_sorted(j, Complex(0.0, 0.0) - sigma);
        diagonal_done = true;
      }
      builder.append_sorted(c.rows[p], c.values[p]);
    }
    if (!diagonal_done) builder.append_sorted(j, Complex(0.0, 0.0) - sigma);
    builder.close_column();
  }
  return builder.finish();
}

namespace {
void append_block(std::vector<Triplet>& out, const SparseMatrix& m, std::size_t row_offset, std::size_t col_offset) {
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const ColumnView c = m.column_entries(j);
    for (std::size_t p = 0; p < c.size(); ++p) out.push_back({row_offset + c.rows[p], col_offset + j, c.values[p]});
  }
}
}  // namespace

SparseMatrix block_2x2(const SparseMatrix& a, const SparseMatrix& b, const SparseMatrix& c, const SparseMatrix& d) {
  require_equal(a.rows(), b.rows());
  require_equal(c.rows(), d.rows());
  require_equal(a.cols(), c.cols());
  require_equal(b.cols(), d.cols());
  std::vector<Triplet> triplets;
  triplets.reserve(a.nnz() + b.nnz() + c.nnz() + d.nnz());
  append_block(triplets, a, 0, 0);
  append_block(triplets, b, 0, a.cols());
  append_block(triplets, c, a.rows(), 0);
  append_block(triplets, d, a.rows(), a.cols());
  return SparseMatrix::from_triplets(a.rows() + c.rows(), a.cols() + b.cols(), std::move(triplets));
}

SparseMatrix block_grid(const std::vector<std::vector<const SparseMatrix*>>& blocks) {
  require(!blocks.empty(), "assertion failed: !blocks.is_empty()");
  const std::size_t block_cols = blocks[0].size();
  require(block_cols != 0, "assertion failed: !blocks[0].is_empty()");
  require(std::all_of(blocks.begin(), blocks.end(), [&](const auto& row) { return row.size() == block_cols; }),
          "assertion failed: blocks.iter().all(|row| row.len() == block_cols)");

  std::vector<std::size_t> row_offset(blocks.size() + 1, 0);
  std::vector<std::size_t> col_offset(block_cols + 1, 0);
  for (std::size_t r = 0; r < blocks.size(); ++r) row_offset[r + 1] = row_offset[r] + blocks[r][0]->rows();
  for (std::size_t c = 0; c < block_cols; ++c) col_offset[c + 1] = col_offset[c] + blocks[0][c]->cols();

  std::size_t total_nnz = 0;
  for (std::size_t r = 0; r < blocks.size(); ++r) {
    for (std::size_t c = 0; c < block_cols; ++c) {
      require_equal(blocks[r][c]->rows(), row_offset[r + 1] - row_offset[r]);
      require_equal(blocks[r][c]->cols(), col_offset[c + 1] - col_offset[c]);
      total_nnz += blocks[r][c]->nnz();
    }
  }
  std::vector<Triplet> triplets;
  triplets.reserve(total_nnz);
  for (std::size_t r = 0; r < blocks.size(); ++r) {
    for (std::size_t c = 0; c < block_cols; ++c) append_block(triplets, *blocks[r][c], row_offset[r], col_offset[c]);
  }
  return SparseMatrix::from_triplets(row_offset.back(), col_offset.back(), std::move(triplets));
}

}  // namespace tessaline_core
