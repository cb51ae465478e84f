// ARPACK shift-invert path: both ARPACK backends on operators whose spectra are
// known in closed form, the driver's checks and failures, and the process-wide lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/arpack_path.hpp"
#include "src/eigensolve.hpp"
#include "src/sparse_matrix.hpp"

using namespace tessaline_core;

namespace {

constexpr double TOL = 1e-10;
constexpr std::size_t TWO_POW_31 = std::size_t{1} << 31;

// A matrix with its whole spectrum known in closed form.
struct KnownSpectrum {
  std::string name;
  SparseMatrix a;
  ComplexVector eigenvalues;
};

KnownSpectrum diagonal_problem(std::size_t n, Complex offset) {
  ComplexVector lambda(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k);
    lambda[k] = offset + Complex(t + 1.0, 0.3 * std::cos(1.7 * t));
  }
  return {"diagonal n=" + std::to_string(n), SparseMatrix::diagonal(lambda), lambda};
}

// tridiag(sub, diag, super) of order n has the eigenvalues
// diag + 2 sqrt(sub super) cos(k pi / (n + 1)), k = 1 ... n. With |sub| = |super|
// it is unitarily similar to diag I + sqrt(sub super) S, S real symmetric, hence normal.
KnownSpectrum toeplitz_problem(std::size_t n, Complex diag, Complex sub, Complex super) {
  std::vector<Triplet> t;
  for (std::size_t i = 0; i < n; ++i) {
    t.push_back({i, i, diag});
    if (i + 1 < n) {
      t.push_back({i + 1, i, sub});
      t.push_back({i, i + 1, super});
    }
  }
  const Complex root = std::sqrt(sub * super);
  ComplexVector lambda(n);
  for (std::size_t k = 1; k <= n; ++k) {
    lambda[k - 1] = diag + 2.0 * root * std::cos(static_cast<double>(k) * std::numbers::pi / static_cast<double>(n + 1));
  }
  return {"tridiagonal Toeplitz n=" + std::to_string(n), SparseMatrix::from_triplets(n, n, std::move(t)), lambda};
}

// The count eigenvalues nearest sigma, nearest first.
ComplexVector nearest(ComplexVector lambda, Complex sigma, std::size_t count) {
  std::stable_sort(lambda.begin(), lambda.end(),
                   [&](Complex x, Complex y) { return std::abs(x - sigma) < std::abs(y - sigma); });
  lambda.resize(count);
  return lambda;
}

double norm2(const ComplexVector& v) {
  double s = 0.0;
  for (Complex z : v) s += std::norm(z);
  return std::sqrt(s);
}

// ||A x - lambda x|| computed here from the stored entries, not by the code under test.
double residual(const SparseMatrix& a, const ComplexVector& x, Complex lambda) {
  ComplexVector r(a.rows(), Complex(0.0, 0.0));
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const ColumnView column = a.column_entries(j);
    for (std::size_t k = 0; k < column.size(); ++k) r[column.rows[k]] += column.values[k] * x[j];
  }
  for (std::size_t i = 0; i < r.size(); ++i) r[i] -= lambda * x[i];
  return norm2(r);
}

void expect_nearest_eigenpairs(const KnownSpectrum& p, const std::vector<Eigenpair>& found, Complex sigma,
                               std::size_t nev) {
  const ComplexVector expected = nearest(p.eigenvalues, sigma, nev);
  ASSERT_EQ(found.size(), nev);
  for (std::size_t i = 0; i < nev; ++i) {
    EXPECT_LT(std::abs(found[i].value - expected[i]), 1e-9 * std::max(1.0, std::abs(expected[i])))
        << "eigenvalue " << i << ": " << found[i].value << " vs " << expected[i];
    EXPECT_NEAR(norm2(found[i].vector), 1.0, 1e-12);
    EXPECT_LT(residual(p.a, found[i].vector, found[i].value), 1e-8);
    EXPECT_LT(found[i].residual, 1e-8);
  }
}

