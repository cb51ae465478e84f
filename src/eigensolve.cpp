#include "src/eigensolve.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>

#include "src/arpack_path.hpp"
#include "src/native_krylov.hpp"
#include "src/shift_invert.hpp"

namespace tessaline_core {

// Unsigned arithmetic wraps: a num_modes within 2 of the largest size makes
// num_modes + 2 small, so m < num_modes and the native backend reports it
// instead of sizing a basis for an impossible number of vectors.
std::size_t krylov_dimension(std::size_t num_modes, std::size_t krylov_dim, std::size_t n) {
  return std::max(num_modes + 2, std::min(krylov_dim, n));
}

namespace {

// sum |v_t|^2 from -0.0, so that an empty or all-zero vector stays unscaled.
double squared_norm(std::span<const Complex> v) {
  double s = -0.0;
  for (const Complex z : v) s += z.real() * z.real() + z.imag() * z.imag();
  return s;
}

}  // namespace

double sparse_residual_norm(const SparseMatrix& a, std::span<const Complex> x, Complex lambda) {
  const ComplexVector y = matvec(a, x);
  require_equal(y.size(), x.size());
  double r2 = -0.0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const Complex r = y[t] - lambda * x[t];
    r2 += r.real() * r.real() + r.imag() * r.imag();
  }
  return std::sqrt(r2) / std::max(std::sqrt(squared_norm(x)), EPS);
}

// mu is an eigenvalue of (A - sigma I)^-1, so A x = (sigma + 1/mu) x.
Eigenpair candidate_from_ritz(const SparseMatrix& a, Complex sigma, Complex mu, ComplexVector x) {
  const double mu2 = mu.real() * mu.real() + mu.imag() * mu.imag();
  const Complex lambda = sigma + Complex(mu.real() / mu2, -mu.imag() / mu2);
  const double s = squared_norm(x);
  if (s > 0.0) {
    const double inv = 1.0 / std::sqrt(s);
    for (Complex& z : x) z *= inv;
  }
  const double residual = sparse_residual_norm(a, x, lambda);
  return Eigenpair{lambda, std::move(x), residual};
}

namespace {

struct SortKey {
  double distance;
  double residual;
};

// a goes before b: nearer to the shift, or, when the distances are equal or
// not comparable (NaN), the smaller residual. Otherwise neither goes first.
bool goes_before(const SortKey& a, const SortKey& b) {
  if (a.distance < b.distance) return true;
  if (b.distance < a.distance) return false;
  return a.residual < b.residual;
}

}  // namespace

