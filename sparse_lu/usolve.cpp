#include "sparse_lu/usolve.hpp"

namespace tessaline_core {

// x = U\x, column-oriented: the diagonal entry is walked first from the end of
// each column, the off-diagonal entries then update the rows above.
void usolve(const std::vector<LuColumn>& u, std::span<Complex> x, std::size_t n) {
  for (std::size_t j = n; j-- > 0;) {
    const LuColumn& column = u[j];
    x[j] = complex_div(x[j], column.back().value);
    const Complex xj = x[j];
    for (std::size_t p = column.size() - 1; p-- > 0;) {
      x[column[p].row] -= xj * column[p].value;
    }
  }
}

}  // namespace tessaline_core
