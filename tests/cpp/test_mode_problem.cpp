// The engine's problem object: the shifted UMFPACK factors it keeps, and its
// modes against the closed-form spectrum of a homogeneous metallic guide.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/mode_problem.hpp"
#include "umfpack_solver/shifted_umfpack_lu.hpp"

using namespace tessaline_core;

namespace {

// ---- the shifted LU ----

using Dense = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// [[0, 1, 0, 0], [1, 0, 2, 0], [0, 3, 4, 1i], [0, 0, 1, 0]]: three of four
// diagonal positions are not stored, so the LU must add them.
SparseMatrix sparse_test_matrix() {
  return SparseMatrix::from_triplets(4, 4, {{0, 1, 1.0}, {1, 0, 1.0}, {1, 2, 2.0}, {2, 1, 3.0}, {2, 2, 4.0},
                                             {2, 3, Complex(0.0, 1.0)}, {3, 2, 1.0}});
}

ComplexVector dense_shifted_solve(const SparseMatrix& a, Complex sigma, const ComplexVector& b) {
  const auto n = static_cast<Eigen::Index>(a.rows());
  Dense m = Dense::Zero(n, n);
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const ColumnView c = a.column_entries(j);
    for (std::size_t p = 0; p < c.size(); ++p) m(static_cast<Eigen::Index>(c.rows[p]), static_cast<Eigen::Index>(j)) = c.values[p];
  }
  m -= sigma * Dense::Identity(n, n);
  Eigen::Matrix<Complex, Eigen::Dynamic, 1> rhs(n);
  for (Eigen::Index i = 0; i < n; ++i) rhs(i) = b[static_cast<std::size_t>(i)];
  const Eigen::Matrix<Complex, Eigen::Dynamic, 1> x = m.fullPivLu().solve(rhs);
  return ComplexVector(x.data(), x.data() + n);
}

TEST(ShiftedUmfpackLu, SolvesTheShiftedSystemForEachShift) {
  const SparseMatrix a = sparse_test_matrix();
  ShiftedUmfpackLu lu = ShiftedUmfpackLu::create(a).value();
  const ComplexVector b = {1.0, Complex(0.0, 2.0), -1.0, 0.5};
  std::vector<ComplexVector> first;
  for (const Complex sigma : {Complex(0.5, 0.0), Complex(-1.0, 2.0), Complex(0.5, 0.0)}) {
    ASSERT_TRUE(lu.factor(sigma).ok());
    EXPECT_EQ(lu.shift(), sigma);
    ComplexVector x(4);
    ASSERT_TRUE(lu.solve(b, x).ok());
    const ComplexVector expected = dense_shifted_solve(a, sigma, b);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(std::abs(x[i] - expected[i]), 1e-13) << "sigma " << sigma;
    if (first.empty()) {
      first.push_back(x);
    } else if (sigma == Complex(0.5, 0.0)) {
      EXPECT_EQ(x, first.front()) << "refactorising at an earlier shift gives the same factors";
    }
  }
}

TEST(ShiftedUmfpackLu, ReleasedFactorsAreNotUsed) {
  ShiftedUmfpackLu lu = ShiftedUmfpackLu::create(sparse_test_matrix()).value();
  ASSERT_TRUE(lu.factor(0.25).ok());
  lu.release_factors();
  EXPECT_FALSE(lu.factorised());
  ComplexVector x(4);
  const Status solved = lu.solve(ComplexVector(4, 1.0), x);
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.message(), "the shifted operator has not been factorised");
}

TEST(ShiftedUmfpackLu, RefusesNonSquareAndEmptyMatrices) {
  EXPECT_EQ(ShiftedUmfpackLu::create(SparseMatrix::zeros(2, 3)).message(), "LU factorization requires a square matrix");
  EXPECT_EQ(ShiftedUmfpackLu::create(SparseMatrix::zeros(0, 0)).message(), "the operator has no unknowns");
}

// ---- the problem: a homogeneous metallic guide ----

