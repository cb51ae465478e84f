#include "umfpack_solver/num_coo_matrix.hpp"

namespace tessaline_core {

Result<NumCooMatrix> NumCooMatrix::create(std::size_t nrow, std::size_t ncol, std::size_t max_nnz, Sym symmetric) {
  if (nrow == 0) return fail("nrow must be ≥ 1");
  if (ncol == 0) return fail("ncol must be ≥ 1");
  if (max_nnz == 0) return fail("max_nnz must be ≥ 1");
  // Checked here, before anything is allocated, so that the casts in put() and
  // the 32-bit column pointers of NumCscMatrix can never overflow.
  if (nrow > UMFPACK_INDEX_LIMIT) return fail("nrow must be < 2^31 (UMFPACK uses 32-bit indices)");
  if (ncol > UMFPACK_INDEX_LIMIT) return fail("ncol must be < 2^31 (UMFPACK uses 32-bit indices)");
  if (max_nnz > UMFPACK_INDEX_LIMIT) return fail("max_nnz must be < 2^31 (UMFPACK uses 32-bit indices)");
  return NumCooMatrix(nrow, ncol, max_nnz, symmetric);
}

Status NumCooMatrix::put(std::size_t i, std::size_t j, Complex value) {
  if (i >= nrow_) return fail("COO matrix: index of row is outside range");
  if (j >= ncol_) return fail("COO matrix: index of column is outside range");
  if (nnz_ >= max_nnz_) return fail("COO matrix: max number of items has been reached");
  if (symmetric_ == Sym::YesLower && j > i) return fail("COO matrix: j > i is incorrect for lower triangular storage");
  if (symmetric_ == Sym::YesUpper && j < i) return fail("COO matrix: j < i is incorrect for upper triangular storage");
  indices_i_[nnz_] = static_cast<std::int32_t>(i);
  indices_j_[nnz_] = static_cast<std::int32_t>(j);
  values_[nnz_] = value;
  ++nnz_;
  return success();
}

}  // namespace tessaline_core
