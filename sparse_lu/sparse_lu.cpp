#include "sparse_lu/sparse_lu.hpp"

#include "sparse_lu/lu_decomposition.hpp"
#include "sparse_lu/usolve.hpp"

namespace tessaline_core {

Result<SparseLu> SparseLu::factor(const SparseMatrix& a) {
  if (a.rows() != a.cols()) return fail("LU factorization requires a square matrix");
  const std::size_t n = a.rows();
  LuFactors factors = lu_decomposition(n, a.row_indices(), a.col_ptr(), a.values());
  for (const std::size_t step : factors.pinv) {
    if (step == NO_PIVOT) return fail("sparse LU failed to find a complete pivot set");
  }
  return SparseLu(std::move(factors), n);
}

// x = U \ (L \ (P b)); the only allocation is the result itself.
Result<ComplexVector> SparseLu::solve(std::span<const Complex> b) const {
  if (b.size() != n_) return fail("right-hand side length does not match LU size");
  ComplexVector x(n_, Complex(0.0, 0.0));
  for (std::size_t i = 0; i < n_; ++i) x[factors_.pinv[i]] = b[i];
  for (std::size_t j = 0; j < n_; ++j) {
    const Complex xj = x[j];
    for (const LuEntry& entry : factors_.l[j]) x[entry.row] -= xj * entry.value;
  }
  usolve(factors_.u, x, n_);
  return x;
}

namespace {
std::size_t stored_entries(const std::vector<LuColumn>& columns) {
  std::size_t count = 0;
  for (const LuColumn& column : columns) count += column.size();
  return count;
}
}  // namespace

std::size_t SparseLu::l_nnz() const { return stored_entries(factors_.l); }
std::size_t SparseLu::u_nnz() const { return stored_entries(factors_.u); }

}  // namespace tessaline_core
