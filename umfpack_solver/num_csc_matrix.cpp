#include "umfpack_solver/num_csc_matrix.hpp"

#include <algorithm>

namespace tessaline_core {

NumCscMatrix::NumCscMatrix(const NumCooMatrix& coo)
    : col_pointers_(coo.ncol() + 1, 0),
      row_indices_(coo.nnz(), 0),
      values_(coo.nnz(), Complex(0.0, 0.0)),
      nrow_(coo.nrow()),
      ncol_(coo.ncol()),
      symmetric_(coo.symmetric()) {}

NumCscMatrix::Conversion::Conversion(const NumCooMatrix& coo)
    : row_start(coo.nrow() + 1, 0),
      item_col(coo.nnz(), 0),
      item_value(coo.nnz(), Complex(0.0, 0.0)),
      row_degree(coo.nrow(), 0),
      marker(coo.ncol(), 0) {}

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
  Conversion work(coo);
  count_rows(coo, work);
  distribute_by_row(coo, work);
  sum_row_duplicates(work);
  count_columns(work);
  gather_columns(work);
  return success();
}

// row_start[i] = number of items in rows before i.
void NumCscMatrix::count_rows(const NumCooMatrix& coo, Conversion& w) const {
  std::fill(w.row_start.begin(), w.row_start.end(), 0);
  for (std::size_t k = 0; k < coo.nnz(); ++k) ++w.row_start[static_cast<std::size_t>(coo.indices_i()[k]) + 1];
  for (std::size_t i = 0; i < nrow_; ++i) w.row_start[i + 1] += w.row_start[i];
}

// Items grouped by row, in input order within a row; row_degree is the fill cursor.
void NumCscMatrix::distribute_by_row(const NumCooMatrix& coo, Conversion& w) const {
  std::copy(w.row_start.begin(), w.row_start.end() - 1, w.row_degree.begin());
  for (std::size_t k = 0; k < coo.nnz(); ++k) {
    const std::size_t p = w.row_degree[static_cast<std::size_t>(coo.indices_i()[k])]++;
    w.item_col[p] = static_cast<std::size_t>(coo.indices_j()[k]);
    w.item_value[p] = coo.values()[k];
  }
}

// Within each row the first item of a column keeps its place (moved down over
// the gaps) and later items of that column are added to it.
void NumCscMatrix::sum_row_duplicates(Conversion& w) const {
  std::fill(w.marker.begin(), w.marker.end(), 0);
  for (std::size_t i = 0; i < nrow_; ++i) {
    const std::size_t begin = w.row_start[i];
    std::size_t dest = begin;
    for (std::size_t p = begin; p < w.row_start[i + 1]; ++p) {
      const std::size_t j = w.item_col[p];
      if (w.marker[j] > begin) {  // marker = position + 1 of column j's entry, if in this row
        w.item_value[w.marker[j] - 1] += w.item_value[p];
      } else {
        w.marker[j] = dest + 1;
        w.item_col[dest] = j;
        w.item_value[dest] = w.item_value[p];
        ++dest;
      }
    }
    w.row_degree[i] = dest - begin;
  }
}

void NumCscMatrix::count_columns(const Conversion& w) {
  std::fill(col_pointers_.begin(), col_pointers_.end(), 0);
  for (std::size_t i = 0; i < nrow_; ++i) {
    for (std::size_t p = w.row_start[i]; p < w.row_start[i] + w.row_degree[i]; ++p) ++col_pointers_[w.item_col[p] + 1];
  }
  for (std::size_t j = 0; j < ncol_; ++j) col_pointers_[j + 1] += col_pointers_[j];
}

// Rows are walked in ascending order, so row indices ascend within each column.
void NumCscMatrix::gather_columns(Conversion& w) {
  for (std::size_t j = 0; j < ncol_; ++j) w.marker[j] = static_cast<std::size_t>(col_pointers_[j]);
  for (std::size_t i = 0; i < nrow_; ++i) {
    for (std::size_t p = w.row_start[i]; p < w.row_start[i] + w.row_degree[i]; ++p) {
      const std::size_t dest = w.marker[w.item_col[p]]++;
      row_indices_[dest] = static_cast<std::int32_t>(i);
      values_[dest] = w.item_value[p];
    }
  }
}

}  // namespace tessaline_core
