// Sparse matrix construction and arithmetic: exact summation order, zero
// dropping, signed zeros and NaN, shapes and the failure messages of misuse.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "src/internal_error.hpp"
#include "src/sparse_matrix.hpp"

namespace tessaline_core {
namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

Eigen::MatrixXcd dense(const SparseMatrix& m) {
  Eigen::MatrixXcd d = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(m.rows()), static_cast<Eigen::Index>(m.cols()));
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const ColumnView c = m.column_entries(j);
    for (std::size_t p = 0; p < c.size(); ++p) {
      d(static_cast<Eigen::Index>(c.rows[p]), static_cast<Eigen::Index>(j)) = c.values[p];
    }
  }
  return d;
}

// Bit-level equality, so that -0.0 differs from 0.0 and NaN equals NaN.
bool same_bits(Complex a, Complex b) {
  auto same = [](double x, double y) { return std::isnan(x) ? std::isnan(y) : (x == y && std::signbit(x) == std::signbit(y)); };
  return same(a.real(), b.real()) && same(a.imag(), b.imag());
}

// Storage of a matrix as plain lists, for exact comparisons.
struct Csc {
  std::vector<std::size_t> col_ptr;
  std::vector<std::size_t> rows;
  std::vector<Complex> values;
};

void expect_storage(const SparseMatrix& m, const Csc& want) {
  EXPECT_EQ(m.col_ptr(), want.col_ptr);
  EXPECT_EQ(m.row_indices(), want.rows);
  ASSERT_EQ(m.values().size(), want.values.size());
  for (std::size_t p = 0; p < want.values.size(); ++p) {
    EXPECT_TRUE(same_bits(m.values()[p], want.values[p])) << "entry " << p << ": " << m.values()[p] << " vs " << want.values[p];
  }
}

void expect_same_matrix(const SparseMatrix& got, const SparseMatrix& want) {
  EXPECT_EQ(got.rows(), want.rows());
  EXPECT_EQ(got.cols(), want.cols());
  expect_storage(got, Csc{want.col_ptr(), want.row_indices(), want.values()});
}

// Straightforward ordered-map construction: the behaviour the fast accumulation must reproduce bit for bit.
SparseMatrix reference_from_maps(std::size_t rows, std::size_t cols, const std::vector<std::map<std::size_t, Complex>>& maps) {
  std::vector<ColumnMap> columns;
  for (const auto& m : maps) columns.emplace_back(m.begin(), m.end());
  return SparseMatrix::from_column_maps(rows, cols, std::move(columns));
}

SparseMatrix reference_from_triplets(std::size_t rows, std::size_t cols, const std::vector<Triplet>& triplets) {
  std::vector<std::map<std::size_t, Complex>> maps(cols);
  for (const Triplet& t : triplets) {
    if (!is_exact_zero(t.value)) maps[t.col][t.row] += t.value;
  }
  return reference_from_maps(rows, cols, maps);
}

SparseMatrix reference_matmul(const SparseMatrix& a, const SparseMatrix& b) {
  std::vector<std::map<std::size_t, Complex>> maps(b.cols());
  for (std::size_t j = 0; j < b.cols(); ++j) {
    const ColumnView cb = b.column_entries(j);
    for (std::size_t p = 0; p < cb.size(); ++p) {
      const ColumnView ca = a.column_entries(cb.rows[p]);
      for (std::size_t q = 0; q < ca.size(); ++q) maps[j][ca.rows[q]] += complex_mul(ca.values[q], cb.values[p]);
    }
  }
  return reference_from_maps(a.rows(), b.cols(), maps);
}

