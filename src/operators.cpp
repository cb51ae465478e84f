// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/operators.hpp"

namespace tessaline_core {
SparseDiagonalOperators assemble_sparse_diagonal_operators(const MaterialTensor&, const MaterialTensor&, const DerivativeMatrices&) { throw InternalError("not implemented yet"); }
SparseMatrix assemble_sparse_tensorial_operator(const MaterialTensor&, const MaterialTensor&, const DerivativeMatrices&) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
