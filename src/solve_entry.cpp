#include "src/solve_entry.hpp"

#include <cmath>
#include <utility>

namespace tessaline_core {

namespace {

std::string count_text(std::uint64_t value) { return std::to_string(value); }

// Every list of an axis is read at indices 0..cells-1 by the derivative matrices
// (unless the axis has a single cell) and at its first and last entry by the
// PML; reject shorter lists before anything reads them.
Status check_step_lists(const SolveArguments& a) {
  struct Axis {
    const char* name;
    std::uint64_t cells;
    std::uint64_t npml;
    const RealVector* forward;
    const RealVector* backward;
    const char* forward_name;
    const char* backward_name;
  };
  const Axis axes[] = {{"nx", a.nx, a.npml_x, &a.dlf_x, &a.dlb_x, "dlf_x", "dlb_x"},
                       {"ny", a.ny, a.npml_y, &a.dlf_y, &a.dlb_y, "dlf_y", "dlb_y"}};
  for (const Axis& axis : axes) {
    if (axis.cells <= 1 && axis.npml == 0) continue;
    for (const auto& [list, name] : {std::pair(axis.forward, axis.forward_name), std::pair(axis.backward, axis.backward_name)}) {
      if (list->size() < axis.cells) {
        return fail("step list " + std::string(name) + " has " + count_text(list->size()) + " entries but " +
                    axis.name + " = " + count_text(axis.cells) + " needs at least " + count_text(axis.cells));
      }
    }
  }
  return success();
}

Status check_pml_counts(const SolveArguments& a) {
  if (a.npml_x > a.nx) {
    return fail("npml_x = " + count_text(a.npml_x) + " exceeds the number of cells along x (nx = " +
                count_text(a.nx) + ")");
  }
  if (a.npml_y > a.ny) {
    return fail("npml_y = " + count_text(a.npml_y) + " exceeds the number of cells along y (ny = " +
                count_text(a.ny) + ")");
  }
  return success();
}

Result<std::size_t> checked_cell_count(const SolveArguments& a) {
  std::uint64_t n = 0;
  // Only a product that does not fit is refused here: any larger grid than memory
  // holds fails the step-list or tensor checks, whose vectors bound every later size.
  if (__builtin_mul_overflow(a.nx, a.ny, &n)) {
    return fail("grid of nx = " + count_text(a.nx) + " by ny = " + count_text(a.ny) +
                " cells is too large: nx*ny overflows");
  }
  return static_cast<std::size_t>(n);
}

using ModeSolver = Result<SparseModeSolution> (*)(const ModeSolveInputs&);

Result<SparseModeSolution> solve_entry(SolveArguments& a, ModeSolver solver) {
  Result<PreparedProblem> problem = prepare_problem(a);
  if (!problem) return problem.failure();
  const PreparedProblem& p = problem.value();
  const ModeSolveInputs inputs{p.eps, p.mu, p.d, p.areas, a.num_modes, a.direction,
                               a.initial_vector ? &*a.initial_vector : nullptr, a.krylov_dim, a.neff_guess,
                               SOLVE_TOLERANCE};
  return solver(inputs);
}

}  // namespace

Result<PreparedProblem> prepare_problem(SolveArguments& a) {
  const Result<std::size_t> cells = checked_cell_count(a);
  if (!cells) return cells.failure();
  if (Status s = check_step_lists(a); !s) return s.failure();
  if (Status s = check_pml_counts(a); !s) return s.failure();
  const std::size_t n = cells.value();

  Result<MaterialTensor> eps = tensor_from_flat(std::move(a.eps_tensor), n);
  if (!eps) return eps.failure();
  Result<MaterialTensor> mu = tensor_from_flat(std::move(a.mu_tensor), n);
  if (!mu) return mu.failure();

  const StepPair forward{a.dlf_x, a.dlf_y};
  const StepPair backward{a.dlb_x, a.dlb_y};
  const PmlProfile profile{a.pml_sigma_max, a.pml_kappa_min, a.pml_kappa_max, a.pml_order};
  Result<DerivativeMatrices> d = sparse_derivative_matrices_for_solve(
      a.nx, a.ny, forward, backward, a.pmc_x, a.pmc_y, eps.value(), mu.value(), a.npml_x, a.npml_y, profile,
      a.dmin_pml_x, a.dmin_pml_y, a.omega, a.derivative_scale);
  if (!d) return d.failure();

  // A forward list longer than its axis gives an area list that the driver rejects
  // by its length; report that without materialising a list that may be huge.
  std::size_t area_count = 0;
  if (__builtin_mul_overflow(a.dlf_x.size(), a.dlf_y.size(), &area_count) || area_count != n) {
    const std::string length = __builtin_mul_overflow(a.dlf_x.size(), a.dlf_y.size(), &area_count)
                                   ? count_text(a.dlf_x.size()) + "*" + count_text(a.dlf_y.size())
                                   : count_text(area_count);
    return fail("cell area vector length " + length + " does not match grid size " + count_text(n));
  }
  return PreparedProblem{std::move(eps).value(), std::move(mu).value(), std::move(d).value(),
                         cell_areas_from_steps(a.dlf_x, a.dlf_y)};
}

Result<SparseModeSolution> solve_diagonal_sparse_entry(SolveArguments args) {
  return solve_entry(args, &solve_diagonal_sparse);
}

Result<SparseModeSolution> solve_tensorial_sparse_entry(SolveArguments args) {
  return solve_entry(args, &solve_tensorial_sparse);
}

Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(
    std::size_t nx, std::size_t ny, StepPair forward, StepPair backward, bool pmc_x, bool pmc_y,
    const MaterialTensor& eps, const MaterialTensor& mu, std::size_t npml_x, std::size_t npml_y,
    const PmlProfile& profile, bool dmin_pml_x, bool dmin_pml_y, std::optional<double> omega,
    std::optional<double> derivative_scale) {
  DerivativeMatrices d = create_d_matrices_sparse(nx, ny, forward, backward, pmc_x, pmc_y);
  if (npml_x != 0 || npml_y != 0) {
    if (!omega) return fail("omega is required when num_pml is nonzero");
    const std::array<SparseMatrix, 4> s = create_s_matrices_sparse_with_profile(
        nx, ny, npml_x, npml_y, forward, backward, eps, mu, dmin_pml_x, dmin_pml_y, profile, *omega);
    for (std::size_t i = 0; i < 4; ++i) d[i] = matmul(s[i], d[i]);
  }
  if (derivative_scale) {
    for (SparseMatrix& m : d) m = scale(m, Complex(*derivative_scale, 0.0));
  }
  return d;
}

RealVector cell_areas_from_steps(std::span<const double> dlf_x, std::span<const double> dlf_y) {
  RealVector areas;
  areas.reserve(dlf_x.size() * dlf_y.size());
  for (double dx : dlf_x) {
    for (double dy : dlf_y) areas.push_back(std::fabs(dx * dy));
  }
  return areas;
}

}  // namespace tessaline_core
