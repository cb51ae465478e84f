// Mode-solving drivers: from a prepared problem to normalised, orthogonal modes.
#pragma once

#include <string>
#include <string_view>

#include "src/derivatives.hpp"
#include "src/eigensolve.hpp"
#include "src/material_tensor.hpp"
#include "src/mode_fields.hpp"
#include "src/result.hpp"

namespace tessaline_core {

struct SparseModeSolution {
  ComplexVector neffs;
  FieldComponents fields;
  std::vector<double> residuals;
  OrthogonalizationDiagnostics diagnostics;
  std::string backend;
  std::size_t operator_rows = 0;
  std::size_t operator_nnz = 0;
};

// Shared inputs of both drivers; everything is borrowed.
struct ModeSolveInputs {
  const MaterialTensor& eps;
  const MaterialTensor& mu;
  const DerivativeMatrices& d;
  std::span<const double> cell_areas;
  std::size_t num_modes;
  std::string_view direction;  // exactly "-" is backward propagation
  const ComplexVector* initial_vector;
  std::size_t krylov_dim;
  double neff_guess;
  double tolerance;
};

Result<SparseModeSolution> solve_diagonal_sparse(const ModeSolveInputs& in);
Result<SparseModeSolution> solve_tensorial_sparse(const ModeSolveInputs& in);

// Areas must be as many as the cells, finite and positive.
Status check_cell_areas(std::span<const double> areas, std::size_t n);

// The eigen shift of each formulation for an effective-index guess: the
// diagonal operator's eigenvalues are -neff^2, the tensorial one's neff.
Complex diagonal_shift(double neff_guess);
Complex tensorial_shift(double neff_guess);

// The second half of each driver: eigenpairs of its operator `op` (assembled from
// `in`) to normalised, orthogonalised modes with all six components, labelled
// with the backend that found them. The pairs may be any subset the eigen
// solver found, in any order.
Result<SparseModeSolution> diagonal_modes_from_pairs(const ModeSolveInputs& in, const SparseMatrix& op,
                                                     EigenSolution eigen);
Result<SparseModeSolution> tensorial_modes_from_pairs(const ModeSolveInputs& in, const SparseMatrix& op,
                                                      EigenSolution eigen);

}  // namespace tessaline_core
