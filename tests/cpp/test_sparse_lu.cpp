#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "sparse_lu/dfs.hpp"
#include "sparse_lu/sparse_lu.hpp"
#include "src/sparse_matrix.hpp"

using namespace tessaline_core;

namespace {

using Dense = std::vector<std::vector<Complex>>;

SparseMatrix from_dense(const Dense& rows) {
  std::vector<Triplet> triplets;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < rows[i].size(); ++j) triplets.push_back({i, j, rows[i][j]});
  }
  return SparseMatrix::from_triplets(rows.size(), rows.empty() ? 0 : rows[0].size(), triplets);
}

double norm2(std::span<const Complex> v) {
  double s = 0.0;
  for (Complex z : v) s += std::norm(z);
  return std::sqrt(s);
}

double relative_residual(const SparseMatrix& a, std::span<const Complex> x, std::span<const Complex> b) {
  const ComplexVector ax = matvec(a, x);
  ComplexVector r(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) r[i] = ax[i] - b[i];
  return norm2(r) / norm2(b);
}

ComplexVector random_vector(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  ComplexVector v(n);
  for (Complex& z : v) z = Complex(u(rng), u(rng));
  return v;
}

// The factor invariants every caller relies on, then P A = L U entry by entry.
void expect_valid_factors(const SparseMatrix& a, const SparseLu& lu, double tol) {
  const std::size_t n = lu.size();
  ASSERT_EQ(lu.pinv().size(), n);
  std::vector<bool> seen(n, false);
  for (std::size_t step : lu.pinv()) {
    ASSERT_LT(step, n);
    ASSERT_FALSE(seen[step]) << "pinv is not a permutation";
    seen[step] = true;
  }
  Dense lu_product(n, std::vector<Complex>(n));
  for (std::size_t j = 0; j < n; ++j) {
    const LuColumn& u = lu.u()[j];
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.back().row, j) << "diagonal of U must come last";
    for (const LuEntry& e : u) EXPECT_LE(e.row, j);
    for (const LuEntry& e : lu.l()[j]) EXPECT_GT(e.row, j) << "L must be strictly lower in pivot order";
    // Column j of L U = sum over U(p, j) of column p of L (unit diagonal included).
    for (const LuEntry& ue : u) {
      lu_product[ue.row][j] += ue.value;
      for (const LuEntry& le : lu.l()[ue.row]) lu_product[le.row][j] += le.value * ue.value;
    }
  }
  Dense pa(n, std::vector<Complex>(n));
  for (std::size_t j = 0; j < n; ++j) {
    const ColumnView col = a.column_entries(j);
    for (std::size_t p = 0; p < col.size(); ++p) pa[lu.pinv()[col.rows[p]]][j] = col.values[p];
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(std::abs(lu_product[i][j] - pa[i][j]), 0.0, tol) << i << "," << j;
  }
}

struct PivotCase {
  const char* name;
  Dense a;
  std::vector<std::size_t> pinv;
};

void PrintTo(const PivotCase& c, std::ostream* os) { *os << c.name; }

class LuPivoting : public ::testing::TestWithParam<PivotCase> {};

TEST_P(LuPivoting, ChoosesExpectedRowsAndReproducesTheMatrix) {
  const SparseMatrix a = from_dense(GetParam().a);
  const auto lu = SparseLu::factor(a);
  ASSERT_TRUE(lu.ok()) << lu.message();
  EXPECT_EQ(lu.value().pinv(), GetParam().pinv);
  expect_valid_factors(a, lu.value(), 1e-14);
  const ComplexVector b{Complex(1.0, -2.0), Complex(0.5, 3.0), Complex(-1.0, 0.25)};
  const std::span<const Complex> rhs(b.data(), a.rows());
  const auto x = lu.value().solve(rhs);
  ASSERT_TRUE(x.ok());
  EXPECT_LT(relative_residual(a, x.value(), rhs), 1e-15);
}

const Complex I(0.0, 1.0);

