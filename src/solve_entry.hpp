// Native side of the two Python solve functions: the converted arguments in, a
// mode solution or a message out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/axis.hpp"
#include "src/mode_solver.hpp"
#include "src/pml.hpp"

namespace tessaline_core {

// The 25 arguments of the Python solve functions, after conversion. Their
// Python names, order and shown defaults are SOLVE_PARAMETERS
// (src/python_api/arguments.hpp); the initialisers here are what an omitted
// argument gets.
struct SolveArguments {
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  RealVector dlf_x, dlf_y, dlb_x, dlb_y;  // micrometres
  bool pmc_x = false;
  bool pmc_y = false;
  std::vector<ComplexVector> eps_tensor;  // nine row-major components over the cells
  std::vector<ComplexVector> mu_tensor;
  std::uint64_t num_modes = 0;
  double neff_guess = 0.0;
  std::string direction;
  std::optional<double> derivative_scale;
  std::uint64_t npml_x = 0;
  std::uint64_t npml_y = 0;
  double pml_sigma_max = 2.0;
  double pml_kappa_min = 1.0;
  double pml_kappa_max = 3.0;
  std::int32_t pml_order = 3;
  bool dmin_pml_x = true;
  bool dmin_pml_y = true;
  std::optional<double> omega;  // rad/s, read only when a PML count is nonzero
  std::uint64_t krylov_dim = 32;
  std::optional<ComplexVector> initial_vector;
};

// Tolerance of every solve reached from Python.
inline constexpr double SOLVE_TOLERANCE = 1e-10;

// Backward propagation flips kz, which maps a mode of eps to one of M eps M with
// M = diag(1, 1, -1): the two coincide unless a tensor couples z to x or y.
// Whether eps or mu has xz, yz, zx or zy components:
bool couples_z(const SolveArguments& args);
// Negates those components of eps and mu: the medium mirrored in z, whose forward
// modes, mirrored (Hx, Hy and Ez negated), are the backward modes of the original.
void mirror_in_z(SolveArguments& args);

// Everything a driver needs besides the request: material tensors, the four
// derivative matrices (stretched and scaled) and the cell areas.
struct PreparedProblem {
  MaterialTensor eps;
  MaterialTensor mu;
  DerivativeMatrices d;
  RealVector areas;
};

// Checks the grid, step lists and PML counts, converts the tensors (moved out of
// `args`) and builds the derivative matrices; the first failure is returned.
Result<PreparedProblem> prepare_problem(SolveArguments& args);

// The arguments are taken by value: the material tensors move into the solve
// instead of being copied (pass an rvalue to avoid the copy).
Result<SparseModeSolution> solve_diagonal_sparse_entry(SolveArguments args);
Result<SparseModeSolution> solve_tensorial_sparse_entry(SolveArguments args);

// The axes of the arguments' grid; their step lists point into `args`.
Axes axes_from_arguments(const SolveArguments& args);

// The derivative matrices of the axes, stretched by their PML (which needs omega)
// and scaled by derivative_scale when given.
Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(const Axes& axes, const MaterialTensor& eps,
                                                                const MaterialTensor& mu, const PmlProfile& profile,
                                                                std::optional<double> omega,
                                                                std::optional<double> derivative_scale);

// |dlf_x[ix] * dlf_y[iy]| with iy fastest, over the forward step lists.
RealVector cell_areas_from_steps(const Axes& axes);

}  // namespace tessaline_core
