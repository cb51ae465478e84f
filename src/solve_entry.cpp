#include "src/solve_entry.hpp"

#include <cmath>
#include <utility>

namespace tessaline_core {

namespace {

std::string count_text(std::uint64_t value) { return std::to_string(value); }

Wall wall(bool pmc) { return pmc ? Wall::Magnetic : Wall::Electric; }

// Every list of an axis is read at indices 0..cells-1 by the derivative matrices
// (unless the axis has a single cell) and at its first and last entry by the
// PML; reject shorter lists before anything reads them.
Status check_step_lists(const Axis& axis) {
  if (axis.cells <= 1 && axis.pml_cells == 0) return success();
  for (const auto& [list, prefix] : {std::pair(axis.forward, "dlf_"), std::pair(axis.backward, "dlb_")}) {
    if (list.size() < axis.cells) {
      return fail("step list " + axis.named(prefix) + " has " + count_text(list.size()) + " entries but " +
                  axis.named("n") + " = " + count_text(axis.cells) + " needs at least " + count_text(axis.cells));
    }
  }
  return success();
}

Status check_pml_count(const Axis& axis) {
  if (axis.pml_cells > axis.cells) {
    return fail(axis.named("npml_") + " = " + count_text(axis.pml_cells) + " exceeds the number of cells along " +
                axis.letter + " (" + axis.named("n") + " = " + count_text(axis.cells) + ")");
  }
  return success();
}

Result<std::size_t> checked_cell_count(const Axes& axes) {
  std::size_t n = 0;
  // Only a product that does not fit is refused here: any larger grid than memory
  // holds fails the step-list or tensor checks, whose vectors bound every later size.
  if (__builtin_mul_overflow(axes[0].cells, axes[1].cells, &n)) {
    return fail("grid of nx = " + count_text(axes[0].cells) + " by ny = " + count_text(axes[1].cells) +
                " cells is too large: nx*ny overflows");
  }
  return n;
}

// The grid, then every step list, then every PML count; the first failure.
Result<std::size_t> checked_grid(const Axes& axes) {
  const Result<std::size_t> cells = checked_cell_count(axes);
  if (!cells) return cells.failure();
  for (const Axis& axis : axes) {
    if (Status s = check_step_lists(axis); !s) return s.failure();
  }
  for (const Axis& axis : axes) {
    if (Status s = check_pml_count(axis); !s) return s.failure();
  }
  return cells;
}

// A forward list longer than its axis gives an area list that the driver rejects
// by its length; report that without materialising a list that may be huge.
Status check_area_count(const Axes& axes, std::size_t n) {
  const std::size_t fx = axes[0].forward.size(), fy = axes[1].forward.size();
  std::size_t area_count = 0;
  if (__builtin_mul_overflow(fx, fy, &area_count)) {
    return fail("cell area vector length " + count_text(fx) + "*" + count_text(fy) + " does not match grid size " +
                count_text(n));
  }
  if (area_count != n) {
    return fail("cell area vector length " + count_text(area_count) + " does not match grid size " + count_text(n));
  }
  return success();
}

using ModeSolver = Result<SparseModeSolution> (*)(const ModeSolveInputs&);

Result<SparseModeSolution> solve_entry(SolveArguments& a, ModeSolver solver) {
  // The drivers' backward modes are their forward modes with Hx, Hy and Ez
  // negated, which holds for the z-mirrored medium: solve that one.
  if (a.direction == "-" && couples_z(a)) mirror_in_z(a);
  Result<PreparedProblem> problem = prepare_problem(a);
  if (!problem) return problem.failure();
  const PreparedProblem& p = problem.value();
  const ModeSolveInputs inputs{p.eps, p.mu, p.d, p.areas, a.num_modes, a.direction,
                               a.initial_vector ? &*a.initial_vector : nullptr, a.krylov_dim, a.neff_guess,
                               SOLVE_TOLERANCE};
  return solver(inputs);
}

}  // namespace

namespace {

// Components (row-major index) that couple z with x or y.
constexpr std::size_t Z_COUPLINGS[] = {2, 5, 6, 7};  // xz, yz, zx, zy

}  // namespace

bool couples_z(const SolveArguments& a) {
  for (const auto* tensor : {&a.eps_tensor, &a.mu_tensor}) {
    for (std::size_t c : Z_COUPLINGS) {
      if (c >= tensor->size()) continue;
      for (const Complex& z : (*tensor)[c]) {
        if (!is_exact_zero(z)) return true;
      }
    }
  }
  return false;
}

void mirror_in_z(SolveArguments& a) {
  for (auto* tensor : {&a.eps_tensor, &a.mu_tensor}) {
    for (std::size_t c : Z_COUPLINGS) {
      if (c >= tensor->size()) continue;
      for (Complex& z : (*tensor)[c]) z = -z;
    }
  }
}

Axes axes_from_arguments(const SolveArguments& a) {
  return {Axis{'x', a.nx, a.dlf_x, a.dlb_x, wall(a.pmc_x), a.npml_x, a.dmin_pml_x},
          Axis{'y', a.ny, a.dlf_y, a.dlb_y, wall(a.pmc_y), a.npml_y, a.dmin_pml_y}};
}

Result<PreparedProblem> prepare_problem(SolveArguments& a) {
  const Axes axes = axes_from_arguments(a);
  const Result<std::size_t> cells = checked_grid(axes);
  if (!cells) return cells.failure();
  const std::size_t n = cells.value();

  Result<MaterialTensor> eps = tensor_from_flat(std::move(a.eps_tensor), n);
  if (!eps) return eps.failure();
  Result<MaterialTensor> mu = tensor_from_flat(std::move(a.mu_tensor), n);
  if (!mu) return mu.failure();

  const PmlProfile profile{a.pml_sigma_max, a.pml_kappa_min, a.pml_kappa_max, a.pml_order};
  Result<DerivativeMatrices> d =
      sparse_derivative_matrices_for_solve(axes, eps.value(), mu.value(), profile, a.omega, a.derivative_scale);
  if (!d) return d.failure();
  if (Status s = check_area_count(axes, n); !s) return s.failure();
  return PreparedProblem{std::move(eps).value(), std::move(mu).value(), std::move(d).value(),
                         cell_areas_from_steps(axes)};
}

Result<SparseModeSolution> solve_diagonal_sparse_entry(SolveArguments args) {
  return solve_entry(args, &solve_diagonal_sparse);
}

Result<SparseModeSolution> solve_tensorial_sparse_entry(SolveArguments args) {
  return solve_entry(args, &solve_tensorial_sparse);
}

Result<DerivativeMatrices> sparse_derivative_matrices_for_solve(const Axes& axes, const MaterialTensor& eps,
                                                                const MaterialTensor& mu, const PmlProfile& profile,
                                                                std::optional<double> omega,
                                                                std::optional<double> derivative_scale) {
  DerivativeMatrices d = create_d_matrices_sparse(axes);
  if (any_pml(axes)) {
    if (!omega) return fail("omega is required when num_pml is nonzero");
    const std::array<SparseMatrix, 4> s = create_s_matrices_sparse_with_profile(axes, eps, mu, profile, *omega);
    for (std::size_t i = 0; i < 4; ++i) d[i] = matmul(s[i], d[i]);
  }
  if (derivative_scale) {
    for (SparseMatrix& m : d) m = scale(m, Complex(*derivative_scale, 0.0));
  }
  return d;
}

RealVector cell_areas_from_steps(const Axes& axes) {
  RealVector areas;
  areas.reserve(axes[0].forward.size() * axes[1].forward.size());
  for (double dx : axes[0].forward) {
    for (double dy : axes[1].forward) areas.push_back(std::fabs(dx * dy));
  }
  return areas;
}

}  // namespace tessaline_core
