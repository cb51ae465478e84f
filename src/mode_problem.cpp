#include "src/mode_problem.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "src/arpack_path.hpp"
#include "src/davidson.hpp"
#include "src/memory_budget.hpp"
#include "src/native_krylov.hpp"
#include "src/operators.hpp"

namespace tessaline_core {

namespace {

// Peak memory per cell of building the operator, derivative matrices included,
// measured from 100^2 to 1000^2 cells (flat over that range): 2.8 kB diagonal,
// 4.2 kB tensorial. Taken a little low so that only what surely cannot fit is refused.
constexpr double DIAGONAL_ASSEMBLY_BYTES_PER_CELL = 2.5e3;
constexpr double TENSORIAL_ASSEMBLY_BYTES_PER_CELL = 4.0e3;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The LU seen as the operator ARPACK iterates on.
class ShiftedSolve final : public ShiftInvertSolve {
 public:
  explicit ShiftedSolve(ShiftedUmfpackLu& lu) : lu_(&lu) {}
  std::size_t size() const override { return lu_->size(); }
  Result<ComplexVector> solve(std::span<const Complex> rhs) const override {
    ComplexVector x(rhs.size());
    if (Status s = lu_->solve(rhs, x); !s) return s.failure();
    return x;
  }

 private:
  ShiftedUmfpackLu* lu_;  // solving writes UMFPACK's information array
};

ComplexVector default_start_vector(std::size_t n) {
  ComplexVector v(n);
  for (std::size_t t = 0; t < n; ++t) v[t] = default_start_entry(t);
  return v;
}

// Krylov basis, Ritz vectors and work arrays of ARPACK, plus the six field
// components of every mode twice over (reconstruction and packing).
double eigen_bytes(std::size_t n, std::size_t cells, std::size_t nev, std::size_t m) {
  const double dn = static_cast<double>(n), dm = static_cast<double>(m), dnev = static_cast<double>(nev);
  const double arpack = 16.0 * (dn * dm + dn * dnev + 3.0 * dm * dm + 6.0 * dm + 4.0 * dn + 2.0 * dm);
  const double fields = 2.0 * 6.0 * 16.0 * static_cast<double>(cells) * dnev;
  return arpack + fields;
}

std::string count_text(std::uint64_t value) { return std::to_string(value); }

// Bytes the numeric factorisation will surely need. With the symmetric strategy
// UMFPACK pivots on the diagonal and L + U has the fill that AMD counts: within
// 4 % of the factors' entries on strip operators of 5e3 to 2e5 unknowns, at 19 to
// 23 bytes per entry at the peak; 16 bytes (the complex value alone) is taken.
// The unsymmetric strategy reports only an upper bound, of which factorising the
// tensorial operator took 0.5 to 0.55; half of it is taken.
// The sparse factorisation could not allocate what it needed (the machine's
// memory, or the 32-bit index space of its integer interface): a MemoryError
// with the figures, like every other refusal for memory.
[[noreturn]] void throw_factor_memory_shortage(const std::string& what, std::optional<FactorEstimate> estimate) {
  std::string figures = memory_text(available_memory_bytes()) + " available";
  if (estimate) figures = "its estimated peak " + memory_text(estimate->peak_bytes) + ", " + figures;
  throw MemoryShortage(what + " ran out of memory in the sparse LU factorisation (" + figures +
                       "); use a coarser grid, a smaller window or fewer modes");
}

// The operator divides by each cell's zz component and carries every entry, so
// a material with a zero zz (an all-zero permeability, say) or a non-finite
// entry would give a non-finite operator from input that looked valid.
Status check_material(const MaterialTensor& t, const char* name) {
  for (const ComplexVector* component : {&t.xx, &t.xy, &t.xz, &t.yx, &t.yy, &t.yz, &t.zx, &t.zy, &t.zz}) {
    for (const Complex& value : *component) {
      if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) {
        return fail(std::string(name) + " must be finite in every cell");
      }
    }
  }
  for (const Complex& value : t.zz) {
    if (value == Complex(0.0, 0.0)) return fail(std::string(name) + " must have a non-zero zz component in every cell");
  }
  return success();
}

double expected_factor_bytes(const FactorEstimate& e) {
  if (e.amd_lu_entries > 0.0) return 16.0 * e.amd_lu_entries;
  return 0.5 * e.numeric_bytes;
}

// lambda = sigma + 1/mu, and a bound db on mu becomes about db/|mu|^2 on lambda.
void sketch_eigenvalues(const RitzPairs& pairs, Complex sigma, ModeProblemSolution& solution) {
  for (std::size_t i = 0; i < pairs.sketch.size(); ++i) {
    const Complex mu = pairs.sketch[i];
    const double m2 = std::norm(mu);
    if (!(m2 > 0.0)) continue;
    solution.ritz_estimates.push_back(sigma + Complex(mu.real() / m2, -mu.imag() / m2));
    solution.ritz_bounds.push_back(i < pairs.sketch_bounds.size() ? pairs.sketch_bounds[i] / m2 : INFINITY);
  }
}

}  // namespace

