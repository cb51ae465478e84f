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
  // Bucket the non-zero triplets by column, keeping their input order within a
  // column (counting sort; after the fill, column j spans start[j] .. start[j+1]).
  std::vector<std::size_t> start(cols + 2, 0);
  for (const Triplet& t : triplets) {
    require(t.row < rows, "assertion failed: row < rows");
    require(t.col < cols, "assertion failed: col < cols");
    if (!is_exact_zero(t.value)) ++start[t.col + 2];
  }
  for (std::size_t j = 0; j < cols; ++j) start[j + 2] += start[j + 1];
  std::vector<std::pair<std::size_t, Complex>> bucketed(start[cols + 1]);
  for (const Triplet& t : triplets) {
    if (!is_exact_zero(t.value)) bucketed[start[t.col + 1]++] = {t.row, t.value};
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
  // The number of products bounds the result and is cheap to count.
  std::size_t products = 0;
  for (std::size_t k : b.row_indices()) products += a.col_ptr()[k + 1] - a.col_ptr()[k];
  SparseBuilder builder(a.rows(), b.cols(), products);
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

// Grid of blocks given row by row, with the offsets of its block rows and block
// columns (one more entry than blocks, the last being the total size).
struct BlockLayout {
  const std::vector<std::vector<const SparseMatrix*>>& blocks;
  std::vector<std::size_t> row_offset;
  std::vector<std::size_t> col_offset;
};

// The blocks do not overlap, so each result column is the concatenation of the
// matching block columns from top to bottom, already sorted and duplicate-free.
// Every value is taken as 0 + v and exact zeros (kept by scale) are dropped: the
// matrix from_triplets would build from the shifted entries, without the sort.
SparseMatrix assemble_blocks(const BlockLayout& layout) {
  std::size_t nnz = 0;
  for (const auto& row : layout.blocks) {
    for (const SparseMatrix* block : row) nnz += block->nnz();
  }
  const Complex zero(0.0, 0.0);
  SparseBuilder builder(layout.row_offset.back(), layout.col_offset.back(), nnz);
  for (std::size_t c = 0; c + 1 < layout.col_offset.size(); ++c) {
    for (std::size_t j = 0; j < layout.col_offset[c + 1] - layout.col_offset[c]; ++j) {
      for (std::size_t r = 0; r < layout.blocks.size(); ++r) {
        const ColumnView col = layout.blocks[r][c]->column_entries(j);
        for (std::size_t p = 0; p < col.size(); ++p) {
          builder.append_sorted(layout.row_offset[r] + col.rows[p], zero + col.values[p]);
        }
      }
      builder.close_column();
    }
  }
  return builder.finish();
}

}  // namespace

SparseMatrix block_2x2(const SparseMatrix& a, const SparseMatrix& b, const SparseMatrix& c, const SparseMatrix& d) {
  require_equal(a.rows(), b.rows());
  require_equal(c.rows(), d.rows());
  require_equal(a.cols(), c.cols());
  require_equal(b.cols(), d.cols());
  const std::vector<std::vector<const SparseMatrix*>> blocks = {{&a, &b}, {&c, &d}};
  return assemble_blocks(BlockLayout{blocks, {0, a.rows(), a.rows() + c.rows()}, {0, a.cols(), a.cols() + b.cols()}});
}

SparseMatrix block_grid(const std::vector<std::vector<const SparseMatrix*>>& blocks) {
  require(!blocks.empty(), "assertion failed: !blocks.is_empty()");
  const std::size_t block_cols = blocks[0].size();
  require(block_cols != 0, "assertion failed: !blocks[0].is_empty()");
  require(std::all_of(blocks.begin(), blocks.end(), [&](const auto& row) { return row.size() == block_cols; }),
          "assertion failed: blocks.iter().all(|row| row.len() == block_cols)");
  for (const auto& row : blocks) {
    for (const SparseMatrix* block : row) require(block != nullptr, "every block must be present");
  }

  // Heights from the first block of each row, widths from the blocks of row 0.
  BlockLayout layout{blocks, std::vector<std::size_t>(blocks.size() + 1, 0), std::vector<std::size_t>(block_cols + 1, 0)};
  for (std::size_t r = 0; r < blocks.size(); ++r) layout.row_offset[r + 1] = layout.row_offset[r] + blocks[r][0]->rows();
  for (std::size_t c = 0; c < block_cols; ++c) layout.col_offset[c + 1] = layout.col_offset[c] + blocks[0][c]->cols();
  for (std::size_t r = 0; r < blocks.size(); ++r) {
    for (std::size_t c = 0; c < block_cols; ++c) {
      require_equal(blocks[r][c]->rows(), layout.row_offset[r + 1] - layout.row_offset[r]);
      require_equal(blocks[r][c]->cols(), layout.col_offset[c + 1] - layout.col_offset[c]);
    }
  }
  return assemble_blocks(layout);
}

}  // namespace tessaline_core
