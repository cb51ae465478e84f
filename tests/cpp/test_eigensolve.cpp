#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/eigensolve.hpp"
#include "src/native_krylov.hpp"
#include "tests/cpp/toeplitz.hpp"

using namespace tessaline_core;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

SparseMatrix tridiagonal_toeplitz(std::size_t n, Complex a, Complex b, Complex c) {
  return tessaline_test::Toeplitz{n, a, b, c}.matrix();
}

struct SpectrumCase {
  std::string name;
  SparseMatrix a;
  ComplexVector spectrum;
  Complex shift;
  std::size_t num_modes;
  std::size_t krylov_dim;
  double value_tol;
  double residual_tol;
};

SpectrumCase diagonal_case(std::string name, std::size_t n, Complex shift, std::size_t modes, std::size_t kd,
                           double value_tol, double residual_tol) {
  ComplexVector d(n);
  // Spread along a line in the complex plane, as lossy modes are.
  for (std::size_t t = 0; t < n; ++t) d[t] = Complex(1.0 + static_cast<double>(t), 0.01 * static_cast<double>(t));
  return {std::move(name), SparseMatrix::diagonal(d), d, shift, modes, kd, value_tol, residual_tol};
}

SpectrumCase toeplitz_case(std::string name, std::size_t n, Complex a, Complex b, Complex c, Complex shift,
                           std::size_t modes, std::size_t kd, double value_tol, double residual_tol) {
  return {std::move(name), tridiagonal_toeplitz(n, a, b, c), tessaline_test::Toeplitz{n, a, b, c}.spectrum(), shift, modes, kd,
          value_tol, residual_tol};
}

std::vector<SpectrumCase> spectrum_cases() {
  return {
      diagonal_case("diagonal_default_krylov", 50, Complex(10.3, 0.1), 4, 32, 1e-10, 1e-9),
      diagonal_case("diagonal_full_space", 40, Complex(25.6, 0.0), 6, 40, 1e-10, 1e-9),
      // Laplacian-like: 2 - 2 cos(k pi/(n+1)), shifted between two eigenvalues.
      toeplitz_case("symmetric_toeplitz", 60, 2.0, -1.0, -1.0, Complex(0.5, 0.0), 3, 32, 1e-8, 1e-6),
      toeplitz_case("symmetric_toeplitz_full_space", 30, 2.0, -1.0, -1.0, Complex(1.1, 0.0), 5, 30, 1e-10, 1e-9),
      // Complex symmetric (non-Hermitian), eigenvalues on a tilted line.
      toeplitz_case("complex_symmetric_toeplitz", 40, Complex(1.0, 0.5), Complex(0.8, 0.3), Complex(0.8, 0.3),
                    Complex(0.4, 0.3), 3, 32, 1e-8, 1e-6),
      // Non-normal: b != c, eigenvectors graded by (c/b)^(t/2).
      toeplitz_case("non_normal_toeplitz", 30, 0.0, 1.1, 0.9, Complex(1.2, 0.05), 4, 30, 1e-9, 1e-8),
  };
}

void PrintTo(const SpectrumCase& c, std::ostream* os) { *os << c.name; }

class KnownSpectra : public ::testing::TestWithParam<SpectrumCase> {
 protected:
  // The nearest eigenvalues of the closed form, nearest first, each with a
  // small residual, a unit vector and a residual that matches its pair.
  void expect_nearest(const std::vector<Eigenpair>& found) const {
    const SpectrumCase& c = GetParam();
    ComplexVector expected = c.spectrum;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](Complex x, Complex y) { return std::abs(x - c.shift) < std::abs(y - c.shift); });
    expected.resize(c.num_modes);
    ASSERT_EQ(found.size(), c.num_modes);
    for (std::size_t p = 0; p < c.num_modes; ++p) {
      const Eigenpair& e = found[p];
      EXPECT_LT(std::abs(e.value - expected[p]), c.value_tol) << "mode " << p << ": " << e.value << " vs " << expected[p];
      EXPECT_LT(e.residual, c.residual_tol) << "mode " << p;
      EXPECT_NEAR(sparse_residual_norm(c.a, e.vector, e.value), e.residual, 1e-15);
      double norm2 = 0.0;
      for (Complex z : e.vector) norm2 += std::norm(z);
      EXPECT_NEAR(norm2, 1.0, 1e-12);
    }
  }
};