double assembly_bytes_estimate(std::uint64_t cells, Formulation formulation) {
  const double per_cell = formulation == Formulation::Diagonal ? DIAGONAL_ASSEMBLY_BYTES_PER_CELL
                                                               : TENSORIAL_ASSEMBLY_BYTES_PER_CELL;
  return per_cell * static_cast<double>(cells);
}

namespace {

std::shared_ptr<const SolveArguments> z_mirrored(const SolveArguments& a) {
  auto mirrored = std::make_shared<SolveArguments>(a);
  mirror_in_z(*mirrored);
  return mirrored;
}

}  // namespace

Result<ModeProblem> ModeProblem::build(SolveArguments args, Formulation formulation) {
  std::shared_ptr<const SolveArguments> mirror = couples_z(args) ? z_mirrored(args) : nullptr;
  Result<ModeProblem> built = build_forward(std::move(args), formulation);
  if (built) built.value().mirror_arguments_ = std::move(mirror);
  return built;
}

Result<ModeProblem> ModeProblem::build_forward(SolveArguments args, Formulation formulation) {
  std::uint64_t cells = 0;
  if (!__builtin_mul_overflow(args.nx, args.ny, &cells)) {
    require_available_memory(assembly_bytes_estimate(cells, formulation),
                             "building the operator of " + count_text(args.nx) + " x " + count_text(args.ny) +
                                 " cells",
                             "use a coarser grid or a smaller window");
  }
  Result<PreparedProblem> prepared = prepare_problem(args);
  if (!prepared) return prepared.failure();
  PreparedProblem& p = prepared.value();
  if (Status areas = check_cell_areas(p.areas, p.eps.xx.size()); !areas) return areas.failure();
  if (Status eps = check_material(p.eps, "eps"); !eps) return eps.failure();
  if (Status mu = check_material(p.mu, "mu"); !mu) return mu.failure();
  SparseMatrix op = formulation == Formulation::Diagonal
                        ? std::move(assemble_sparse_diagonal_operators(p.eps, p.mu, p.d).op)
                        : assemble_sparse_tensorial_operator(p.eps, p.mu, p.d);
  if (op.rows() < 3) return fail("the operator has " + count_text(op.rows()) + " unknowns; at least 3 are needed");
  return ModeProblem(formulation, std::move(prepared).value(), std::move(op));
}

Status ModeProblem::check_request(const ModeRequest& r) const {
  const std::size_t n = op_.rows();
  if (r.num_modes == 0) return fail("num_modes must be positive");
  if (r.num_modes > n - 2) {
    return fail("num_modes = " + count_text(r.num_modes) + " is more than this operator of " + count_text(n) +
                " unknowns can return (at most " + count_text(n - 2) + ")");
  }
  if (r.krylov_dim > std::numeric_limits<std::int32_t>::max()) return fail("krylov_dim is too large");
  if (!std::isfinite(r.neff_guess)) return fail("neff_guess must be finite");
  if (!(r.tolerance >= 0.0) || !std::isfinite(r.tolerance)) return fail("tolerance must be finite and non-negative");
  if (r.max_iterations < 0 || r.max_iterations > std::numeric_limits<std::int32_t>::max()) {
    return fail("max_iterations must be between 1 and 2147483647, or 0 for the default");
  }
  if (r.refinement_steps < 0 || r.refinement_steps > 100) return fail("refinement_steps must be between 0 and 100");
  if (r.initial_vector && r.initial_vector->size() != n) {
    return fail("initial vector has " + count_text(r.initial_vector->size()) + " entries but the operator has " +
                count_text(n) + " unknowns");
  }
  return success();
}

