// Compressed-sparse-column matrix with 32-bit indices: the form UMFPACK's zi interface reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/result.hpp"
#include "src/types.hpp"
#include "umfpack_solver/num_coo_matrix.hpp"
#include "umfpack_solver/sym.hpp"

namespace tessaline_core {

// Duplicates of the source are summed, so only the first col_pointers()[ncol]
// entries of row_indices() and values() are used; both lists keep the length
// of the source's item count. Row indices ascend within each column and
// entries whose sum is zero stay stored.
class NumCscMatrix {
 public:
  static Result<NumCscMatrix> from_coo(const NumCooMatrix& coo);
  // Refills this matrix from one of the same symmetry, shape and item count.
  Status update_from_coo(const NumCooMatrix& coo);

  std::size_t nrow() const { return nrow_; }
  std::size_t ncol() const { return ncol_; }
  Sym symmetric() const { return symmetric_; }
  const std::vector<std::int32_t>& col_pointers() const { return col_pointers_; }
  const std::vector<std::int32_t>& row_indices() const { return row_indices_; }
  const ComplexVector& values() const { return values_; }
  // The values as UMFPACK's packed complex form: real part, then imaginary part.
  // std::complex<double> is layout-compatible with double[2].
  const double* packed_values() const { return reinterpret_cast<const double*>(values_.data()); }

 private:
  // Work lists of one conversion; they live only while it runs, so that the
  // matrix handed to UMFPACK holds nothing but its three arrays.
  struct Conversion {
    explicit Conversion(const NumCooMatrix& coo);
    std::vector<std::size_t> row_start;   // nrow + 1 item offsets per row
    std::vector<std::size_t> item_col;    // column of each item, grouped by row
    ComplexVector item_value;             // value of each item, grouped by row
    std::vector<std::size_t> row_degree;  // distinct columns per row
    std::vector<std::size_t> marker;      // per column: last position + 1, then append cursor
  };

  NumCscMatrix(const NumCooMatrix& coo);

  void count_rows(const NumCooMatrix& coo, Conversion& w) const;
  void distribute_by_row(const NumCooMatrix& coo, Conversion& w) const;
  void sum_row_duplicates(Conversion& w) const;
  void count_columns(const Conversion& w);
  void gather_columns(Conversion& w);

  std::vector<std::int32_t> col_pointers_;
  std::vector<std::int32_t> row_indices_;
  ComplexVector values_;
  std::size_t nrow_;
  std::size_t ncol_;
  Sym symmetric_;
};

}  // namespace tessaline_core