// Random triplets with many repeated positions; unless plain, with values prone
// to rounding, cancellation and exact zeros.
std::vector<Triplet> random_triplets(std::mt19937& rng, std::size_t rows, std::size_t cols, std::size_t count,
                                     bool plain = false) {
  std::uniform_int_distribution<std::size_t> row(0, rows - 1), col(0, cols - 1);
  std::uniform_int_distribution<int> kind(0, 5);
  std::normal_distribution<double> normal;
  std::vector<Triplet> out;
  for (std::size_t t = 0; t < count; ++t) {
    Complex v;
    switch (plain ? 5 : kind(rng)) {
      case 0: v = {1e16, 0.0}; break;
      case 1: v = {-1e16, 1.0}; break;
      case 2: v = {1.0, -1.0}; break;
      case 3: v = {0.0, 0.0}; break;
      default: v = {normal(rng), normal(rng)};
    }
    out.push_back({row(rng), col(rng), v});
  }
  return out;
}

std::string internal_error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "<no InternalError>";
}

std::string equality_failure(const std::string& left, const std::string& right) {
  return "assertion `left == right` failed\n  left: " + left + "\n right: " + right;
}

// ---- construction ---------------------------------------------------------

struct TripletCase {
  const char* name;
  std::size_t rows, cols;
  std::vector<Triplet> triplets;
  Csc want;
};

class FromTriplets : public ::testing::TestWithParam<TripletCase> {};

