// A waveguide eigenproblem held between solves: the assembled operator and the
// LU factors of its shifted form, so that more modes, another start vector or
// another shift reuse what is already built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/interruption.hpp"
#include "src/mode_solver.hpp"
#include "src/solve_entry.hpp"
#include "umfpack_solver/shifted_umfpack_lu.hpp"

namespace tessaline_core {

enum class Formulation { Diagonal, Tensorial };

// One eigen request on a built problem.
struct ModeRequest {
  std::uint64_t num_modes = 1;
  double neff_guess = 0.0;
  std::string direction = "+";                // exactly "-" is backward propagation
  std::optional<ComplexVector> initial_vector;  // default: a fixed deterministic vector
  std::uint64_t krylov_dim = 32;
  double tolerance = SOLVE_TOLERANCE;
  std::int64_t max_iterations = 0;  // 0: ARPACK's usual limit for the operator's size
  std::int64_t refinement_steps = 0;  // UMFPACK iterative refinement per solve
};

// One mode followed from a start vector (a nearby mode: the previous point of a
// sweep) with the LU factors of another problem of the same order as the
// preconditioner, so that the new operator need not be factorised.
struct RefineRequest {
  // One or more start vectors, concatenated: the mode at the previous point
  // first, then at the points before it (their span holds its extrapolation).
  ComplexVector start_vectors;
  double neff_guess = 0.0;           // the index expected: which Ritz value of the starts' span to follow
  double preconditioner_neff = 0.0;  // the shift of the preconditioner's factors, as an effective index
  std::string direction = "+";
  double tolerance = 1e-11;          // relative eigen residual ||A x - lambda x|| / |lambda|
  std::uint64_t max_applications = 20;
};

// Preconditioner solves a refine may ask for; its search space grows by one
// vector of the operator's order with each.
inline constexpr std::uint64_t MAX_REFINE_APPLICATIONS = 200;

// What a request cost.
struct SolveStatistics {
  std::size_t converged = 0;     // Ritz values that met the tolerance
  std::size_t iterations = 0;    // Arnoldi restarts
  std::size_t applications = 0;  // shift-invert solves
  bool factorised = false;       // false when the factors of an earlier request were reused
  double analysis_seconds = 0.0;  // copying the pattern and UMFPACK's symbolic analysis (first request only)
  double factor_seconds = 0.0;
  double eigen_seconds = 0.0;
  double modes_seconds = 0.0;     // fields, normalisation and orthogonalisation
  double estimated_peak_bytes = 0.0;  // the estimate the memory check used
  FactorEstimate factor_estimate;     // UMFPACK's symbolic estimates
  FactorUsage factor_usage;           // and what its factorisation took
};

struct ModeProblemSolution {
  SparseModeSolution modes;  // the converged modes, highest real effective index first
  SolveStatistics statistics;
  // Eigenvalue estimates of the operator (not of its inverse) from ARPACK's last
  // Krylov space, converged or not, with error bounds on the same scale.
  ComplexVector ritz_estimates;
  RealVector ritz_bounds;
  bool interrupted = false;  // the Interruption stopped the eigen iteration; no modes
};

class ModeProblem {
 public:
  // Checks and assembles the problem of `args` (whose request fields are ignored).
  // Refuses with MemoryShortage when the assembly cannot fit in the available memory.
  static Result<ModeProblem> build(SolveArguments args, Formulation formulation);

  // The modes nearest the request's guess. Fails on an impossible request (more
  // modes than the operator can give, a bad start vector) before any work.
  Result<ModeProblemSolution> solve(const ModeRequest& request, Interruption* interruption);

  // The mode of this problem that `preconditioner`'s factors (at the request's
  // shift, factorised there if they are not) lead the start vector to. Returns
  // no mode, with the statistics, when the residual has not met the tolerance
  // within the allowed solves; the preconditioner may be this problem itself.
  // Backward modes of a medium coupling z to x or y are refused (solve them).
  Result<ModeProblemSolution> refine(const RefineRequest& request, ModeProblem& preconditioner,
                                     Interruption* interruption);

  // Frees the LU factors; the next solve refactorises.
  void release_factors();

  std::size_t unknowns() const { return op_.rows(); }
  // The assembled eigen operator (before any shift).
  const SparseMatrix& eigen_operator() const { return op_; }
  std::size_t operator_nnz() const { return op_.nnz(); }
  bool has_factors() const { return (lu_ && lu_->factorised()) || (mirror_ && mirror_->has_factors()); }
  Formulation formulation() const { return formulation_; }

 private:
  ModeProblem(Formulation formulation, PreparedProblem prepared, SparseMatrix op)
      : formulation_(formulation), prepared_(std::move(prepared)), op_(std::move(op)) {}

  static Result<ModeProblem> build_forward(SolveArguments args, Formulation formulation);
  Status check_request(const ModeRequest& request) const;
  Status check_refine(const RefineRequest& request, const ModeProblem& preconditioner) const;
  Result<bool> factor_for(Complex sigma, std::int64_t refinement_steps, double workspace_bytes,
                          const std::string& what, SolveStatistics& statistics);
  Complex shift_of(double neff) const;
  Result<SparseModeSolution> modes_from(EigenSolution eigen, const ModeRequest& request) const;

  Formulation formulation_;
  PreparedProblem prepared_;
  SparseMatrix op_;
  std::optional<ShiftedUmfpackLu> lu_;
  // Backward propagation in a medium whose tensors couple z to x or y: the
  // arguments of the z-mirrored medium (xz, yz, zx, zy negated), whose forward
  // modes mirrored in z are this medium's backward modes, and its problem once
  // a backward request needs it.
  std::shared_ptr<const SolveArguments> mirror_arguments_;
  std::shared_ptr<ModeProblem> mirror_;
};

// Bytes that building a problem of this many cells takes at its peak: the
// operator, its assembly temporaries and the derivative matrices.
double assembly_bytes_estimate(std::uint64_t cells, Formulation formulation);

}  // namespace tessaline_core
