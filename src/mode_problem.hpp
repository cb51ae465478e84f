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
  Result<bool> factor_for(Complex sigma, const ModeRequest& request, SolveStatistics& statistics);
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