INSTANTIATE_TEST_SUITE_P(
    Cases, LuPivoting,
    ::testing::Values(
        // Zero diagonal: both columns must pivot off the diagonal.
        PivotCase{"antidiagonal", {{0.0, 1.0}, {1.0, 0.0}}, {1, 0}},
        // Column 0: |3| beats |1|, so row 1 is the first pivot.
        PivotCase{"partial_pivoting", {{1.0, 2.0}, {3.0, 4.0}}, {1, 0}},
        // Column 0 pivots on row 2, whose L column feeds row 1. Column 1 then has the
        // reach [2, 1, 0] with |x1| = |x0| = 1: the tie rule alone would take row 0,
        // but the diagonal row 1 matches the largest modulus and wins.
        PivotCase{"diagonal_preference", {{0.0, I, 3.0}, {1.0, 0.0, 0.0}, {2.0, 2.0, 0.0}}, {2, 1, 0}},
        // Column 0 has rows 1 and 2 tied and no diagonal entry: the reach lists row 2
        // before row 1, and a tie goes to the later row in the reach, row 1.
        PivotCase{"tie_goes_to_later_reach_row", {{0.0, 1.0, 5.0}, {1.0, 0.0, 1.0}, {-I, 1.0, 0.0}}, {1, 0, 2}},
        // The diagonal wins only at the exact largest modulus, not near it.
        PivotCase{"near_tie_is_not_preferred", {{0.999, 1.0}, {1.0, 0.0}}, {1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SparseLuErrors, ReportsItsThreeMessages) {
  const auto non_square = SparseLu::factor(SparseMatrix::zeros(2, 3));
  ASSERT_FALSE(non_square.ok());
  EXPECT_EQ(non_square.message(), "LU factorization requires a square matrix");

  // Column 1 stores nothing, so no row can pivot it.
  const auto empty_column = SparseLu::factor(from_dense({{1.0, 0.0, 2.0}, {0.0, 0.0, 1.0}, {3.0, 0.0, 1.0}}));
  ASSERT_FALSE(empty_column.ok());
  EXPECT_EQ(empty_column.message(), "sparse LU failed to find a complete pivot set");

  // Columns 0 and 1 only reach row 0 between them: structurally singular.
  const auto dependent = SparseLu::factor(from_dense({{1.0, 2.0, 1.0}, {0.0, 0.0, 1.0}, {0.0, 0.0, 1.0}}));
  ASSERT_FALSE(dependent.ok());
  EXPECT_EQ(dependent.message(), "sparse LU failed to find a complete pivot set");

  const auto lu = SparseLu::factor(from_dense({{2.0, 1.0}, {1.0, 2.0}}));
  ASSERT_TRUE(lu.ok());
  for (std::size_t len : {1u, 3u}) {
    const ComplexVector b(len, Complex(1.0, 0.0));
    const auto x = lu.value().solve(b);
    ASSERT_FALSE(x.ok());
    EXPECT_EQ(x.message(), "right-hand side length does not match LU size");
  }
}

TEST(SparseLuEdges, EmptyMatrixSolvesToEmpty) {
  const auto lu = SparseLu::factor(SparseMatrix::zeros(0, 0));
  ASSERT_TRUE(lu.ok());
  EXPECT_EQ(lu.value().size(), 0u);
  const auto x = lu.value().solve({});
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x.value().empty());
}

bool any_non_finite(const ComplexVector& v) {
  for (Complex z : v) {
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return true;
  }
  return false;
}

// Numerical singularity and NaN are not trapped: factor succeeds and the
// solutions carry the infinities or NaN.
TEST(SparseLuEdges, NumericallySingularAndNanMatricesPropagateNonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Dense& dense : {Dense{{1.0, 1.0}, {1.0, 1.0}}, Dense{{nan, 1.0}, {1.0, 2.0}},
                             Dense{{1.0, 2.0, 0.0}, {3.0, nan, 1.0}, {0.0, 1.0, 4.0}}}) {
    const auto lu = SparseLu::factor(from_dense(dense));
    ASSERT_TRUE(lu.ok()) << lu.message();
    const ComplexVector b(dense.size(), Complex(1.0, 0.5));
    const auto x = lu.value().solve(b);
    ASSERT_TRUE(x.ok());
    EXPECT_TRUE(any_non_finite(x.value()));
  }
}

// The reach lists every row before the rows its L column updates, later
// pattern rows first; a second call sees no stale marks.
TEST(SparseLuDfs, ReachIsTopologicallyOrderedAndMarksAreCleared) {
  // Rows of A as graph nodes: row 0 (step 0) feeds rows 2 and 3, row 2 (step 1) feeds row 3.
  std::vector<LuColumn> l(4);
  l[0] = {{2, 1.0}, {3, 1.0}};
  l[1] = {{3, 1.0}};
  const std::vector<std::size_t> pinv{0, NO_PIVOT, 1, NO_PIVOT};
  DFS dfs(4);
  const std::vector<std::size_t> pattern{0, 1};
  for (int pass = 0; pass < 2; ++pass) {
    const auto reach = dfs.ludfs(l, pattern, pinv, 4);
    EXPECT_EQ(std::vector<std::size_t>(reach.begin(), reach.end()), (std::vector<std::size_t>{1, 0, 2, 3}));
  }
  const std::vector<std::size_t> leaf{3};
  const auto reach = dfs.ludfs(l, leaf, pinv, 4);
  EXPECT_EQ(std::vector<std::size_t>(reach.begin(), reach.end()), (std::vector<std::size_t>{3}));
}

// Random sparse complex matrices with a dominant diagonal, optionally with their
// rows shuffled so that the dominant entries sit off the diagonal and the
// pivoting has to find them.
SparseMatrix random_dominant_matrix(std::size_t n, std::uint32_t seed, bool shuffle_rows) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  std::vector<std::size_t> row_of(n);
  for (std::size_t i = 0; i < n; ++i) row_of[i] = i;
  if (shuffle_rows) std::shuffle(row_of.begin(), row_of.end(), rng);
  std::vector<Triplet> triplets;
  for (std::size_t j = 0; j < n; ++j) {
    double off = 0.0;
    for (int e = 0; e < 4; ++e) {
      const Complex v(u(rng), u(rng));
      const std::size_t i = pick(rng);
      if (i == j) continue;
      triplets.push_back({row_of[i], j, v});
      off += std::abs(v);
    }
    const double phase = 3.14159 * u(rng);
    triplets.push_back({row_of[j], j, (off + 1.0) * Complex(std::cos(phase), std::sin(phase))});
  }
  return SparseMatrix::from_triplets(n, n, std::move(triplets));
}

