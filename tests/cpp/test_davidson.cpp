#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/davidson.hpp"
#include "src/shift_invert.hpp"
#include "tests/cpp/toeplitz.hpp"

using namespace tessaline_core;
using tessaline_test::Toeplitz;

namespace {

// Always asks to stop.
class StopNow final : public Interruption {
 public:
  bool requested() override { return true; }
};

ComplexVector concatenated(const std::vector<ComplexVector>& parts) {
  ComplexVector out;
  for (const ComplexVector& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// A family of operators along a sweep parameter t: the diagonal and both
// couplings move, so that eigenvalues and eigenvectors both change.
Toeplitz family(double t, Complex loss) {
  return Toeplitz{60, Complex(2.0, 0.0) + 0.03 * t + loss, 1.0 + 0.004 * t, 0.8 - 0.004 * t};
}

struct FollowCase {
  std::string name;
  Complex loss;         // on the diagonal: a non-normal, lossy operator
  std::size_t k;        // which eigenpair
  std::size_t history;  // start vectors: the mode at t = 0, then at t = -1, -2 ...
};

class DavidsonFollows : public ::testing::TestWithParam<FollowCase> {};

// From the mode and the shifted LU of the operator at t = 0, the eigenpair of
// the operator at t = 1 to its closed form.
DavidsonOutcome follow(const FollowCase& c) {
  const Toeplitz before = family(0.0, c.loss), after = family(1.0, c.loss);
  auto lu = umfpack_shift_invert(before.matrix(), before.value(c.k) + 0.01);
  EXPECT_TRUE(lu.ok()) << lu.message();
  std::vector<ComplexVector> starts;
  for (std::size_t h = 0; h < c.history; ++h) starts.push_back(family(-static_cast<double>(h), c.loss).vector(c.k));
  const DavidsonControls controls{30, 1e-12, nullptr};
  Result<DavidsonOutcome> out =
      davidson_eigenpair(after.matrix(), *lu.value(), concatenated(starts), after.value(c.k), controls);
  EXPECT_TRUE(out.ok()) << out.message();
  return out.value();
}

TEST_P(DavidsonFollows, ToTheClosedFormEigenpairOfTheNewOperator) {
  const FollowCase& c = GetParam();
  const DavidsonOutcome o = follow(c);
  const Complex exact = family(1.0, c.loss).value(c.k);
  EXPECT_TRUE(o.converged);
  EXPECT_FALSE(o.interrupted);
  EXPECT_GT(o.applications, 0u);
  EXPECT_LE(o.applications, 15u);
  EXPECT_LT(std::abs(o.pair.value - exact), 1e-10 * std::abs(exact));
  EXPECT_LT(o.pair.residual, 1e-11);
  double norm2 = 0.0;
  for (Complex z : o.pair.vector) norm2 += std::norm(z);
  EXPECT_NEAR(norm2, 1.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(Cases, DavidsonFollows,
                         ::testing::Values(FollowCase{"lowest", {0.0, 0.0}, 1, 1},
                                           FollowCase{"interior", {0.0, 0.0}, 7, 1},
                                           FollowCase{"lossy_interior", {0.0, 0.02}, 4, 1},
                                           FollowCase{"three_starts", {0.0, 0.0}, 7, 3}),
                         [](const ::testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// The span of the modes at the last points holds their extrapolation: fewer solves.
TEST(Davidson, EarlierModesSaveSolves) {
  const std::size_t one = follow(FollowCase{"one", {0.0, 0.0}, 7, 1}).applications;
  const std::size_t three = follow(FollowCase{"three", {0.0, 0.0}, 7, 3}).applications;
  EXPECT_LT(three, one);
}

TEST(Davidson, ReportsWhatItSpentWhenTheSolvesRunOut) {
  const Toeplitz before = family(0.0, 0.0), after = family(3.0, 0.0);
  auto lu = umfpack_shift_invert(before.matrix(), before.value(5) + 0.01);
  ASSERT_TRUE(lu.ok());
  const DavidsonControls controls{1, 1e-12, nullptr};
  Result<DavidsonOutcome> out = davidson_eigenpair(after.matrix(), *lu.value(), before.vector(5), after.value(5), controls);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out.value().converged);
  EXPECT_EQ(out.value().applications, 1u);
  EXPECT_GT(out.value().pair.residual, 1e-8);
}

TEST(Davidson, StopsWhenInterrupted) {
  const Toeplitz t{30, {2.0, 0.0}, 1.0, 0.8};
  auto lu = umfpack_shift_invert(t.matrix(), t.value(2) + 0.05);
  ASSERT_TRUE(lu.ok());
  StopNow stop;
  ComplexVector start = t.vector(2);
  start[3] += 0.5;  // not converged from the start
  Result<DavidsonOutcome> out =
      davidson_eigenpair(t.matrix(), *lu.value(), start, t.value(2), DavidsonControls{10, 1e-12, &stop});
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().interrupted);
  EXPECT_EQ(out.value().applications, 0u);
}

TEST(Davidson, RefusesStartsThatDoNotFit) {
  const Toeplitz t{20, {2.0, 0.0}, 1.0, 0.8};
  const SparseMatrix a = t.matrix();
  auto lu = umfpack_shift_invert(a, 1.0);
  ASSERT_TRUE(lu.ok());
  auto small = umfpack_shift_invert(Toeplitz{10, {2.0, 0.0}, 1.0, 0.8}.matrix(), 1.0);
  ASSERT_TRUE(small.ok());
  const ComplexVector good = t.vector(1);
  ComplexVector not_finite = good;
  not_finite[4] = Complex(std::numeric_limits<double>::quiet_NaN(), 0.0);
  const DavidsonControls controls{5, 1e-12, nullptr};
  struct Bad {
    const char* what;
    const ShiftInvertSolve* m;
    ComplexVector starts;
  };
  const std::vector<Bad> cases{
      {"order", small.value().get(), good},
      {"length", lu.value().get(), ComplexVector(good.begin(), good.end() - 1)},
      {"empty", lu.value().get(), {}},
      {"too many", lu.value().get(), ComplexVector(good.size() * (MAX_DAVIDSON_STARTS + 1), 1.0)},
      {"zero", lu.value().get(), ComplexVector(good.size(), 0.0)},
      {"nan", lu.value().get(), not_finite},
  };
  for (const Bad& b : cases) {
    Result<DavidsonOutcome> out = davidson_eigenpair(a, *b.m, b.starts, 1.0, controls);
    EXPECT_FALSE(out.ok()) << b.what;
  }
}
