#include "umfpack_solver/num_csc_matrix.hpp"

#include <algorithm>

namespace tessaline_core {

NumCscMatrix::NumCscMatrix(const NumCooMatrix& coo)
    : col_pointers_(coo.ncol() + 1, 0),
      row_indices_(coo.nnz(), 0),
      values_(coo.nnz(), Complex(0.0, 0.0)),
      row_start_(coo.nrow() + 1, 0),
      item_col_(coo.nnz(), 0),
      item_value_(coo.nnz(), Complex(0.0, 0.0)),
      row_degree_(coo.nrow(), 0),
      marker_(coo.ncol(), 0),
      nrow_(coo.nrow()),
      ncol_(coo.ncol()),
      symmetric_(coo.symmetric()) {}

Result<NumCscMatrix> NumCscMatrix::from_coo(const NumCooMatrix& coo) {
  if (coo.nnz() == 0) return fail("COO to CSC requires nnz > 0");
  NumCscMatrix csc(coo);
  const Status filled = csc.update_from_coo(coo);
  if (!filled) return filled.failure();
  return csc;
}

Status NumCscMatrix::update_from_coo(const NumCooMatrix& coo) {
  if (coo.symmetric() != symmetric_) return fail("coo.symmetric must be equal to csc.symmetric");
  if (coo.nrow() != nrow_) return fail("coo.nrow must be equal to csc.nrow");
  if (coo.ncol() != ncol_) return fail("coo.ncol must be equal to csc.ncol");
  if (coo.nnz() != values_.size()) {
    return fail("coo.nnz must be equal to nnz(dup) = csc.row_indices.len() = csc.values.len()");
  }
  count_rows(coo);
  distribute_by_row(coo);
  sum_row_duplicates();
  count_columns();
  gather_columns();
  return success();
}

// row_start[i] = number of items in rows before i.
void NumCscMatrix::count_rows(const NumCooMatrix& coo) {
  std::fill(row_start_.begin(), row_start_.end(), 0);
  for (std::size_t k = 0; k < coo.nnz(); ++k) ++row_start_[static_cast<std::size_t>(coo.indices_i()[k]) + 1];
  for (std::size_t i = 0; i < nrow_; ++i) row_start_[i + 1] += row_start_[i];
}

// Items grouped by row, in input order within a row; row_degree is the fill cursor.
void NumCscMatrix::distribute_by_row(const NumCooMatrix& coo) {
  std::copy(row_start_.begin(), row_start_.end() - 1, row_degree_.begin());
  for (std::size_t k = 0; k < coo.nnz(); ++k) {
    const std::size_t p = row_degree_[static_cast<std::size_t>(coo.indices_i()[k])]++;
    item_col_[p] = static_cast<std::size_t>(coo.indices_j()[k]);
    item_value_[p] = coo.values()[k];
  }
}

// Within each row the first item of a column keeps its place (moved down over
// the gaps) and later items of that column are added to it.
void NumCscMatrix::sum_row_duplicates() {
  std::fill(marker_.begin(), marker_.end(), 0);
  for (std::size_t i = 0; i < nrow_; ++i) {
    const std::size_t begin = row_start_[i];
    std::size_t dest = begin;
    for (std::size_t p = begin; p < row_start_[i + 1]; ++p) {
      const std::size_t j = item_col_[p];
      if (marker_[j] > begin) {  // marker = position + 1 of column j's entry, if in this row
        item_value_[marker_[j] - 1] += item_value_[p];
      } else {
        marker_[j] = dest + 1;
        item_col_[dest] = j;
        item_value_[dest] = item_value_[p];
        ++dest;
      }
    }
    row_degree_[i] = dest - begin;
  }
}

void NumCscMatrix::count_columns() {
  std::fill(col_pointers_.begin(), col_pointers_.end(), 0);
  for (std::size_t i = 0; i < nrow_; ++i) {
    for (std::size_t p = row_start_[i]; p < row_start_[i] + row_degree_[i]; ++p) ++col_pointers_[item_col_[p] + 1];
  }
  for (std::size_t j = 0; j < ncol_; ++j) col_pointers_[j + 1] += col_pointers_[j];
}

// Rows are walked in ascending order, so row indices ascend within each column.
void NumCscMatrix::gather_columns() {
  for (std::size_t j = 0; j < ncol_; ++j) marker_[j] = static_cast<std::size_t>(col_pointers_[j]);
  for (std::size_t i = 0; i < nrow_; ++i) {
    for (std::size_t p = row_start_[i]; p < row_start_[i] + row_degree_[i]; ++p) {
      const std::size_t dest = marker_[item_col_[p]]++;
      row_indices_[dest] = static_cast<std::int32_t>(i);
      values_[dest] = item_value_[p];
    }
  }
}

}  // namespace tessaline_core