using Backend = Result<std::vector<Eigenpair>> (*)(const SparseMatrix&, std::size_t, const ComplexVector*,
                                                   std::size_t, Complex, double);
struct BackendCase {
  const char* label;
  Backend run;
  const char* count_prefix;
};
const BackendCase BACKENDS[] = {
    {"umfpack_arpack", umfpack_arpack_candidates, "UMFPACK/ARPACK"},
    {"arpack", native_arpack_candidates, "ARPACK"},
};

// (D - sigma I)^-1 for a diagonal D, applied exactly, or failing in the ways a
// factorisation backend could; it remembers the first vector ARPACK hands it.
class DiagonalShiftInvert final : public ShiftInvertSolve {
 public:
  enum class Behaviour { Exact, Fails, WrongLength, Throws };

  DiagonalShiftInvert(ComplexVector diagonal, Complex sigma, Behaviour behaviour = Behaviour::Exact)
      : diagonal_(std::move(diagonal)), sigma_(sigma), behaviour_(behaviour) {}

  std::size_t size() const override { return diagonal_.size(); }
  Result<ComplexVector> solve(std::span<const Complex> rhs) const override {
    if (!first_rhs) first_rhs = ComplexVector(rhs.begin(), rhs.end());
    switch (behaviour_) {
      case Behaviour::Fails: return fail("the factorisation refused the right-hand side");
      case Behaviour::Throws: throw InternalError("assertion failed inside the operator");
      case Behaviour::WrongLength: return ComplexVector(rhs.size() + 1, Complex(1.0, 0.0));
      case Behaviour::Exact: break;
    }
    ComplexVector y(rhs.size());
    for (std::size_t i = 0; i < rhs.size(); ++i) y[i] = rhs[i] / (diagonal_[i] - sigma_);
    return y;
  }

  mutable std::optional<ComplexVector> first_rhs;

 private:
  ComplexVector diagonal_;
  Complex sigma_;
  Behaviour behaviour_;
};

ComplexVector ramp(std::size_t n) {
  ComplexVector d(n);
  for (std::size_t k = 0; k < n; ++k) d[k] = Complex(static_cast<double>(k + 1), 0.0);
  return d;
}

}  // namespace

// ---------------------------------------------------------------- sizes and start

TEST(ArpackSizes, IterationLimitGrowsWithTheOrderAndSaturates) {
  const std::pair<std::size_t, std::int32_t> table[] = {
      {0, 300},          {1, 300},          {20, 300},         {30, 300},         {31, 310},
      {1000, 10000},     {214748364, 2147483640}, {214748365, 2147483647}, {TWO_POW_31, 2147483647},
      {static_cast<std::size_t>(-1), 2147483647},
  };
  for (const auto& [n, maxiter] : table) EXPECT_EQ(arpack_max_iterations(n), maxiter) << n;
}

TEST(ArpackSizes, WorkLengthIsThreeMSquaredPlusSixM) {
  const std::pair<std::size_t, std::size_t> table[] = {
      {1, 9}, {2, 24}, {32, 3264}, {26753, 2147329545}, {26754, 2147490072}, {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)},
  };
  for (const auto& [m, lworkl] : table) EXPECT_EQ(arpack_workl_length(m), lworkl) << m;
}

TEST(ArpackStartVector, SuppliedVectorIsCopiedUnscaledWithInfoOne) {
  const ComplexVector init = {Complex(3.0, 4.0), Complex(0.0, -12.0), Complex(0.5, 0.0)};
  const ArpackStart given = arpack_start_vector(3, &init).value();
  EXPECT_EQ(given.resid, init);
  EXPECT_EQ(given.info, 1);
  const ArpackStart own = arpack_start_vector(3, nullptr).value();
  EXPECT_EQ(own.resid, ComplexVector(3, Complex(0.0, 0.0)));
  EXPECT_EQ(own.info, 0);
  EXPECT_EQ(arpack_start_vector(4, &init).message(), "initial vector length does not match matrix size");
}