// With NaN distances or residuals goes_before is not a strict weak ordering
// (a NaN distance ties with everything, so the residual may order a before b
// before c before a), and std::stable_sort would be undefined. Instead a
// stable insertion sort applies the pairwise rule directly: each candidate, in
// the backend's order, moves left past the sorted ones it goes before and
// stops at the first it does not. That is well defined for any inputs, gives
// the unique stable order when the keys are totally ordered, and costs
// O(count^2) comparisons on at most m candidates.
void sort_and_cut_candidates(std::vector<Eigenpair>& candidates, Complex sigma, std::size_t num_modes) {
  const std::size_t count = candidates.size();
  std::vector<SortKey> keys(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Complex d = candidates[i].value - sigma;
    keys[i] = {std::hypot(d.real(), d.imag()), candidates[i].residual};
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  for (std::size_t i = 1; i < count; ++i) {
    const std::size_t moving = order[i];
    std::size_t j = i;
    while (j > 0 && goes_before(keys[moving], keys[order[j - 1]])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = moving;
  }
  std::vector<Eigenpair> sorted;
  sorted.reserve(std::min(count, num_modes));
  for (std::size_t i = 0; i < count && i < num_modes; ++i) sorted.push_back(std::move(candidates[order[i]]));
  candidates = std::move(sorted);
}

namespace {

// One factorisation of A - sigma I, used by every driver of its stage.
using Factorise = Result<std::unique_ptr<ShiftInvertSolve>> (*)(const SparseMatrix&, Complex);
using Drive = Result<std::vector<Eigenpair>> (*)(const EigenRequest&, const ShiftInvertSolve&);

struct DriverStep {
  const char* backend;
  Status (*posed)(const EigenRequest&);  // checked before the stage factorises for it
  Drive run;
  bool final;  // its outcome ends the cascade; otherwise it declines unless it found every pair
};

struct LuStage {
  Status (*checks)(const EigenRequest&);  // null, or checks whose failure ends the cascade
  Factorise factorise;
  std::vector<DriverStep> drivers;
};

Status square_and_positive(const EigenRequest& r) {
  if (r.a.rows() != r.a.cols()) return fail("eigenvalue matrix must be square");
  if (r.num_modes == 0) return fail("num_modes must be positive");
  return success();
}

Status krylov_holds_the_modes(const EigenRequest& r) {
  if (krylov_dimension(r.num_modes, r.krylov_dim, r.a.rows()) < r.num_modes) {
    return fail("krylov_dim must be at least num_modes");
  }
  return success();
}

Result<std::vector<Eigenpair>> arnoldi_driver(const EigenRequest& r, const ShiftInvertSolve& op) {
  return arnoldi_eigenpairs(r, krylov_dimension(r.num_modes, r.krylov_dim, r.a.rows()), op);
}

const std::vector<LuStage>& cascade() {
  static const std::vector<LuStage> stages = {
      {nullptr, &umfpack_shift_invert, {{BACKEND_UMFPACK_ARPACK, &arpack_problem_posed, &arpack_eigenpairs, false}}},
      {&square_and_positive,
       &native_shift_invert,
       {{BACKEND_ARPACK, &arpack_problem_posed, &arpack_eigenpairs, false},
        {BACKEND_NATIVE, &krylov_holds_the_modes, &arnoldi_driver, true}}},
  };
  return stages;
}

// Runs one stage; no value means every driver declined.
std::optional<Result<EigenSolution>> run_stage(const LuStage& stage, const EigenRequest& r) {
  if (stage.checks != nullptr) {
    if (Status s = stage.checks(r); !s) return Result<EigenSolution>(s.failure());
  }
  std::optional<Result<std::unique_ptr<ShiftInvertSolve>>> lu;
  for (const DriverStep& driver : stage.drivers) {
    if (Status posed = driver.posed(r); !posed) {
      if (driver.final) return Result<EigenSolution>(posed.failure());
      continue;
    }
    if (!lu) lu.emplace(stage.factorise(r.a, r.shift));
    if (!lu->ok()) {
      if (driver.final) return Result<EigenSolution>(lu->failure());
      continue;
    }
    Result<std::vector<Eigenpair>> found = driver.run(r, *lu->value());
    if (driver.final) {
      if (!found) return Result<EigenSolution>(found.failure());
      return Result<EigenSolution>(EigenSolution{std::move(found).value(), driver.backend});
    }
    if (found && found.value().size() == r.num_modes) {
      return Result<EigenSolution>(EigenSolution{std::move(found).value(), driver.backend});
    }
  }
  return std::nullopt;
}

}  // namespace

Result<EigenSolution> selected_sparse_shift_invert_eigenpairs(const SparseMatrix& op, std::size_t num_modes,
                                                              const ComplexVector* initial_vector,
                                                              std::size_t krylov_dim, Complex shift,
                                                              double tolerance) {
  const EigenRequest request{op, num_modes, initial_vector, krylov_dim, shift, tolerance};
  for (const LuStage& stage : cascade()) {
    if (auto outcome = run_stage(stage, request)) return std::move(*outcome);
  }
  // The last stage's last driver is final, so a stage always decides.
  throw InternalError("eigen cascade ended without an outcome");
}

}  // namespace tessaline_core