constexpr double kEps = 4.0;     // n = 2, mu = 1
constexpr double kStep = 0.1;    // um
constexpr double kScale = 0.05;  // derivative scale: transverse wavenumbers squared scale by its square
constexpr std::size_t kNx = 8, kNy = 6;

SolveArguments homogeneous_guide() {
  SolveArguments a;
  a.nx = kNx;
  a.ny = kNy;
  a.dlf_x = a.dlb_x = RealVector(kNx, kStep);
  a.dlf_y = a.dlb_y = RealVector(kNy, kStep);
  const std::size_t n = kNx * kNy;
  a.eps_tensor.assign(9, ComplexVector(n, 0.0));
  a.mu_tensor.assign(9, ComplexVector(n, 0.0));
  for (std::size_t c : {0u, 4u, 8u}) {
    a.eps_tensor[c].assign(n, kEps);
    a.mu_tensor[c].assign(n, 1.0);
  }
  a.derivative_scale = kScale;
  return a;
}

// Eigenvalues of -Db Df along an axis of n cells with electric walls: (2/h sin(k pi/2n))^2.
std::vector<double> axis_eigenvalues(std::size_t n) {
  std::vector<double> values;
  for (std::size_t k = 0; k < n; ++k) {
    const double s = 2.0 / kStep * std::sin(static_cast<double>(k) * std::numbers::pi / (2.0 * static_cast<double>(n)));
    values.push_back(s * s);
  }
  return values;
}

// Every effective index of the guide, twice (Ex and Ey): neff^2 = eps - scale^2 (kx^2 + ky^2).
std::vector<Complex> guide_indices() {
  std::vector<Complex> neffs;
  for (int component = 0; component < 2; ++component) {
    for (double kx2 : axis_eigenvalues(kNx)) {
      for (double ky2 : axis_eigenvalues(kNy)) {
        neffs.push_back(std::sqrt(Complex(kEps - kScale * kScale * (kx2 + ky2), 0.0)));
      }
    }
  }
  return neffs;
}

// The `count` indices nearest the guess, measured on the formulation's eigenvalue.
std::vector<Complex> nearest_indices(double guess, std::size_t count, Formulation f) {
  std::vector<Complex> all = guide_indices();
  auto eigenvalue = [f](Complex n) { return f == Formulation::Diagonal ? -n * n : n; };
  const Complex target = eigenvalue(Complex(guess, 0.0));
  std::stable_sort(all.begin(), all.end(), [&](Complex a, Complex b) {
    return std::abs(eigenvalue(a) - target) < std::abs(eigenvalue(b) - target);
  });
  all.resize(count);
  std::sort(all.begin(), all.end(), [](Complex a, Complex b) { return a.real() > b.real(); });
  return all;
}

struct AlwaysInterrupt final : Interruption {
  bool requested() override { return true; }
};

class GuideProblem : public ::testing::TestWithParam<Formulation> {};

TEST_P(GuideProblem, ModesHaveTheClosedFormIndices) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  for (const double guess : {1.95, 1.7}) {
    ModeRequest request;
    request.num_modes = 4;
    request.neff_guess = guess;
    const auto solved = problem.solve(request, nullptr);
    ASSERT_TRUE(solved.ok()) << solved.message();
    const std::vector<Complex> expected = nearest_indices(guess, 4, GetParam());
    const ComplexVector& found = solved.value().modes.neffs;
    ASSERT_EQ(found.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(std::abs(found[i] - expected[i]), 0.0, 1e-9) << "guess " << guess;
    for (double r : solved.value().modes.residuals) EXPECT_LT(r, 1e-8);
  }
}

TEST_P(GuideProblem, FactorsAreReusedAtTheSameShiftOnly) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  ModeRequest request;
  request.num_modes = 3;
  request.neff_guess = 1.9;
  const ModeProblemSolution first = problem.solve(request, nullptr).value();
  const ModeProblemSolution again = problem.solve(request, nullptr).value();
  EXPECT_TRUE(first.statistics.factorised);
  EXPECT_FALSE(again.statistics.factorised);
  EXPECT_EQ(first.modes.neffs, again.modes.neffs);
  EXPECT_EQ(first.modes.fields, again.modes.fields);
  request.neff_guess = 1.8;
  EXPECT_TRUE(problem.solve(request, nullptr).value().statistics.factorised);
  problem.release_factors();
  EXPECT_FALSE(problem.has_factors());
}

