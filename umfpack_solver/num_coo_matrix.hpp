// Coordinate (triplet) matrix with 32-bit indices, filled item by item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/result.hpp"
#include "src/types.hpp"
#include "umfpack_solver/sym.hpp"

namespace tessaline_core {

// Largest order and item count that UMFPACK's 32-bit interface can address.
inline constexpr std::size_t UMFPACK_INDEX_LIMIT = 2147483647;

// Items may repeat a position; repeated positions are summed by NumCscMatrix.
// Every shape and capacity fits a signed 32-bit integer, so every index that
// put() accepts does too.
class NumCooMatrix {
 public:
  // Empty nrow x ncol matrix with room for max_nnz items.
  static Result<NumCooMatrix> create(std::size_t nrow, std::size_t ncol, std::size_t max_nnz, Sym symmetric);

  // Appends the item (i, j, value); all checks come before any change.
  Status put(std::size_t i, std::size_t j, Complex value);

  std::size_t nrow() const { return nrow_; }
  std::size_t ncol() const { return ncol_; }
  std::size_t nnz() const { return nnz_; }
  std::size_t max_nnz() const { return max_nnz_; }
  Sym symmetric() const { return symmetric_; }
  // Lists of length max_nnz; only the first nnz() entries are items.
  const std::vector<std::int32_t>& indices_i() const { return indices_i_; }
  const std::vector<std::int32_t>& indices_j() const { return indices_j_; }
  const ComplexVector& values() const { return values_; }

 private:
  NumCooMatrix(std::size_t nrow, std::size_t ncol, std::size_t max_nnz, Sym symmetric)
      : indices_i_(max_nnz, 0),
        indices_j_(max_nnz, 0),
        values_(max_nnz, Complex(0.0, 0.0)),
        nrow_(nrow),
        ncol_(ncol),
        max_nnz_(max_nnz),
        symmetric_(symmetric) {}

  std::vector<std::int32_t> indices_i_;
  std::vector<std::int32_t> indices_j_;
  ComplexVector values_;
  std::size_t nrow_;
  std::size_t ncol_;
  std::size_t nnz_ = 0;
  std::size_t max_nnz_;
  Sym symmetric_;
};

}  // namespace tessaline_core
