#include "sparse_lu/lu_decomposition.hpp"

#include <vector>

#include "sparse_lu/dfs.hpp"
#include "src/memory_budget.hpp"

namespace tessaline_core {

namespace {

// x = L \ x restricted to the reach, with L's rows still rows of A. The reach
// is in topological order, so x[j] is final when its column is applied.
void sparse_lower_solve(const std::vector<LuColumn>& l, std::span<const std::size_t> reach,
                        std::span<const std::size_t> pinv, std::vector<Complex>& x) {
  for (const std::size_t j : reach) {
    const std::size_t step = pinv[j];
    if (step == NO_PIVOT) continue;
    const Complex xj = x[j];
    for (const LuEntry& entry : l[step]) x[entry.row] -= entry.value * xj;
  }
}

struct Pivot {
  std::size_t row = NO_PIVOT;
  Complex value;
};

// Partial pivoting over the not-yet-pivotal rows of the reach; ties go to the
// later row, and the diagonal row k wins whenever it matches the largest
// magnitude. A NaN magnitude compares false everywhere: it never displaces a
// candidate and never wins the diagonal test, but the first candidate is
// always a valid row, so NaN only propagates into the factors.
Pivot choose_pivot(std::span<const std::size_t> reach, std::span<const std::size_t> pinv,
                   const std::vector<Complex>& x, std::size_t k) {
  Pivot pivot;
  double largest = 0.0;
  for (const std::size_t j : reach) {
    if (pinv[j] != NO_PIVOT) continue;
    const double a = magnitude(x[j]);
    if (pivot.row == NO_PIVOT || largest <= a) {
      pivot.row = j;
      largest = a;
    }
  }
  if (pivot.row == NO_PIVOT) return pivot;
  if (pinv[k] == NO_PIVOT && magnitude(x[k]) >= largest) pivot.row = k;
  pivot.value = x[pivot.row];
  return pivot;
}

// Column k of U: the rows already pivotal, at their pivot steps, then the diagonal.
LuColumn upper_column(std::span<const std::size_t> reach, std::span<const std::size_t> pinv,
                      const std::vector<Complex>& x, std::size_t k, Complex pivot_value) {
  std::size_t count = 1;
  for (const std::size_t j : reach) count += pinv[j] != NO_PIVOT ? 1 : 0;
  LuColumn column;
  column.reserve(count);
  for (const std::size_t j : reach) {
    if (pinv[j] != NO_PIVOT) column.push_back({pinv[j], x[j]});
  }
  column.push_back({k, pivot_value});
  return column;
}

// Column k of L (rows of A, pivot row excluded): the remaining rows over the pivot.
LuColumn lower_column(std::span<const std::size_t> reach, std::span<const std::size_t> pinv,
                      const std::vector<Complex>& x, Complex pivot_value) {
  std::size_t count = 0;
  for (const std::size_t j : reach) count += pinv[j] == NO_PIVOT ? 1 : 0;
  LuColumn column;
  column.reserve(count);
  for (const std::size_t j : reach) {
    if (pinv[j] == NO_PIVOT) column.push_back({j, complex_div(x[j], pivot_value)});
  }
  return column;
}

}  // namespace

// Gilbert-Peierls: for k = 0..n-1, x = L \ A(:,k) over the reach of A(:,k),
// then split x into U(:,k) and L(:,k) around the chosen pivot.
LuFactors lu_decomposition(std::size_t n, std::span<const std::size_t> row_indices,
                           std::span<const std::size_t> col_ptr, std::span<const Complex> values) {
  DFS dfs(n);
  LuFactors f{std::vector<LuColumn>(n), std::vector<LuColumn>(n), std::vector<std::size_t>(n, NO_PIVOT)};
  std::vector<Complex> x(n, Complex(0.0, 0.0));
  // Without a fill-reducing ordering the factors of a large operator can outgrow
  // the machine; stop (std::bad_alloc, a MemoryError in Python) before the
  // operating system kills the process for it.
  double factor_bytes = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t begin = col_ptr[k];
    const std::size_t end = col_ptr[k + 1];
    const auto reach = dfs.ludfs(f.l, row_indices.subspan(begin, end - begin), f.pinv, n);
    for (std::size_t p = begin; p < end; ++p) x[row_indices[p]] = values[p];
    sparse_lower_solve(f.l, reach, f.pinv, x);
    const Pivot pivot = choose_pivot(reach, f.pinv, x, k);
    if (pivot.row == NO_PIVOT) return f;  // structurally singular: the pivot set stays incomplete
    f.u[k] = upper_column(reach, f.pinv, x, k, pivot.value);
    f.pinv[pivot.row] = k;
    f.l[k] = lower_column(reach, f.pinv, x, pivot.value);
    factor_bytes += static_cast<double>((f.u[k].size() + f.l[k].size()) * sizeof(LuEntry));
    require_fits_in_memory(factor_bytes);
    for (const std::size_t j : reach) x[j] = Complex(0.0, 0.0);
  }
  for (LuColumn& column : f.l) {
    for (LuEntry& entry : column) entry.row = f.pinv[entry.row];
  }
  return f;
}

}  // namespace tessaline_core
