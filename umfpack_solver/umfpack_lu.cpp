#include "umfpack_solver/umfpack_lu.hpp"

#include "src/blas_threads.hpp"

#include "umfpack_solver/num_coo_matrix.hpp"

namespace tessaline_core {

namespace {

// The stored entries of m, column by column and in storage order within a column.
Result<NumCooMatrix> coordinate_copy(const SparseMatrix& m) {
  Result<NumCooMatrix> coo = NumCooMatrix::create(m.rows(), m.cols(), m.nnz(), Sym::No);
  if (!coo) return coo;
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const ColumnView column = m.column_entries(j);
    for (std::size_t k = 0; k < column.size(); ++k) {
      const Status put = coo.value().put(column.rows[k], j, column.values[k]);
      if (!put) return put.failure();
    }
  }
  return coo;
}

}  // namespace

Result<UmfpackLu> UmfpackLu::factor(SparseMatrix m) {
  if (m.rows() != m.cols()) return fail("LU factorization requires a square matrix");
  use_single_threaded_blas();
  Result<NumCooMatrix> coo = coordinate_copy(m);
  if (!coo) return coo.failure();
  const std::size_t n = m.rows();
  m = SparseMatrix();
  Result<ComplexSolverUMFPACK> solver = ComplexSolverUMFPACK::create();
  if (!solver) return solver.failure();
  // The default settings: AMD ordering, row-sum scaling, automatic strategy.
  const Status factored = solver.value().factorize(coo.value(), UmfpackSettings{});
  if (!factored) return factored.failure();
  return UmfpackLu(std::move(solver).value(), n);
}

Result<ComplexVector> UmfpackLu::solve(std::span<const Complex> b) {
  if (b.size() != n_) return fail("right-hand side length does not match LU size");
  ComplexVector x(n_, Complex(0.0, 0.0));
  const Status solved = solver_.solve(x, b, false);
  if (!solved) return solved.failure();
  return x;
}

}  // namespace tessaline_core