TEST(ArpackShiftInvertVectors, StartsTheArnoldiBasisFromTheSuppliedVector) {
  const std::size_t n = 30;
  ComplexVector init(n);
  for (std::size_t k = 0; k < n; ++k) init[k] = Complex(5.0 + static_cast<double>(k % 4), -2.0);
  const DiagonalShiftInvert op(ramp(n), Complex(4.2, 0.0));
  const RitzPairs ritz = arpack_shift_invert_vectors(n, 3, 12, TOL, &init, op).value();
  ASSERT_TRUE(op.first_rhs.has_value());
  // ARPACK's first request applies OP to the start vector exactly as it was
  // handed over (to force it into the range of OP): unscaled, bit for bit.
  EXPECT_EQ(*op.first_rhs, init);
  // mu = 1/(d - sigma): the three largest are those of d = 4, 5, 3.
  ASSERT_EQ(ritz.values.size(), 3u);
  ASSERT_EQ(ritz.vectors.size(), 3u);
  ComplexVector mu = ritz.values;
  std::sort(mu.begin(), mu.end(), [](Complex x, Complex y) { return std::abs(x) > std::abs(y); });
  const double expected[] = {1.0 / -0.2, 1.0 / 0.8, 1.0 / -1.2};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(std::abs(mu[i] - expected[i]), 0.0, 1e-9);
  for (const ComplexVector& z : ritz.vectors) EXPECT_EQ(z.size(), n);
}

// ---------------------------------------------------------------- failures of one attempt

TEST(ArpackShiftInvertVectors, RangeAndArgumentChecks) {
  const DiagonalShiftInvert op(ramp(6), Complex(0.5, 0.0));
  const ComplexVector short_init(5, Complex(1.0, 0.0));
  struct Case {
    std::size_t n, nev, m;
    const ComplexVector* init;
    const char* message;
  };
  const Case cases[] = {
      {TWO_POW_31, 1, 3, nullptr, "matrix size exceeds ARPACK c_int"},
      {6, TWO_POW_31, 3, nullptr, "num_modes exceeds ARPACK c_int"},
      {6, 1, TWO_POW_31, nullptr, "krylov_dim exceeds ARPACK c_int"},
      {6, 1, 26754, nullptr, "ARPACK workl exceeds c_int"},
      {6, 1, 4, &short_init, "initial vector length does not match matrix size"},
      // ARPACK's own argument checks: ncv must exceed nev and not exceed n.
      {6, 3, 3, nullptr, "ARPACK znaupd failed with info=-3"},
      {6, 1, 7, nullptr, "ARPACK znaupd failed with info=-3"},
  };
  for (const Case& c : cases) {
    const auto ritz = arpack_shift_invert_vectors(c.n, c.nev, c.m, TOL, c.init, op);
    ASSERT_FALSE(ritz.ok()) << c.message;
    EXPECT_EQ(ritz.message(), c.message);
  }
}

// A million unknowns with a Krylov dimension of 20 000 are valid sizes for ARPACK,
// but its basis alone would need 320 GB: refused before anything is allocated.
TEST(ArpackShiftInvertVectors, WorkspaceBeyondTheMachineIsRefused) {
  const std::size_t n = 1000000;
  const DiagonalShiftInvert op(ramp(n), Complex(2.5, 0.0));
  EXPECT_THROW((void)arpack_shift_invert_vectors(n, 2, 20000, TOL, nullptr, op), std::bad_alloc);
}