// Factors of A - sigma I, reusing the current ones when sigma is theirs; true
// when a numeric factorisation ran. Checks the memory the request will need
// (UMFPACK's own estimate of its factors plus the eigen workspace) first.
Result<bool> ModeProblem::factor_for(Complex sigma, std::int64_t refinement_steps, double workspace_bytes,
                                     const std::string& what, SolveStatistics& statistics) {
  const Clock::time_point analysis_start = Clock::now();
  if (!lu_) {
    Result<ShiftedUmfpackLu> lu = ShiftedUmfpackLu::create(op_);
    if (!lu) return lu.failure();
    lu_.emplace(std::move(lu).value());
  }
  lu_->set_refinement_steps(static_cast<std::int32_t>(refinement_steps));
  const bool reuse = lu_->factorised() && lu_->shift() == sigma;
  Result<FactorEstimate> estimate = lu_->analyse();
  if (!estimate) {
    if (lu_->ran_out_of_memory()) throw_factor_memory_shortage(what, std::nullopt);
    return estimate.failure();
  }
  statistics.analysis_seconds = seconds_since(analysis_start);
  statistics.factor_estimate = estimate.value();
  const double factors = reuse ? 0.0 : expected_factor_bytes(estimate.value());
  statistics.estimated_peak_bytes = factors + workspace_bytes;
  require_available_memory(statistics.estimated_peak_bytes, what,
                           "use a coarser grid, a smaller window or fewer modes");
  if (reuse) return false;
  const Clock::time_point start = Clock::now();
  if (Status s = lu_->factor(sigma); !s) {
    if (lu_->ran_out_of_memory()) throw_factor_memory_shortage(what, estimate.value());
    return s.failure();
  }
  statistics.factor_seconds = seconds_since(start);
  statistics.factor_usage = lu_->usage();
  return true;
}

Complex ModeProblem::shift_of(double neff) const {
  return formulation_ == Formulation::Diagonal ? diagonal_shift(neff) : tensorial_shift(neff);
}

Result<SparseModeSolution> ModeProblem::modes_from(EigenSolution eigen, const ModeRequest& r) const {
  const ModeSolveInputs in{prepared_.eps, prepared_.mu, prepared_.d, prepared_.areas, r.num_modes, r.direction,
                           nullptr, r.krylov_dim, r.neff_guess, r.tolerance};
  return formulation_ == Formulation::Diagonal ? diagonal_modes_from_pairs(in, op_, std::move(eigen))
                                               : tensorial_modes_from_pairs(in, op_, std::move(eigen));
}

Result<ModeProblemSolution> ModeProblem::solve(const ModeRequest& r, Interruption* interruption) {
  if (Status s = check_request(r); !s) return s.failure();
  if (r.direction == "-" && mirror_arguments_) {
    // Backward modes of this medium are the z-mirror of the mirrored medium's
    // forward modes; its driver applies that mirror (Hx, Hy and Ez change sign).
    if (!mirror_) {
      Result<ModeProblem> mirror = build_forward(*mirror_arguments_, formulation_);
      if (!mirror) return mirror.failure();
      mirror_ = std::make_shared<ModeProblem>(std::move(mirror).value());
    }
    return mirror_->solve(r, interruption);
  }
  const Complex sigma = shift_of(r.neff_guess);
  ModeProblemSolution solution;
  const std::size_t m = krylov_dimension(r.num_modes, r.krylov_dim, op_.rows());
  Result<bool> factored =
      factor_for(sigma, r.refinement_steps, eigen_bytes(op_.rows(), prepared_.areas.size(), r.num_modes, m),
                 "the eigen solve of " + count_text(op_.rows()) + " unknowns (" + count_text(r.num_modes) +
                     " modes, Krylov dimension " + count_text(m) + ")",
                 solution.statistics);
  if (!factored) return factored.failure();
  solution.statistics.factorised = factored.value();

  const std::size_t n = op_.rows();
  const ComplexVector start = r.initial_vector ? *r.initial_vector : default_start_vector(n);
  const ShiftedSolve op(*lu_);
  const ArpackControls controls{static_cast<std::int32_t>(r.max_iterations), interruption, true};
  const Clock::time_point begin = Clock::now();
  Result<RitzPairs> ritz = arpack_shift_invert_vectors(n, r.num_modes, krylov_dimension(r.num_modes, r.krylov_dim, n),
                                                       r.tolerance, &start, op, controls);
  solution.statistics.eigen_seconds = seconds_since(begin);
  if (!ritz) return ritz.failure();
  RitzPairs& pairs = ritz.value();
  solution.interrupted = pairs.interrupted;
  solution.statistics.converged = pairs.converged;
  solution.statistics.iterations = pairs.iterations;
  solution.statistics.applications = pairs.applications;
  if (pairs.interrupted) return solution;
  sketch_eigenvalues(pairs, sigma, solution);

  EigenSolution eigen{{}, BACKEND_UMFPACK_ARPACK};
  for (std::size_t i = 0; i < pairs.values.size(); ++i) {
    if (is_negligible_ritz_value(pairs.values[i], r.tolerance)) continue;
    eigen.pairs.push_back(candidate_from_ritz(op_, sigma, pairs.values[i], std::move(pairs.vectors[i])));
  }
  sort_and_cut_candidates(eigen.pairs, sigma, r.num_modes);
  const Clock::time_point modes_start = Clock::now();
  Result<SparseModeSolution> modes = modes_from(std::move(eigen), r);
  if (!modes) return modes.failure();
  solution.statistics.modes_seconds = seconds_since(modes_start);
  solution.modes = std::move(modes).value();
  solution.modes.backend = BACKEND_UMFPACK_ARPACK;
  return solution;
}