struct RandomCase {
  std::size_t n;
  std::uint32_t seed;
  bool shuffle_rows;
};

void PrintTo(const RandomCase& c, std::ostream* os) {
  *os << "n=" << c.n << " seed=" << c.seed << (c.shuffle_rows ? " shuffled" : "");
}

class LuRandomSolve : public ::testing::TestWithParam<RandomCase> {};

TEST_P(LuRandomSolve, FactorsReproduceTheMatrixAndSolvesHaveSmallResiduals) {
  const auto [n, seed, shuffle_rows] = GetParam();
  const SparseMatrix a = random_dominant_matrix(n, seed, shuffle_rows);
  const auto lu = SparseLu::factor(a);
  ASSERT_TRUE(lu.ok()) << lu.message();
  expect_valid_factors(a, lu.value(), 1e-12);
  std::mt19937 rng(seed + 100);
  for (int rhs = 0; rhs < 3; ++rhs) {
    const ComplexVector b = random_vector(n, rng);
    const auto x = lu.value().solve(b);
    ASSERT_TRUE(x.ok());
    EXPECT_LT(relative_residual(a, x.value(), b), 1e-13);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LuRandomSolve,
                         ::testing::Values(RandomCase{1, 7, false}, RandomCase{5, 1, false}, RandomCase{40, 2, false},
                                           RandomCase{200, 3, false}, RandomCase{5, 4, true},
                                           RandomCase{40, 5, true}, RandomCase{200, 6, true}));

// A Helmholtz-like 2N x 2N operator of a waveguide cross-section: five-point
// Laplacians on an nx x ny grid (cell k = iy + ny*ix) with a high-index core,
// weakly lossy, coupled by mixed differences and shifted into the interior of
// its spectrum, so that it is indefinite and far from diagonally dominant.
SparseMatrix shifted_waveguide_operator(std::size_t nx, std::size_t ny) {
  const std::size_t n = nx * ny;
  const double h = 0.05;          // micrometres
  const double k0 = 2.0 * 3.14159 / 1.55;  // 1/micrometre
  const double inv_h2 = 1.0 / (h * h);
  std::vector<Triplet> t;
  auto cell = [ny](std::size_t ix, std::size_t iy) { return iy + ny * ix; };
  for (std::size_t block = 0; block < 2; ++block) {
    const std::size_t off = block * n;
    for (std::size_t ix = 0; ix < nx; ++ix) {
      for (std::size_t iy = 0; iy < ny; ++iy) {
        const std::size_t k = cell(ix, iy);
        const bool core = ix > nx / 3 && ix < 2 * nx / 3 && iy > ny / 3 && iy < 2 * ny / 3;
        const Complex eps = core ? Complex(12.1, 1e-3) : Complex(2.1, 0.0);
        t.push_back({off + k, off + k, -4.0 * inv_h2 + k0 * k0 * eps - k0 * k0 * 6.0});
        if (ix + 1 < nx) t.push_back({off + k, off + cell(ix + 1, iy), inv_h2});
        if (ix > 0) t.push_back({off + k, off + cell(ix - 1, iy), inv_h2});
        if (iy + 1 < ny) t.push_back({off + k, off + cell(ix, iy + 1), inv_h2});
        if (iy > 0) t.push_back({off + k, off + cell(ix, iy - 1), inv_h2});
        // Coupling of Ex and Ey through the mixed derivative at the core edges.
        if (ix + 1 < nx && iy + 1 < ny) {
          const double c = (core ? 0.3 : 0.05) * inv_h2;
          const std::size_t other = n - off;
          t.push_back({off + k, other + k, c});
          t.push_back({off + k, other + cell(ix + 1, iy + 1), c});
          t.push_back({off + k, other + cell(ix + 1, iy), -c});
          t.push_back({off + k, other + cell(ix, iy + 1), -c});
        }
      }
    }
  }
  return SparseMatrix::from_triplets(2 * n, 2 * n, std::move(t));
}

TEST(LuWaveguideOperator, SolvesTheShiftedOperatorAccurately) {
  const SparseMatrix a = shifted_waveguide_operator(14, 11);
  const auto lu = SparseLu::factor(a);
  ASSERT_TRUE(lu.ok()) << lu.message();
  expect_valid_factors(a, lu.value(), 1e-9);
  std::mt19937 rng(11);
  const ComplexVector b = random_vector(a.rows(), rng);
  const auto x = lu.value().solve(b);
  ASSERT_TRUE(x.ok());
  EXPECT_LT(relative_residual(a, x.value(), b), 1e-11);
}

}  // namespace