TEST(ArpackShiftInvertVectors, OperatorFailureEndsTheAttemptAndReleasesTheLock) {
  using B = DiagonalShiftInvert::Behaviour;
  const std::pair<B, const char*> cases[] = {
      {B::Fails, "the factorisation refused the right-hand side"},
      {B::WrongLength, "ARPACK operator returned vector with wrong length"},
  };
  for (const auto& [behaviour, message] : cases) {
    const DiagonalShiftInvert broken(ramp(20), Complex(2.5, 0.0), behaviour);
    EXPECT_EQ(arpack_shift_invert_vectors(20, 2, 8, TOL, nullptr, broken).message(), message);
    // A failure is an ordinary return: the next attempt gets the lock.
    const DiagonalShiftInvert good(ramp(20), Complex(2.5, 0.0));
    EXPECT_TRUE(arpack_shift_invert_vectors(20, 2, 8, TOL, nullptr, good).ok());
  }
}

// ---------------------------------------------------------------- both backends

TEST(ArpackBackends, PreconditionsAndFactorisationFailures) {
  const SparseMatrix diag5 = SparseMatrix::diagonal(ramp(5));
  const ComplexVector wrong_init(4, Complex(1.0, 0.0));
  const ComplexVector nan_init{1.0, 1.0, Complex(std::nan(""), 0.0), 1.0, 1.0};
  struct Case {
    SparseMatrix a;
    std::size_t nev;
    Complex shift;
    const ComplexVector* init;
    const char* message;
  };
  const Case cases[] = {
      {SparseMatrix::zeros(3, 4), 1, 0.0, nullptr, "eigenvalue matrix must be square"},
      {diag5, 0, 0.0, nullptr, "num_modes must be positive"},
      {diag5, 4, 0.0, nullptr, "krylov_dim must satisfy num_modes + 2 <= krylov_dim <= matrix size"},
      {diag5, static_cast<std::size_t>(-1), 0.0, nullptr,
       "krylov_dim must satisfy num_modes + 2 <= krylov_dim <= matrix size"},
      {SparseMatrix::diagonal(ramp(1)), 1, 0.0, nullptr,
       "krylov_dim must satisfy num_modes + 2 <= krylov_dim <= matrix size"},
      {diag5, 2, 0.5, &wrong_init, "initial vector length does not match matrix size"},
      {diag5, 2, 0.5, &nan_init, "initial vector must be finite"},
  };
  for (const BackendCase& backend : BACKENDS) {
    for (const Case& c : cases) {
      const auto found = backend.run(c.a, c.nev, c.init, 32, c.shift, TOL);
      ASSERT_FALSE(found.ok()) << backend.label << ": " << c.message;
      EXPECT_EQ(found.message(), c.message) << backend.label;
    }
  }
  // A shift on an eigenvalue makes A - sigma I singular for UMFPACK.
  EXPECT_EQ(umfpack_arpack_candidates(diag5, 2, nullptr, 32, 3.0, TOL).message(), "Error(1): Matrix is singular");
  // With sigma = 1 the leading block becomes [[1, 1], [1, 1]]: the native LU
  // accepts its zero pivot, and the infinite solutions never reach ARPACK.
  const SparseMatrix coupled = SparseMatrix::from_triplets(
      5, 5, {{0, 0, 2.0}, {1, 0, 1.0}, {0, 1, 1.0}, {1, 1, 2.0}, {2, 2, 5.0}, {3, 3, 6.0}, {4, 4, 7.0}});
  EXPECT_EQ(native_arpack_candidates(coupled, 2, nullptr, 32, 1.0, TOL).message(),
            "shift-invert solve returned non-finite values");
}