Status ModeProblem::check_refine(const RefineRequest& r, const ModeProblem& preconditioner) const {
  const std::size_t n = op_.rows();
  if (n == 0 || r.start_vectors.empty() || r.start_vectors.size() % n != 0 ||
      r.start_vectors.size() / n > MAX_DAVIDSON_STARTS) {
    return fail("start_vectors has " + count_text(r.start_vectors.size()) + " entries; it must hold 1 to " +
                count_text(MAX_DAVIDSON_STARTS) + " vectors of the operator's " + count_text(n) + " unknowns");
  }
  if (!std::isfinite(r.neff_guess)) return fail("neff_guess must be finite");
  if (preconditioner.unknowns() != n || preconditioner.formulation_ != formulation_) {
    return fail("the preconditioner is a problem of another order or formulation");
  }
  if (!std::isfinite(r.preconditioner_neff)) return fail("preconditioner_neff must be finite");
  if (!(r.tolerance > 0.0) || !std::isfinite(r.tolerance)) return fail("tolerance must be finite and positive");
  if (r.max_applications < 1 || r.max_applications > MAX_REFINE_APPLICATIONS) {
    return fail("max_applications must be between 1 and " + count_text(MAX_REFINE_APPLICATIONS));
  }
  if (r.direction == "-" && mirror_arguments_) {
    return fail("refine does not follow backward modes of a medium that couples z to x or y; use solve");
  }
  return success();
}

Result<ModeProblemSolution> ModeProblem::refine(const RefineRequest& r, ModeProblem& preconditioner,
                                                Interruption* interruption) {
  if (Status s = check_refine(r, preconditioner); !s) return s.failure();
  const std::size_t n = op_.rows();
  const DavidsonControls controls{static_cast<std::size_t>(r.max_applications), r.tolerance, interruption};
  ModeProblemSolution solution;
  const double workspace =
      davidson_bytes(n, r.start_vectors.size() / n, controls) + eigen_bytes(0, prepared_.areas.size(), 1, 0);
  Result<bool> factored =
      preconditioner.factor_for(preconditioner.shift_of(r.preconditioner_neff), 0, workspace,
                                "following a mode of " + count_text(n) + " unknowns", solution.statistics);
  if (!factored) return factored.failure();
  solution.statistics.factorised = factored.value();

  const ShiftedSolve op(*preconditioner.lu_);
  const Clock::time_point begin = Clock::now();
  Result<DavidsonOutcome> followed = davidson_eigenpair(op_, op, r.start_vectors, shift_of(r.neff_guess), controls);
  solution.statistics.eigen_seconds = seconds_since(begin);
  if (!followed) return followed.failure();
  DavidsonOutcome& outcome = followed.value();
  solution.interrupted = outcome.interrupted;
  solution.statistics.applications = outcome.applications;
  solution.statistics.converged = outcome.converged ? 1 : 0;
  if (outcome.interrupted) return solution;
  solution.ritz_estimates = {outcome.pair.value};
  solution.ritz_bounds = {outcome.pair.residual};
  solution.modes.backend = BACKEND_UMFPACK_DAVIDSON;
  if (!outcome.converged) return solution;

  ModeRequest request;
  request.num_modes = 1;
  request.direction = r.direction;
  request.neff_guess = r.preconditioner_neff;
  request.tolerance = r.tolerance;
  const Clock::time_point modes_start = Clock::now();
  Result<SparseModeSolution> modes =
      modes_from(EigenSolution{{std::move(outcome.pair)}, BACKEND_UMFPACK_DAVIDSON}, request);
  if (!modes) return modes.failure();
  solution.statistics.modes_seconds = seconds_since(modes_start);
  solution.modes = std::move(modes).value();
  solution.modes.backend = BACKEND_UMFPACK_DAVIDSON;
  return solution;
}

void ModeProblem::release_factors() {
  if (lu_) lu_->release_factors();
  if (mirror_) mirror_->release_factors();
}

}  // namespace tessaline_core