TEST_P(KnownSpectra, CascadeReturnsTheEigenvaluesNearestTheShiftInOrder) {
  const SpectrumCase& c = GetParam();
  const auto pairs = selected_sparse_shift_invert_eigenpairs(c.a, c.num_modes, nullptr, c.krylov_dim, c.shift, 1e-10);
  ASSERT_TRUE(pairs.ok()) << pairs.message();
  std::vector<Eigenpair> found;
  for (const Eigenpair& e : pairs.value().pairs) found.push_back(e);
  expect_nearest(found);
}

// The same oracle for the library-free backend on its own, which the cascade
// only reaches when both ARPACK backends decline.
TEST_P(KnownSpectra, NativeBackendReturnsTheEigenvaluesNearestTheShiftInOrder) {
  const SpectrumCase& c = GetParam();
  const std::size_t m = krylov_dimension(c.num_modes, c.krylov_dim, c.a.rows());
  const auto found = native_shift_invert_candidates(c.a, c.num_modes, nullptr, m, c.shift, 1e-10);
  ASSERT_TRUE(found.ok()) << found.message();
  expect_nearest(found.value());
}

INSTANTIATE_TEST_SUITE_P(Operators, KnownSpectra, ::testing::ValuesIn(spectrum_cases()),
                         [](const auto& info) { return info.param.name; });

// An operator too small for ARPACK (n < num_modes + 2) still gets an answer,
// from the native backend, even though m = num_modes + 2 exceeds n.
TEST(EigenCascade, TinyOperatorIsSolvedByTheNativeBackend) {
  const ComplexVector d{Complex(1.0, 0.0), Complex(2.0, 0.5), Complex(-3.0, 0.0)};
  const auto pairs = selected_sparse_shift_invert_eigenpairs(SparseMatrix::diagonal(d), 2, nullptr, 32,
                                                             Complex(1.8, 0.0), 1e-10);
  ASSERT_TRUE(pairs.ok()) << pairs.message();
  ASSERT_EQ(pairs.value().pairs.size(), 2u);
  EXPECT_STREQ(pairs.value().backend, BACKEND_NATIVE);
  EXPECT_LT(std::abs(pairs.value().pairs[0].value - d[1]), 1e-12);
  EXPECT_LT(std::abs(pairs.value().pairs[1].value - d[0]), 1e-12);
}

// Far more modes than the operator has: the single pass stops after n steps, so it
// neither allocates for the requested Krylov dimension nor iterates past the
// exhausted space, and every eigenvalue comes back once.
TEST(EigenCascade, ManyMoreModesThanTheOperatorHasReturnsTheWholeSpectrum) {
  const ComplexVector d{Complex(1.0, 0.0), Complex(2.0, 0.5), Complex(-3.0, 0.0), Complex(4.0, -1.0)};
  const auto pairs = selected_sparse_shift_invert_eigenpairs(SparseMatrix::diagonal(d), std::size_t{1} << 40,
                                                             nullptr, 32, Complex(1.8, 0.0), 1e-10);
  ASSERT_TRUE(pairs.ok()) << pairs.message();
  ASSERT_EQ(pairs.value().pairs.size(), d.size());
  const ComplexVector nearest_first{d[1], d[0], d[3], d[2]};
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_LT(std::abs(pairs.value().pairs[i].value - nearest_first[i]), 1e-12) << i;
    EXPECT_LT(pairs.value().pairs[i].residual, 1e-12) << i;
  }
}

struct FailureCase {
  std::string name;
  SparseMatrix a;
  std::size_t num_modes;
  std::size_t initial_length;  // SIZE_MAX: no initial vector
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EigenFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EigenFailures, ReportsTheMessage) {
  const FailureCase& c = GetParam();
  const ComplexVector initial(c.initial_length == SIZE_MAX ? 0 : c.initial_length, Complex(1.0, 0.0));
  const auto pairs = selected_sparse_shift_invert_eigenpairs(
      c.a, c.num_modes, c.initial_length == SIZE_MAX ? nullptr : &initial, 32, Complex(0.5, 0.0), 1e-10);
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.message(), c.message);
}