TEST_P(FromTriplets, SortsSumsInInputOrderAndDropsExactZeros) {
  const TripletCase& c = GetParam();
  const SparseMatrix m = SparseMatrix::from_triplets(c.rows, c.cols, c.triplets);
  EXPECT_EQ(m.rows(), c.rows);
  EXPECT_EQ(m.cols(), c.cols);
  expect_storage(m, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FromTriplets,
    ::testing::Values(
        TripletCase{"empty", 0, 0, {}, {{0}, {}, {}}},
        TripletCase{"cancelling_pair", 3, 2, {{2, 1, {1, 0}}, {2, 1, {-1, 0}}}, {{0, 0, 0}, {}, {}}},
        TripletCase{"complex_sum", 1, 1, {{0, 0, {1, 1}}, {0, 0, {2, -1}}}, {{0, 1}, {0}, {{3, 0}}}},
        TripletCase{"negative_zero_dropped", 2, 1, {{1, 0, {-0.0, -0.0}}}, {{0, 0}, {}, {}}},
        TripletCase{"nan_kept", 2, 1, {{1, 0, {0.0, NaN}}}, {{0, 1}, {1}, {{0.0, NaN}}}},
        TripletCase{"descending_rows", 4, 2,
                    {{3, 1, {3, 0}}, {2, 1, {2, 0}}, {1, 0, {1, 0}}, {0, 1, {5, 0}}},
                    {{0, 1, 4}, {1, 0, 2, 3}, {{1, 0}, {5, 0}, {2, 0}, {3, 0}}}},
        // (1e16 + 1) - 1e16 rounds to 0 and is dropped; 1e16 - 1e16 + 1 is 1.
        TripletCase{"rounding_then_cancellation", 1, 2,
                    {{0, 0, {1e16, 0}}, {0, 1, {1e16, 0}}, {0, 0, {1, 0}}, {0, 1, {-1e16, 0}}, {0, 0, {-1e16, 0}},
                     {0, 1, {1, 0}}},
                    {{0, 0, 1}, {0}, {{1, 0}}}},
        // Sums start at +0: a lone -0 real part comes out as +0.
        TripletCase{"sum_starts_at_positive_zero", 1, 1, {{0, 0, {-0.0, 2}}}, {{0, 1}, {0}, {{0.0, 2}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FromTriplets, MatchesOrderedMapsBitForBit) {
  std::mt19937 rng(7);
  for (const auto& [rows, cols, count] : {std::tuple{5u, 4u, 60u}, std::tuple{40u, 30u, 900u}, std::tuple{1u, 50u, 200u}}) {
    const std::vector<Triplet> t = random_triplets(rng, rows, cols, count);
    expect_same_matrix(SparseMatrix::from_triplets(rows, cols, t), reference_from_triplets(rows, cols, t));
  }
}

TEST(FromTriplets, IndexChecksComeFirstAndInTripletOrder) {
  struct Case {
    std::vector<Triplet> triplets;
    const char* message;
  };
  const Case cases[] = {
      {{{5, 0, {0, 0}}}, "assertion failed: row < rows"},  // zero value still checked
      {{{0, 4, {1, 0}}}, "assertion failed: col < cols"},
      {{{9, 9, {1, 0}}}, "assertion failed: row < rows"},  // row is checked before col
      {{{0, 0, {1, 0}}, {0, 7, {1, 0}}, {8, 0, {1, 0}}}, "assertion failed: col < cols"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal_error_message([&] { (void)SparseMatrix::from_triplets(5, 4, c.triplets); }), c.message);
  }
}

TEST(FromColumnMaps, DropsZerosKeepsNanAndChecksTheMapCount) {
  std::vector<ColumnMap> maps = {{{0, {0.0, -0.0}}, {2, {NaN, 0}}}, {}, {{1, {-0.0, 0.0}}, {3, {4, 0}}}};
  const SparseMatrix m = SparseMatrix::from_column_maps(4, 3, maps);
  expect_storage(m, {{0, 1, 1, 2}, {2, 3}, {{NaN, 0}, {4, 0}}});
  EXPECT_EQ(internal_error_message([&] { (void)SparseMatrix::from_column_maps(4, 4, maps); }), equality_failure("3", "4"));
}

TEST(Diagonal, SkipsZeroValues) {
  const std::vector<Complex> d = {{1, 0}, {0, 0}, {2, 0}};
  const SparseMatrix m = SparseMatrix::diagonal(d);
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.cols(), 3u);
  expect_storage(m, {{0, 1, 1, 2}, {0, 2}, {{1, 0}, {2, 0}}});
  expect_same_matrix(SparseMatrix::diagonal({}), SparseMatrix::from_triplets(0, 0, {}));
}

TEST(ColumnEntries, ViewsOneColumnAndRejectsColumnsOutsideTheMatrix) {
  const SparseMatrix m = SparseMatrix::from_triplets(3, 3, {{2, 0, {1, 0}}, {0, 0, {2, 0}}, {1, 2, {3, 0}}});
  const ColumnView c0 = m.column_entries(0);
  ASSERT_EQ(c0.size(), 2u);
  EXPECT_EQ(c0.rows[0], 0u);
  EXPECT_EQ(c0.values[1], Complex(1, 0));
  EXPECT_EQ(m.column_entries(1).size(), 0u);
  EXPECT_THROW((void)m.column_entries(3), InternalError);
  EXPECT_THROW((void)SparseMatrix().column_entries(0), InternalError);
}

// ---- arithmetic -----------------------------------------------------------

// A 3 x 3 matrix with a NaN, an infinity and an entry (0, 1) whose real part
// becomes -0.0 under scaling by -1.
SparseMatrix awkward() {
  return SparseMatrix::from_triplets(3, 3, {{0, 0, {2, 1}}, {1, 0, {0, 1}}, {2, 1, {NaN, 0}}, {0, 2, {INF, 0}}, {2, 2, {-3, 0}}});
}

TEST(AddSub, CancellationLeavesNoStoredEntry) {
  const SparseMatrix a = SparseMatrix::from_triplets(4, 3, {{0, 0, {1, 2}}, {3, 0, {-1, 0}}, {1, 2, {0.5, -0.25}}});
  for (const SparseMatrix& m : {add(a, scale(a, {-1, 0})), sub(a, a)}) {
    EXPECT_EQ(m.rows(), 4u);
    EXPECT_EQ(m.cols(), 3u);
    expect_storage(m, {{0, 0, 0, 0}, {}, {}});
  }
}

TEST(AddSub, EveryPositionIsSummedFromPositiveZero) {
  // scale(-1) turns (0, 1) into (-0.0, -1); in a sum each position is (0 + a) + b,
  // so the real part of the result is +0.0 whether one or both operands hold it.
  const SparseMatrix x = scale(SparseMatrix::from_triplets(2, 1, {{0, 0, {0, 1}}, {1, 0, {0, 1}}}), {-1, 0});
  ASSERT_TRUE(std::signbit(x.values()[0].real()));
  const SparseMatrix only_first = SparseMatrix::from_triplets(2, 1, {{0, 0, {0, 1}}});
  const SparseMatrix both = add(x, x);
  expect_storage(both, {{0, 2}, {0, 1}, {{0.0, -2}, {0.0, -2}}});
  const SparseMatrix zero_at_first = scale(only_first, {0, 0});
  expect_storage(add(x, zero_at_first), {{0, 2}, {0, 1}, {{0.0, -1}, {0.0, -1}}});
  expect_storage(add(zero_at_first, x), {{0, 2}, {0, 1}, {{0.0, -1}, {0.0, -1}}});
}

TEST(AddSub, MatchDenseArithmeticAndCheckShapes) {
  std::mt19937 rng(11);
  const SparseMatrix a = SparseMatrix::from_triplets(6, 5, random_triplets(rng, 6, 5, 20, true));
  const SparseMatrix b = SparseMatrix::from_triplets(6, 5, random_triplets(rng, 6, 5, 20, true));
  EXPECT_TRUE(dense(add(a, b)).isApprox(dense(a) + dense(b), 1e-15));
  EXPECT_TRUE(dense(sub(a, b)).isApprox(dense(a) - dense(b), 1e-15));
  const SparseMatrix c = SparseMatrix::zeros(5, 6);
  EXPECT_EQ(internal_error_message([&] { (void)add(a, c); }), equality_failure("(6, 5)", "(5, 6)"));
  EXPECT_EQ(internal_error_message([&] { (void)sub(a, c); }), equality_failure("(6, 5)", "(5, 6)"));
}

TEST(Scale, KeepsThePatternEvenWhereValuesBecomeZero) {
  const SparseMatrix a = awkward();
  const SparseMatrix z = scale(a, {0, 0});
  EXPECT_EQ(z.col_ptr(), a.col_ptr());
  EXPECT_EQ(z.row_indices(), a.row_indices());
  // Ordinary products: NaN*0 and inf*0 are NaN, everything else 0.
  for (std::size_t p = 0; p < z.nnz(); ++p) {
    const bool special = !std::isfinite(a.values()[p].real());
    EXPECT_EQ(std::isnan(z.values()[p].real()), special);
    if (!special) {
      EXPECT_TRUE(is_exact_zero(z.values()[p]));
    }
  }
  // add passes the stored zeros through the zero filter.
  const SparseMatrix finite = SparseMatrix::from_triplets(3, 2, {{0, 0, {1, 1}}, {2, 1, {-4, 0}}});
  const SparseMatrix dropped = add(scale(finite, {0, 0}), SparseMatrix::zeros(3, 2));
  expect_storage(dropped, {{0, 0, 0}, {}, {}});
  // (a+bi)(c+di) = (ac - bd) + (ad + bc)i
  const SparseMatrix s = scale(SparseMatrix::from_triplets(1, 1, {{0, 0, {2, 3}}}), {5, -7});
  expect_storage(s, {{0, 1}, {0}, {{2.0 * 5 + 3.0 * 7, -2.0 * 7 + 3.0 * 5}}});
}

TEST(Matmul, MatchesOrderedMapsBitForBitAndDenseProducts) {
  std::mt19937 rng(3);
  for (const auto& [m, k, n] : {std::tuple{4u, 3u, 5u}, std::tuple{30u, 25u, 20u}, std::tuple{1u, 40u, 1u}}) {
    const SparseMatrix a = SparseMatrix::from_triplets(m, k, random_triplets(rng, m, k, 3 * m * k / 4 + 1));
    const SparseMatrix b = SparseMatrix::from_triplets(k, n, random_triplets(rng, k, n, 3 * k * n / 4 + 1));
    const SparseMatrix c = matmul(a, b);
    expect_same_matrix(c, reference_matmul(a, b));
    EXPECT_EQ(c.rows(), m);
    EXPECT_EQ(c.cols(), n);
  }
  const SparseMatrix a = SparseMatrix::from_triplets(5, 4, random_triplets(rng, 5, 4, 8, true));
  const SparseMatrix b = SparseMatrix::from_triplets(4, 3, random_triplets(rng, 4, 3, 6, true));
  EXPECT_TRUE(dense(matmul(a, b)).isApprox(dense(a) * dense(b), 1e-14));
}

TEST(Matmul, AccumulatesInAscendingInnerIndex) {
  // Row [1e16, 1, -1e16] times a column of ones: (1e16 + 1) - 1e16 rounds to 0,
  // which is not stored; summing 1e16 - 1e16 first would leave 1.
  const SparseMatrix a = SparseMatrix::from_triplets(1, 3, {{0, 0, {1e16, 0}}, {0, 1, {1, 0}}, {0, 2, {-1e16, 0}}});
  const SparseMatrix ones = SparseMatrix::from_triplets(3, 1, {{0, 0, {1, 0}}, {1, 0, {1, 0}}, {2, 0, {1, 0}}});
  expect_storage(matmul(a, ones), {{0, 0}, {}, {}});
  // Zero entries of B are not skipped: 0 * inf is NaN and is stored.
  const SparseMatrix inf = SparseMatrix::from_triplets(1, 1, {{0, 0, {INF, 0}}});
  const SparseMatrix zero = scale(SparseMatrix::from_triplets(1, 1, {{0, 0, {1, 0}}}), {0, 0});
  const SparseMatrix nan = matmul(inf, zero);
  ASSERT_EQ(nan.nnz(), 1u);
  EXPECT_TRUE(std::isnan(nan.values()[0].real()));
}

TEST(Matmul, EmptyInnerDimensionAndShapeCheck) {
  const SparseMatrix c = matmul(SparseMatrix::zeros(3, 0), SparseMatrix::zeros(0, 4));
  EXPECT_EQ(c.rows(), 3u);
  EXPECT_EQ(c.cols(), 4u);
  expect_storage(c, {{0, 0, 0, 0, 0}, {}, {}});
  EXPECT_EQ(internal_error_message([] { (void)matmul(SparseMatrix::zeros(3, 2), SparseMatrix::zeros(3, 2)); }),
            equality_failure("2", "3"));
}

TEST(Matvec, SkipsColumnsOfExactlyZeroComponents) {
  const SparseMatrix a = awkward();
  // Column 1 holds NaN and column 2 holds inf; zero components (of either sign) keep them out.
  const std::vector<Complex> x = {{1, -1}, {-0.0, 0.0}, {0, 0}};
  const ComplexVector y = matvec(a, x);
  const std::vector<Complex> want = {{2, 1}, {0, 1}, {0, 0}};
  ASSERT_EQ(y.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(y[i], want[i] * x[0]) << i;
  for (Complex v : matvec(a, std::vector<Complex>(3))) EXPECT_TRUE(is_exact_zero(v));
  // A NaN component is not zero, so its column is used.
  EXPECT_TRUE(std::isnan(matvec(a, std::vector<Complex>{{0, 0}, {NaN, 0}, {0, 0}})[2].real()));
}

TEST(Matvec, MatchesDenseProductAndChecksLength) {
  std::mt19937 rng(5);
  const SparseMatrix a = SparseMatrix::from_triplets(7, 9, random_triplets(rng, 7, 9, 30, true));
  std::normal_distribution<double> normal;
  Eigen::VectorXcd x(9);
  for (Eigen::Index i = 0; i < 9; ++i) x(i) = {normal(rng), normal(rng)};
  const ComplexVector y = matvec(a, std::span<const Complex>(x.data(), 9));
  const Eigen::VectorXcd want = dense(a) * x;
  for (Eigen::Index i = 0; i < 7; ++i) EXPECT_LT(std::abs(y[static_cast<std::size_t>(i)] - want(i)), 1e-13);
  EXPECT_EQ(internal_error_message([] { (void)matvec(SparseMatrix::zeros(3, 2), std::vector<Complex>(3)); }),
            equality_failure("2", "3"));
}

TEST(ShiftedDiagonal, SubtractsTheShiftOnTheWholeDiagonal) {
  const Complex sigma(0.5, -2);
  // Off-diagonal only, with entries above and below the diagonal in one column.
  const SparseMatrix a = SparseMatrix::from_triplets(3, 3, {{0, 1, {1, 0}}, {2, 1, {2, 0}}, {1, 0, {3, 0}}});
  expect_storage(shifted_diagonal(a, sigma),
                 {{0, 2, 5, 6}, {0, 1, 0, 1, 2, 2}, {-sigma, {3, 0}, {1, 0}, -sigma, {2, 0}, -sigma}});
  // A diagonal entry equal to the shift cancels and is not stored.
  const SparseMatrix d = SparseMatrix::from_triplets(2, 2, {{0, 0, sigma}, {1, 1, {1, 0}}, {0, 1, {4, 0}}});
  expect_storage(shifted_diagonal(d, sigma), {{0, 0, 2}, {0, 1}, {{4, 0}, Complex(1, 0) - sigma}});
  EXPECT_EQ(internal_error_message([] { (void)shifted_diagonal(SparseMatrix::zeros(2, 3), {1, 0}); }),
            equality_failure("2", "3"));
}

TEST(ShiftedDiagonal, ZeroShiftDropsOnlyStoredZeros) {
  const SparseMatrix a = SparseMatrix::from_triplets(3, 3, {{0, 0, {1, 0}}, {2, 0, {5, 0}}, {1, 2, {2, 2}}});
  // scale(0) stores zeros, and subtracting a (negative) zero shift leaves them zero.
  expect_same_matrix(shifted_diagonal(a, {0, 0}), a);
  EXPECT_EQ(shifted_diagonal(scale(a, {0, 0}), {-0.0, -0.0}).nnz(), 0u);
}

// ---- block assembly -------------------------------------------------------

SparseMatrix filled(std::size_t rows, std::size_t cols, double base) {
  std::vector<Triplet> t;
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) t.push_back({i, j, {base + static_cast<double>(i + 10 * j), 1}});
  }
  return SparseMatrix::from_triplets(rows, cols, t);
}

TEST(Block2x2, PlacesTheFourBlocks) {
  const SparseMatrix a = filled(2, 3, 100), b = filled(2, 1, 200), c = filled(4, 3, 300), d = filled(4, 1, 400);
  const SparseMatrix m = block_2x2(a, b, c, d);
  EXPECT_EQ(m.rows(), 6u);
  EXPECT_EQ(m.cols(), 4u);
  Eigen::MatrixXcd want(6, 4);
  want << dense(a), dense(b), dense(c), dense(d);
  EXPECT_TRUE(dense(m) == want);
}

TEST(Block2x2, ChecksShapesInOrder) {
  const SparseMatrix a = SparseMatrix::zeros(2, 3), b = SparseMatrix::zeros(2, 1), c = SparseMatrix::zeros(4, 3),
                     d = SparseMatrix::zeros(4, 1);
  struct Case {
    SparseMatrix a, b, c, d;
    std::string message;
  };
  const Case cases[] = {
      {a, SparseMatrix::zeros(3, 1), c, d, equality_failure("2", "3")},
      {a, b, c, SparseMatrix::zeros(5, 2), equality_failure("4", "5")},
      {a, b, SparseMatrix::zeros(4, 2), d, equality_failure("3", "2")},
      {a, b, c, SparseMatrix::zeros(4, 2), equality_failure("1", "2")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(internal_error_message([&] { (void)block_2x2(k.a, k.b, k.c, k.d); }), k.message);
  }
}

TEST(BlockGrid, AssemblesRowsOfBlocksAndDropsStoredZeros) {
  const SparseMatrix a = filled(2, 1, 1), b = filled(2, 3, 2), c = SparseMatrix::zeros(2, 2);
  const SparseMatrix d = filled(1, 1, 3), e = scale(filled(1, 3, 4), {0, 0}), f = filled(1, 2, 5);
  const SparseMatrix m = block_grid({{&a, &b, &c}, {&d, &e, &f}});
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.cols(), 6u);
  Eigen::MatrixXcd want(3, 6);
  want << dense(a), dense(b), dense(c), dense(d), dense(e), dense(f);
  EXPECT_TRUE(dense(m) == want);
  EXPECT_EQ(m.nnz(), a.nnz() + b.nnz() + d.nnz() + f.nnz());
  // A single block comes back less its stored zeros.
  const SparseMatrix z = scale(SparseMatrix::from_triplets(2, 2, {{0, 0, {1, 0}}, {1, 1, {1, 0}}}), {0, 0});
  const SparseMatrix g = filled(2, 2, 7);
  expect_same_matrix(block_grid({{&g}}), g);
  EXPECT_EQ(block_grid({{&z}}).nnz(), 0u);
}

TEST(BlockGrid, EqualsTheTripletAssemblyOfTheShiftedEntriesBitForBit) {
  // Blocks scaled by -1 carry -0.0 parts and blocks scaled by 0 carry stored
  // zeros; the assembly must treat both as from_triplets does.
  std::mt19937 rng(13);
  const std::size_t heights[] = {3, 1, 4}, widths[] = {2, 5};
  std::vector<SparseMatrix> store;
  store.reserve(6);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      const SparseMatrix m = SparseMatrix::from_triplets(heights[r], widths[c], random_triplets(rng, heights[r], widths[c], 8));
      const Complex factors[] = {{1, 0}, {-1, 0}, {0, 0}};
      store.push_back(scale(m, factors[(r + c) % 3]));
    }
  }
  std::vector<std::vector<const SparseMatrix*>> blocks(3);
  std::vector<Triplet> triplets;
  std::size_t row0 = 0;
  for (std::size_t r = 0; r < 3; ++r) {
    std::size_t col0 = 0;
    for (std::size_t c = 0; c < 2; ++c) {
      const SparseMatrix& m = store[2 * r + c];
      blocks[r].push_back(&m);
      for (std::size_t j = 0; j < m.cols(); ++j) {
        const ColumnView v = m.column_entries(j);
        for (std::size_t p = 0; p < v.size(); ++p) triplets.push_back({row0 + v.rows[p], col0 + j, v.values[p]});
      }
      col0 += widths[c];
    }
    row0 += heights[r];
  }
  expect_same_matrix(block_grid(blocks), SparseMatrix::from_triplets(8, 7, triplets));
  const SparseMatrix& a = store[0];
  const SparseMatrix& b = store[1];
  const SparseMatrix& c = store[2];
  const SparseMatrix& d = store[3];
  expect_same_matrix(block_2x2(a, b, c, d), block_grid({{&a, &b}, {&c, &d}}));
}

TEST(BlockGrid, FailureMessages) {
  const SparseMatrix a = SparseMatrix::zeros(2, 2), tall = SparseMatrix::zeros(3, 2), wide = SparseMatrix::zeros(2, 5);
  struct Case {
    std::vector<std::vector<const SparseMatrix*>> blocks;
    std::string message;
  };
  const Case cases[] = {
      {{}, "assertion failed: !blocks.is_empty()"},
      {{{}}, "assertion failed: !blocks[0].is_empty()"},
      {{{&a, &a}, {&a, &a, &a}}, "assertion failed: blocks.iter().all(|row| row.len() == block_cols)"},
      {{{&a, &tall}}, equality_failure("3", "2")},   // height of block row 0 is 2
      {{{&a}, {&wide}}, equality_failure("5", "2")},  // width of block column 0 is 2
  };
  for (const Case& c : cases) EXPECT_EQ(internal_error_message([&] { (void)block_grid(c.blocks); }), c.message);
}

}  // namespace
}  // namespace tessaline_core
