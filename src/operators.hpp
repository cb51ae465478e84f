// Eigenproblem operators of the mode solver.
#pragma once

#include "src/derivatives.hpp"
#include "src/material_tensor.hpp"

namespace tessaline_core {

// 2N x 2N matrices on e = [Ex; Ey] for materials treated as diagonal.
struct SparseDiagonalOperators {
  SparseMatrix mu_cross;
  SparseMatrix grad_eps_curl;
  SparseMatrix eps_cross;
  SparseMatrix grad_mu_curl;
  SparseMatrix h_from_e;
  SparseMatrix op;  // the eigenproblem operator; eigenvalues are -neff^2
};

SparseDiagonalOperators assemble_sparse_diagonal_operators(const MaterialTensor& eps, const MaterialTensor& mu,
                                                           const DerivativeMatrices& d);

// eps_cross and h_from_e alone, built by the same operations as in
// assemble_sparse_diagonal_operators and so bit for bit the same: the diagonal
// driver rebuilds them after the eigen solve instead of holding them through it.
struct DiagonalFieldMaps {
  SparseMatrix eps_cross;
  SparseMatrix h_from_e;
};
DiagonalFieldMaps assemble_diagonal_field_maps(const MaterialTensor& eps, const MaterialTensor& mu,
                                               const DerivativeMatrices& d);

// 4N x 4N first-order operator on [Ex; Ey; Hx; Hy]; eigenvalues are +-neff.
SparseMatrix assemble_sparse_tensorial_operator(const MaterialTensor& eps, const MaterialTensor& mu,
                                                const DerivativeMatrices& d);

// diag(1/t) with each reciprocal taken as (a - bi)/(a^2 + b^2): the iE and iM of
// the diagonal-material operators and of both mode drivers' field reconstruction.
SparseMatrix conjugate_reciprocal_diagonal(const ComplexVector& t);

}  // namespace tessaline_core