TEST_P(GuideProblem, AnInterruptedSolveReturnsNoModesAndTheNextOneWorks) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  ModeRequest request;
  request.num_modes = 2;
  request.neff_guess = 1.95;
  AlwaysInterrupt stop;
  const ModeProblemSolution stopped = problem.solve(request, &stop).value();
  EXPECT_TRUE(stopped.interrupted);
  EXPECT_TRUE(stopped.modes.neffs.empty());
  const ModeProblemSolution after = problem.solve(request, nullptr).value();
  ModeProblem fresh = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  EXPECT_EQ(after.modes.neffs, fresh.solve(request, nullptr).value().modes.neffs);
}

TEST_P(GuideProblem, AnIterationLimitReturnsWhatConverged) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  ModeRequest request;
  request.num_modes = 12;
  request.neff_guess = 1.5;
  request.krylov_dim = 14;
  request.max_iterations = 1;
  const auto solved = problem.solve(request, nullptr);
  ASSERT_TRUE(solved.ok()) << solved.message();
  // One restart cannot converge twelve modes of a dense spectrum: the request
  // returns what did converge, and ARPACK's estimates of all the rest.
  const ModeProblemSolution& s = solved.value();
  EXPECT_LT(s.statistics.converged, 12u);
  EXPECT_EQ(s.modes.neffs.size(), s.statistics.converged);
  EXPECT_EQ(s.ritz_estimates.size(), 14u);
  for (double r : s.modes.residuals) EXPECT_LT(r, 1e-8);
}

// The guide's closed-form mode nearest a guess, found with the factors of a
// guide of another permittivity: the new operator is never factorised.
TEST_P(GuideProblem, RefineFindsTheClosedFormModeWithAnotherProblemsFactors) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), GetParam()).value();
  SolveArguments other = homogeneous_guide();
  for (std::size_t c : {0u, 4u, 8u}) other.eps_tensor[c].assign(kNx * kNy, kEps + 0.05);
  ModeProblem preconditioner = ModeProblem::build(other, GetParam()).value();
  RefineRequest request;
  for (std::size_t t = 0; t < problem.unknowns(); ++t) {
    request.start_vectors.push_back(Complex(std::sin(0.37 * static_cast<double>(t + 1)), std::cos(0.53 * static_cast<double>(t + 1))));
  }
  request.neff_guess = 1.93;
  request.preconditioner_neff = 1.95;
  request.max_applications = 60;
  const auto first = problem.refine(request, preconditioner, nullptr);
  ASSERT_TRUE(first.ok()) << first.message();
  const ModeProblemSolution& s = first.value();
  ASSERT_EQ(s.modes.neffs.size(), 1u) << s.statistics.applications << " " << s.ritz_bounds[0] << " " << std::sqrt(-s.ritz_estimates[0]);
  EXPECT_EQ(s.statistics.converged, 1u);
  EXPECT_TRUE(s.statistics.factorised);
  EXPECT_FALSE(problem.has_factors());
  EXPECT_EQ(s.modes.backend, BACKEND_UMFPACK_DAVIDSON);
  EXPECT_NEAR(std::abs(s.modes.neffs[0] - nearest_indices(1.93, 1, GetParam())[0]), 0.0, 1e-10);
  EXPECT_LT(s.modes.residuals[0], 1e-9);
  // The same shift again reuses the preconditioner's factors.
  const ModeProblemSolution again = problem.refine(request, preconditioner, nullptr).value();
  EXPECT_FALSE(again.statistics.factorised);
  EXPECT_EQ(again.modes.neffs, s.modes.neffs);
  // Too few solves: no mode, and what was spent.
  request.max_applications = 1;
  const ModeProblemSolution short_of = problem.refine(request, preconditioner, nullptr).value();
  EXPECT_TRUE(short_of.modes.neffs.empty());
  EXPECT_EQ(short_of.statistics.converged, 0u);
  EXPECT_EQ(short_of.statistics.applications, 1u);
}