std::vector<FailureCase> failure_cases() {
  const SparseMatrix square = tridiagonal_toeplitz(10, 2.0, -1.0, -1.0);
  // Column 2 stores nothing and the shift 0 adds nothing to it.
  const SparseMatrix empty_column =
      SparseMatrix::from_triplets(4, 4, {{0, 0, 1.0}, {1, 1, 2.0}, {3, 3, 3.0}, {2, 3, 1.0}});
  return {
      {"zero_modes", square, 0, SIZE_MAX, "num_modes must be positive"},
      {"non_square", SparseMatrix::zeros(3, 4), 1, SIZE_MAX, "eigenvalue matrix must be square"},
      {"non_square_before_zero_modes", SparseMatrix::zeros(3, 4), 0, SIZE_MAX, "eigenvalue matrix must be square"},
      {"short_initial_vector", square, 2, 9, "initial vector length does not match matrix size"},
      {"long_initial_vector", square, 2, 11, "initial vector length does not match matrix size"},
      // The shift 0.5 is an eigenvalue: the LU meets an exact zero pivot, the
      // Krylov vectors turn non-finite, and the Hessenberg matrix cannot be reduced.
      {"shift_on_an_eigenvalue", SparseMatrix::from_triplets(2, 2, {{0, 0, 1.5}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.5}}),
       1, SIZE_MAX, "failed to compute Hessenberg eigenvalues"},
      // num_modes + 2 wraps to 1, so m = 10 falls short of num_modes.
      {"num_modes_beyond_any_basis", square, SIZE_MAX, SIZE_MAX, "krylov_dim must be at least num_modes"},
  };
}