TEST(ArpackBackends, FindTheEigenvaluesNearestTheShiftOfKnownSpectra) {
  const KnownSpectrum diagonal = diagonal_problem(50, Complex(0.0, 0.0));
  const KnownSpectrum toeplitz = toeplitz_problem(120, Complex(2.0, 0.5), Complex(1.0, 0.0), Complex(0.0, 1.0));
  const Complex root = std::sqrt(Complex(0.0, 1.0));
  ComplexVector start(120);
  for (std::size_t k = 0; k < start.size(); ++k) start[k] = Complex(7.0, 0.1 * static_cast<double>(k));
  struct Case {
    const KnownSpectrum* problem;
    Complex shift;
    std::size_t nev, krylov_dim;
    const ComplexVector* init;
  };
  const Case cases[] = {
      {&diagonal, Complex(17.4, 0.1), 1, 32, nullptr},
      {&diagonal, Complex(17.4, 0.1), 6, 20, nullptr},
      {&diagonal, Complex(-3.0, 0.0), 8, 1000, nullptr},  // krylov_dim clamped to n
      {&toeplitz, Complex(2.0, 0.5) + root * 0.62 + Complex(0.0, 0.013) * root, 4, 32, nullptr},
      {&toeplitz, Complex(2.0, 0.5) - root * 1.9, 10, 40, nullptr},
      {&toeplitz, Complex(2.0, 0.5) + root * 0.62 + Complex(0.0, 0.013) * root, 4, 1, &start},  // m = nev + 2
  };
  for (const BackendCase& backend : BACKENDS) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(backend.label) + ", " + c.problem->name + ", nev=" + std::to_string(c.nev));
      const auto found = backend.run(c.problem->a, c.nev, c.init, c.krylov_dim, c.shift, TOL);
      ASSERT_TRUE(found.ok()) << found.message();
      expect_nearest_eigenpairs(*c.problem, found.value(), c.shift, c.nev);
    }
  }
}

TEST(ArpackBackends, RitzValuesBelowTheToleranceAreDroppedAndFailTheCount) {
  // Shift 0: mu = 1/lambda, and every eigenvalue beyond 1e10 = 1/TOL gives |mu| <= TOL.
  ComplexVector lambda = {1.0, 2.0};
  for (int k = 3; k <= 10; ++k) lambda.push_back(Complex(1e11 * k, 0.0));
  const SparseMatrix a = SparseMatrix::diagonal(lambda);
  for (const BackendCase& backend : BACKENDS) {
    // m = n: the Krylov space is the whole space and ARPACK converges exactly.
    const auto found = backend.run(a, 3, nullptr, 10, 0.0, TOL);
    ASSERT_FALSE(found.ok()) << backend.label;
    EXPECT_EQ(found.message(), std::string(backend.count_prefix) + " returned 2 usable eigenpairs, expected 3");
    const auto enough = backend.run(a, 2, nullptr, 10, 0.0, TOL);
    ASSERT_TRUE(enough.ok()) << enough.message();
    EXPECT_NEAR(std::abs(enough.value()[0].value - 1.0), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(enough.value()[1].value - 2.0), 0.0, 1e-12);
  }
  // Both ARPACK backends decline, so the native backend answers.
  const auto pairs = selected_sparse_shift_invert_eigenpairs(a, 3, nullptr, 10, 0.0, TOL);
  ASSERT_TRUE(pairs.ok()) << pairs.message();
  EXPECT_STREQ(pairs.value().backend, BACKEND_NATIVE);
}

TEST(ArpackBackends, CascadePrefersUmfpackWithArpack) {
  const KnownSpectrum toeplitz = toeplitz_problem(80, Complex(1.0, 0.0), Complex(0.5, 0.0), Complex(0.5, 0.0));
  const auto pairs = selected_sparse_shift_invert_eigenpairs(toeplitz.a, 5, nullptr, 32, 1.3, TOL);
  ASSERT_TRUE(pairs.ok()) << pairs.message();
  const ComplexVector expected = nearest(toeplitz.eigenvalues, 1.3, 5);
  ASSERT_EQ(pairs.value().pairs.size(), 5u);
  EXPECT_STREQ(pairs.value().backend, BACKEND_UMFPACK_ARPACK);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(std::abs(pairs.value().pairs[i].value - expected[i]), 0.0, 1e-10);
  }
}