INSTANTIATE_TEST_SUITE_P(Formulations, GuideProblem, ::testing::Values(Formulation::Diagonal, Formulation::Tensorial));

TEST(ModeProblem, RefusesRequestsTheOperatorCannotMeet) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), Formulation::Diagonal).value();
  const std::size_t n = problem.unknowns();
  ASSERT_EQ(n, 2 * kNx * kNy);
  struct Case {
    ModeRequest request;
    std::string message;
  };
  ModeRequest too_many;
  too_many.num_modes = n - 1;
  ModeRequest none;
  none.num_modes = 0;
  ModeRequest short_start;
  short_start.initial_vector = ComplexVector(n - 1, 1.0);
  ModeRequest no_guess;
  no_guess.neff_guess = std::nan("");
  const Case cases[] = {
      {too_many, "num_modes = 95 is more than this operator of 96 unknowns can return (at most 94)"},
      {none, "num_modes must be positive"},
      {short_start, "initial vector has 95 entries but the operator has 96 unknowns"},
      {no_guess, "neff_guess must be finite"},
  };
  for (const Case& c : cases) {
    const auto solved = problem.solve(c.request, nullptr);
    ASSERT_FALSE(solved.ok()) << c.message;
    EXPECT_EQ(solved.message(), c.message);
  }
}

TEST(ModeProblem, RefusesRefineRequestsThatDoNotFit) {
  ModeProblem problem = ModeProblem::build(homogeneous_guide(), Formulation::Diagonal).value();
  ModeProblem tensorial = ModeProblem::build(homogeneous_guide(), Formulation::Tensorial).value();
  const std::size_t n = problem.unknowns();
  RefineRequest good;
  good.start_vectors = ComplexVector(n, 1.0);
  good.neff_guess = good.preconditioner_neff = 1.9;
  struct Case {
    RefineRequest request;
    ModeProblem* preconditioner;
    std::string message;
  };
  RefineRequest short_start = good, many = good, no_guess = good, no_shift = good, zero_tolerance = good,
                no_solves = good, too_many_solves = good;
  short_start.start_vectors.pop_back();
  many.start_vectors.assign(9 * n, 1.0);
  no_guess.neff_guess = std::nan("");
  no_shift.preconditioner_neff = INFINITY;
  zero_tolerance.tolerance = 0.0;
  no_solves.max_applications = 0;
  too_many_solves.max_applications = MAX_REFINE_APPLICATIONS + 1;
  const std::string starts = "; it must hold 1 to 8 vectors of the operator's 96 unknowns";
  const Case cases[] = {
      {short_start, &problem, "start_vectors has 95 entries" + starts},
      {many, &problem, "start_vectors has 864 entries" + starts},
      {no_guess, &problem, "neff_guess must be finite"},
      {good, &tensorial, "the preconditioner is a problem of another order or formulation"},
      {no_shift, &problem, "preconditioner_neff must be finite"},
      {zero_tolerance, &problem, "tolerance must be finite and positive"},
      {no_solves, &problem, "max_applications must be between 1 and 200"},
      {too_many_solves, &problem, "max_applications must be between 1 and 200"},
  };
  for (const Case& c : cases) {
    const auto refined = problem.refine(c.request, *c.preconditioner, nullptr);
    ASSERT_FALSE(refined.ok()) << c.message;
    EXPECT_EQ(refined.message(), c.message);
  }
  EXPECT_FALSE(problem.has_factors());
}

TEST(ModeProblem, BuildReportsTheCoreChecks) {
  SolveArguments short_steps = homogeneous_guide();
  short_steps.dlf_x.pop_back();
  EXPECT_EQ(ModeProblem::build(short_steps, Formulation::Diagonal).message(),
            "step list dlf_x has 7 entries but nx = 8 needs at least 8");
}

}  // namespace