INSTANTIATE_TEST_SUITE_P(Inputs, EigenFailures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(EigenCascade, NativeFactorisationFailureEndsTheCall) {
  const SparseMatrix a = SparseMatrix::from_triplets(4, 4, {{0, 0, 1.0}, {1, 1, 2.0}, {3, 3, 3.0}, {2, 3, 1.0}});
  const auto pairs = selected_sparse_shift_invert_eigenpairs(a, 1, nullptr, 32, Complex(0.0, 0.0), 1e-10);
  ASSERT_FALSE(pairs.ok());
  EXPECT_EQ(pairs.message(), "sparse LU failed to find a complete pivot set");
}

struct KrylovCase {
  std::size_t num_modes, krylov_dim, n, m;
};

TEST(KrylovDimension, ClampsIntoTheUsableRange) {
  for (const KrylovCase& c : {KrylovCase{1, 1000, 50, 50}, KrylovCase{4, 1, 100, 6}, KrylovCase{3, 20, 50, 20},
                              KrylovCase{5, 32, 4, 7}, KrylovCase{2, 4, 100, 4}}) {
    EXPECT_EQ(krylov_dimension(c.num_modes, c.krylov_dim, c.n), c.m)
        << c.num_modes << " modes, krylov_dim " << c.krylov_dim << ", n " << c.n;
  }
}

// A clamped krylov_dim gives exactly the same eigenpairs as its clamped value
// (with a given start vector, so that every backend is deterministic).
TEST(KrylovDimension, ClampedRequestsBehaveLikeTheirClampedValue) {
  const SparseMatrix a = tridiagonal_toeplitz(50, Complex(2.0, 0.1), -1.0, -1.0);
  ComplexVector start(50);
  for (std::size_t t = 0; t < start.size(); ++t) start[t] = Complex(1.0, 0.1 * static_cast<double>(t));
  const struct {
    std::size_t num_modes, requested, clamped;
  } cases[] = {{2, 1000, 50}, {4, 1, 6}};
  for (const auto& c : cases) {
    const auto requested = selected_sparse_shift_invert_eigenpairs(a, c.num_modes, &start, c.requested, 0.7, 1e-10);
    const auto clamped = selected_sparse_shift_invert_eigenpairs(a, c.num_modes, &start, c.clamped, 0.7, 1e-10);
    ASSERT_TRUE(requested.ok() && clamped.ok());
    ASSERT_EQ(requested.value().pairs.size(), clamped.value().pairs.size());
    for (std::size_t p = 0; p < requested.value().pairs.size(); ++p) {
      EXPECT_EQ(requested.value().pairs[p].value, clamped.value().pairs[p].value);
      EXPECT_EQ(requested.value().pairs[p].vector, clamped.value().pairs[p].vector);
    }
  }
}

TEST(NativeKrylov, DefaultStartVectorIsTheFixedSinusoid) {
  EXPECT_EQ(default_start_entry(0), Complex(std::sin(0.37), std::cos(0.53)));
  EXPECT_EQ(default_start_entry(4), Complex(std::sin(0.37 * 5.0), std::cos(0.53 * 5.0)));
  // Passing the normalised default explicitly reproduces the default run bit for bit.
  const std::size_t n = 30;
  const SparseMatrix a = tridiagonal_toeplitz(n, Complex(2.0, 0.2), -1.0, -0.5);
  ComplexVector start(n);
  for (std::size_t t = 0; t < n; ++t) start[t] = default_start_entry(t);
  const auto defaulted = native_shift_invert_candidates(a, 3, nullptr, 10, 1.0, 1e-10);
  const auto explicit_start = native_shift_invert_candidates(a, 3, &start, 10, 1.0, 1e-10);
  ASSERT_TRUE(defaulted.ok() && explicit_start.ok());
  ASSERT_EQ(defaulted.value().size(), 3u);
  ASSERT_EQ(explicit_start.value().size(), 3u);
  for (std::size_t p = 0; p < 3; ++p) {
    EXPECT_EQ(defaulted.value()[p].value, explicit_start.value()[p].value);
    EXPECT_EQ(defaulted.value()[p].vector, explicit_start.value()[p].vector);
  }
}

// A zero start vector stays unscaled: w = 0, beta = 0 breaks down at k = 1 and
// the only Ritz value, 0, is dropped, leaving an empty success.
TEST(NativeKrylov, ZeroStartVectorGivesAnEmptySuccess) {
  const SparseMatrix a = tridiagonal_toeplitz(12, 2.0, -1.0, -1.0);
  const ComplexVector zero(12, Complex(0.0, 0.0));
  const auto candidates = native_shift_invert_candidates(a, 3, &zero, 8, 0.3, 1e-10);
  ASSERT_TRUE(candidates.ok()) << candidates.message();
  EXPECT_TRUE(candidates.value().empty());
}

// A start vector inside a two-dimensional invariant subspace exhausts the
// Krylov space after two steps: exactly its two eigenpairs, however many are asked.
TEST(NativeKrylov, InvariantSubspaceLimitsTheCandidates) {
  ComplexVector d(20);
  for (std::size_t t = 0; t < d.size(); ++t) d[t] = Complex(static_cast<double>(t) + 1.0, 0.0);
  ComplexVector start(20, Complex(0.0, 0.0));
  start[3] = Complex(1.0, 0.0);
  start[7] = Complex(0.0, 2.0);
  const auto candidates = native_shift_invert_candidates(SparseMatrix::diagonal(d), 5, &start, 12, 0.5, 1e-10);
  ASSERT_TRUE(candidates.ok()) << candidates.message();
  ASSERT_EQ(candidates.value().size(), 2u);
  EXPECT_LT(std::abs(candidates.value()[0].value - d[3]), 1e-10);
  EXPECT_LT(std::abs(candidates.value()[1].value - d[7]), 1e-10);
  for (const Eigenpair& c : candidates.value()) EXPECT_LT(c.residual, 1e-10);
}

TEST(RitzValues, ModulusAtTheToleranceIsNegligible) {
  const double tol = 5.0 / 1024.0;
  const struct {
    Complex mu;
    bool negligible;
  } cases[] = {{{tol, 0.0}, true},
               {{3.0 / 1024.0, -4.0 / 1024.0}, true},  // modulus exactly 5/1024
               {{0.0, 0.0}, true},
               {{tol * (1.0 + 1e-15), 0.0}, false},
               {{NaN, 0.0}, false}};
  for (const auto& c : cases) EXPECT_EQ(is_negligible_ritz_value(c.mu, tol), c.negligible) << c.mu;
}

// H_k = diag(1/2, 1/4) on the basis e0, e1: mu = 1/4 sits exactly on the
// tolerance and is dropped; mu = 1/2 gives lambda = sigma + 2.
TEST(RitzValues, CandidateConstructionDropsValuesAtTheTolerance) {
  const Complex sigma(1.0, 0.5);
  const SparseMatrix a = SparseMatrix::diagonal(ComplexVector{sigma + 2.0, sigma + 4.0});
  const ComplexVector h_k{0.5, 0.0, 0.0, 0.25};
  const ComplexVector basis{1.0, 0.0, 0.0, 1.0};
  const auto at_tol = ritz_candidates(a, h_k, 2, basis, sigma, 0.25);
  ASSERT_TRUE(at_tol.ok());
  ASSERT_EQ(at_tol.value().size(), 1u);
  EXPECT_EQ(at_tol.value()[0].value, sigma + 2.0);
  EXPECT_LT(at_tol.value()[0].residual, 1e-15);
  const auto below_tol = ritz_candidates(a, h_k, 2, basis, sigma, 0.2499);
  ASSERT_TRUE(below_tol.ok());
  EXPECT_EQ(below_tol.value().size(), 2u);
}

TEST(RitzValues, NonFiniteHessenbergFails) {
  const SparseMatrix a = SparseMatrix::diagonal(ComplexVector{1.0, 2.0});
  const ComplexVector h_k{0.5, NaN, 0.0, 0.25};
  const ComplexVector basis{1.0, 0.0, 0.0, 1.0};
  const auto candidates = ritz_candidates(a, h_k, 2, basis, 0.0, 1e-10);
  ASSERT_FALSE(candidates.ok());
  EXPECT_EQ(candidates.message(), "failed to compute Hessenberg eigenvalues");
}

TEST(EigenpairConstruction, BackTransformsAndMeasuresTheResidual) {
  // 1/(1/2 + i/2) = 1 - i, so lambda = 1 + (1 - i).
  const SparseMatrix a = SparseMatrix::diagonal(ComplexVector{Complex(2.0, -1.0), 3.0});
  const Eigenpair c = candidate_from_ritz(a, 1.0, Complex(0.5, 0.5), ComplexVector{Complex(0.0, 3.0), 0.0});
  EXPECT_EQ(c.value, Complex(2.0, -1.0));
  EXPECT_EQ(c.vector, (ComplexVector{Complex(0.0, 1.0), 0.0}));
  EXPECT_EQ(c.residual, 0.0);
  // A zero vector stays unscaled; its residual uses the EPS floor and is 0.
  const Eigenpair zero = candidate_from_ritz(a, 1.0, Complex(0.5, 0.5), ComplexVector{0.0, 0.0});
  EXPECT_EQ(zero.vector, (ComplexVector{0.0, 0.0}));
  EXPECT_EQ(zero.residual, 0.0);
  // ||diag(1, 2) (1, 1) - 1 (1, 1)|| / ||(1, 1)|| = 1 / sqrt(2).
  EXPECT_DOUBLE_EQ(sparse_residual_norm(SparseMatrix::diagonal(ComplexVector{1.0, 2.0}), ComplexVector{1.0, 1.0}, 1.0),
                   1.0 / std::sqrt(2.0));
}

struct OrderCase {
  std::string name;
  std::vector<std::pair<Complex, double>> candidates;  // (value, residual) in backend order
  std::size_t num_modes;
  std::vector<std::size_t> expected;  // backend positions after sorting and cutting
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CandidateOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CandidateOrder, SortsByDistanceThenResidualThenBackendOrder) {
  const OrderCase& c = GetParam();
  const Complex sigma(1.0, 1.0);
  std::vector<Eigenpair> list;
  for (std::size_t i = 0; i < c.candidates.size(); ++i) {
    // The vector tags each candidate with its backend position.
    list.push_back({sigma + c.candidates[i].first, ComplexVector{static_cast<double>(i)}, c.candidates[i].second});
  }
  sort_and_cut_candidates(list, sigma, c.num_modes);
  std::vector<std::size_t> order;
  for (const Eigenpair& k : list) order.push_back(static_cast<std::size_t>(k.vector[0].real()));
  EXPECT_EQ(order, c.expected);
}

const Complex I(0.0, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, CandidateOrder,
    ::testing::Values(
        // Offsets from sigma: distances 3, 1, 2.
        OrderCase{"by_distance", {{3.0, 0.0}, {-1.0, 0.0}, {2.0 * I, 0.0}}, 5, {1, 2, 0}},
        // All at distance 1: residual decides.
        OrderCase{"equal_distance_by_residual", {{1.0, 0.3}, {-1.0, 0.1}, {I, 0.2}}, 5, {1, 2, 0}},
        OrderCase{"full_ties_keep_backend_order", {{I, 0.2}, {-I, 0.2}, {1.0, 0.2}}, 5, {0, 1, 2}},
        // A NaN eigenvalue is compared by residual alone.
        OrderCase{"nan_value_with_smaller_residual_first", {{1.0, 0.9}, {NaN, 0.5}}, 5, {1, 0}},
        OrderCase{"nan_value_with_larger_residual_after", {{1.0, 0.1}, {NaN, 0.5}}, 5, {0, 1}},
        // Equal distance and a NaN residual: no order between them, backend order stays.
        OrderCase{"nan_residual_keeps_order", {{1.0, NaN}, {-1.0, 0.2}}, 5, {0, 1}},
        OrderCase{"cut_to_num_modes", {{4.0, 0.0}, {3.0, 0.0}, {2.0, 0.0}, {1.0, 0.0}}, 2, {3, 2}},
        OrderCase{"empty", {}, 3, {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