TEST(ArpackBackends, ConcurrentSolvesAllGetTheirOwnEigenvalues) {
  constexpr std::size_t THREADS = 6;
  std::vector<KnownSpectrum> problems;
  for (std::size_t t = 0; t < THREADS; ++t) {
    problems.push_back(t % 2 == 0 ? diagonal_problem(60 + 10 * t, Complex(0.0, static_cast<double>(t)))
                                  : toeplitz_problem(60 + 10 * t, Complex(static_cast<double>(t), 0.0),
                                                     Complex(1.0, 0.0), Complex(0.0, -1.0)));
  }
  const auto shift_of = [&](std::size_t t) { return problems[t].eigenvalues[7] + Complex(0.01, 0.003); };
  std::vector<std::vector<std::optional<Result<std::vector<Eigenpair>>>>> results(THREADS);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const BackendCase& backend = BACKENDS[(t + static_cast<std::size_t>(round)) % 2];
        results[t].emplace_back(backend.run(problems[t].a, 4, nullptr, 20, shift_of(t), TOL));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < THREADS; ++t) {
    SCOPED_TRACE(problems[t].name);
    for (const auto& result : results[t]) {
      ASSERT_TRUE(result->ok()) << result->message();
      expect_nearest_eigenpairs(problems[t], result->value(), shift_of(t), 4);
    }
  }
}

// ---------------------------------------------------------------- the lock

namespace {

bool check(bool condition, const char* what) {
  if (!condition) std::fprintf(stderr, "check failed: %s\n", what);
  return condition;
}

// Runs in a child process, because a poisoned lock stays poisoned for the process.
[[noreturn]] void poison_lock_and_check_fallback() {
  const std::size_t n = 20;
  bool ok = true;
  const DiagonalShiftInvert throwing(ramp(n), Complex(3.5, 0.0), DiagonalShiftInvert::Behaviour::Throws);
  try {
    (void)arpack_shift_invert_vectors(n, 2, 8, TOL, nullptr, throwing);
    ok = check(false, "the operator's InternalError propagates");
  } catch (const InternalError&) {
  }
  const DiagonalShiftInvert good(ramp(n), Complex(3.5, 0.0));
  const auto direct = arpack_shift_invert_vectors(n, 2, 8, TOL, nullptr, good);
  ok &= check(!direct.ok() && direct.message() == "failed to lock ARPACK mutex", "direct attempt refused");
  ok &= check(good.first_rhs == std::nullopt, "ARPACK never asked the operator");

  const SparseMatrix a = SparseMatrix::diagonal(ramp(n));
  for (const BackendCase& backend : BACKENDS) {
    const auto found = backend.run(a, 2, nullptr, 8, 3.5, TOL);
    ok &= check(!found.ok() && found.message() == "failed to lock ARPACK mutex", backend.label);
  }
  // The cascade falls through to the native backend and still finds 3 and 4.
  const auto pairs = selected_sparse_shift_invert_eigenpairs(a, 2, nullptr, 8, 3.5, TOL);
  ok &= check(pairs.ok() && pairs.value().pairs.size() == 2, "cascade succeeds");
  if (pairs.ok()) {
    ok &= check(std::string(pairs.value().backend) == BACKEND_NATIVE, "native label");
    for (const Eigenpair& p : pairs.value().pairs) {
      ok &= check(std::abs(p.value - 3.0) < 1e-9 || std::abs(p.value - 4.0) < 1e-9, "eigenvalue 3 or 4");
    }
  }
  std::exit(ok ? 0 : 1);
}

}  // namespace

TEST(ArpackLockDeathTest, AnExceptionWhileHoldingTheLockDisablesArpackForTheProcess) {
  // A fresh process for the child: the parent may already run OpenBLAS threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(poison_lock_and_check_fallback(), ::testing::ExitedWithCode(0), "");
  // The parent's lock is untouched.
  const DiagonalShiftInvert good(ramp(20), Complex(3.5, 0.0));
  EXPECT_TRUE(arpack_shift_invert_vectors(20, 2, 8, TOL, nullptr, good).ok());
}
