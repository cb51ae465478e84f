// Finite-difference derivative matrices: stencils on small grids, edge walls,
// degenerate axes, and the spectrum of the second difference they compose into.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "src/derivatives.hpp"
#include "src/internal_error.hpp"

namespace tessaline_core {
namespace {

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

// Whether (row, col) is stored, and its value.
bool stored(const SparseMatrix& m, std::size_t row, std::size_t col, Complex* value = nullptr) {
  const ColumnView c = m.column_entries(col);
  for (std::size_t p = 0; p < c.size(); ++p) {
    if (c.rows[p] == row) {
      if (value) *value = c.values[p];
      return true;
    }
  }
  return false;
}

struct Grid {
  std::size_t nx, ny;
  std::vector<double> dlf_x, dlf_y, dlb_x, dlb_y;
  DerivativeMatrices build(bool pmc_x, bool pmc_y) const {
    return create_d_matrices_sparse(Axes{Axis{'x', nx, dlf_x, dlb_x, pmc_x ? Wall::Magnetic : Wall::Electric},
                                         Axis{'y', ny, dlf_y, dlb_y, pmc_y ? Wall::Magnetic : Wall::Electric}});
  }
};

Grid uniform(std::size_t nx, std::size_t ny, double hx, double hy) {
  return Grid{nx, ny, std::vector<double>(nx, hx), std::vector<double>(ny, hy), std::vector<double>(nx, hx),
              std::vector<double>(ny, hy)};
}

void expect_entries(const SparseMatrix& m, const std::vector<Triplet>& expected) {
  const Eigen::MatrixXcd d = dense(m);
  Eigen::MatrixXcd e = Eigen::MatrixXcd::Zero(d.rows(), d.cols());
  for (const Triplet& t : expected) e(static_cast<Eigen::Index>(t.row), static_cast<Eigen::Index>(t.col)) = t.value;
  EXPECT_EQ(m.nnz(), expected.size());
  EXPECT_TRUE(d == e) << "got\n" << d << "\nexpected\n" << e;
}

TEST(DerivativeStencils, TwoCellsAlongXWithElectricLowWall) {
  const double a = 0.5, b = 0.25, c = 0.125, d = 2.0;
  const Grid g{2, 1, {a, b}, {7.0}, {c, d}, {7.0}};
  const DerivativeMatrices m = g.build(false, false);
  // Forward: f[0] is zero on the wall, so row 0 only sees f[1].
  expect_entries(m[0], {{0, 1, 1.0 / a}, {1, 1, -1.0 / b}});
  // Backward: the mirror f[-1] = f[0] leaves row 0 empty.
  expect_entries(m[1], {{1, 1, 1.0 / d}, {1, 0, -1.0 / d}});
  EXPECT_EQ(m[2].nnz(), 0u);
  EXPECT_EQ(m[3].nnz(), 0u);
}

TEST(DerivativeStencils, TwoCellsAlongXWithMagneticLowWall) {
  const double a = 0.5, b = 0.25, c = 0.125, d = 2.0;
  const Grid g{2, 1, {a, b}, {7.0}, {c, d}, {7.0}};
  const DerivativeMatrices m = g.build(true, false);
  expect_entries(m[0], {{0, 0, -1.0 / a}, {0, 1, 1.0 / a}, {1, 1, -1.0 / b}});
  // The mirror f[-1] = -f[0] doubles the low-edge backward difference.
  expect_entries(m[1], {{0, 0, 2.0 / c}, {1, 1, 1.0 / d}, {1, 0, -1.0 / d}});
}

TEST(DerivativeStencils, ThreeByTwoGridNeighbourOffsets) {
  // Distinct steps per line so that each entry names the step it came from.
  const Grid g{3, 2, {1.0, 2.0, 4.0}, {8.0, 16.0}, {0.5, 0.25, 0.125}, {32.0, 64.0}};
  const DerivativeMatrices m = g.build(true, true);
  std::vector<Triplet> dxf, dxb, dyf, dyb;
  for (std::size_t ix = 0; ix < 3; ++ix) {
    for (std::size_t iy = 0; iy < 2; ++iy) {
      const std::size_t k = iy + 2 * ix;
      dxf.push_back({k, k, -1.0 / g.dlf_x[ix]});
      if (ix < 2) dxf.push_back({k, k + 2, 1.0 / g.dlf_x[ix]});
      dyf.push_back({k, k, -1.0 / g.dlf_y[iy]});
      if (iy < 1) dyf.push_back({k, k + 1, 1.0 / g.dlf_y[iy]});
      if (ix == 0) {
        dxb.push_back({k, k, 2.0 / g.dlb_x[0]});
      } else {
        dxb.push_back({k, k, 1.0 / g.dlb_x[ix]});
        dxb.push_back({k, k - 2, -1.0 / g.dlb_x[ix]});
      }
      if (iy == 0) {
        dyb.push_back({k, k, 2.0 / g.dlb_y[0]});
      } else {
        dyb.push_back({k, k, 1.0 / g.dlb_y[iy]});
        dyb.push_back({k, k - 1, -1.0 / g.dlb_y[iy]});
      }
    }
  }
  expect_entries(m[0], dxf);
  expect_entries(m[1], dxb);
  expect_entries(m[2], dyf);
  expect_entries(m[3], dyb);
  // The last cell of each y column (iy = 1) has no forward y neighbour; in
  // particular no entry couples (ix, 1) to (ix + 1, 0).
  EXPECT_FALSE(stored(m[2], 1, 2));
  EXPECT_FALSE(stored(m[2], 3, 4));
}

TEST(DerivativeStencils, ElectricWallsEmptyTheLowRowsOfTheBackwardDifferences) {
  const Grid g = uniform(3, 4, 0.1, 0.2);
  const DerivativeMatrices m = g.build(false, false);
  const Eigen::MatrixXcd dxb = dense(m[1]);
  const Eigen::MatrixXcd dyb = dense(m[3]);
  for (std::size_t ix = 0; ix < 3; ++ix) {
    for (std::size_t iy = 0; iy < 4; ++iy) {
      const auto k = static_cast<Eigen::Index>(iy + 4 * ix);
      EXPECT_EQ(dxb.row(k).isZero(0.0), ix == 0) << "Dxb row " << k;
      EXPECT_EQ(dyb.row(k).isZero(0.0), iy == 0) << "Dyb row " << k;
    }
  }
}

TEST(DerivativeStencils, StoredValuesAreRealAndOneEntryPerPosition) {
  const Grid g{4, 3, {0.3, 0.7, 1.1, 0.2}, {0.9, 0.4, 0.6}, {0.8, 0.5, 0.3, 1.3}, {0.35, 0.45, 0.55}};
  for (bool pmc : {false, true}) {
    for (const SparseMatrix& m : g.build(pmc, !pmc)) {
      for (Complex v : m.values()) EXPECT_EQ(v.imag(), 0.0);
      for (std::size_t j = 0; j < m.cols(); ++j) {
        const ColumnView c = m.column_entries(j);
        EXPECT_TRUE(std::is_sorted(c.rows.begin(), c.rows.end()));
        EXPECT_EQ(std::adjacent_find(c.rows.begin(), c.rows.end()), c.rows.end());
      }
    }
  }
}

struct DegenerateCase {
  std::size_t nx, ny;
  bool x_empty, y_empty;
};

class DegenerateAxis : public ::testing::TestWithParam<DegenerateCase> {};

TEST_P(DegenerateAxis, SingleCellAxisHasNoEntriesAndReadsNoSteps) {
  const DegenerateCase c = GetParam();
  // A single-cell axis gets no step list at all: reading it would be out of bounds.
  Grid g = uniform(c.nx, c.ny, 0.5, 0.25);
  if (c.nx <= 1) g.dlf_x.clear(), g.dlb_x.clear();
  if (c.ny <= 1) g.dlf_y.clear(), g.dlb_y.clear();
  for (bool pmc : {false, true}) {
    const DerivativeMatrices m = g.build(pmc, pmc);
    for (const SparseMatrix& d : m) {
      EXPECT_EQ(d.rows(), c.nx * c.ny);
      EXPECT_EQ(d.cols(), c.nx * c.ny);
    }
    EXPECT_EQ(m[0].nnz() == 0 && m[1].nnz() == 0, c.x_empty);
    EXPECT_EQ(m[2].nnz() == 0 && m[3].nnz() == 0, c.y_empty);
  }
}

INSTANTIATE_TEST_SUITE_P(Axes, DegenerateAxis,
                         ::testing::Values(DegenerateCase{1, 5, true, false}, DegenerateCase{5, 1, false, true},
                                           DegenerateCase{1, 1, true, true}, DegenerateCase{0, 3, true, true},
                                           DegenerateCase{3, 0, true, true}, DegenerateCase{0, 0, true, true}));

TEST(DerivativeSteps, ShortStepListFailsInsteadOfReadingPastItsEnd) {
  const Grid good = uniform(3, 2, 0.5, 0.5);
  Grid short_lists[4] = {good, good, good, good};
  short_lists[0].dlf_x.pop_back();
  short_lists[1].dlb_x.pop_back();
  short_lists[2].dlf_y.pop_back();
  short_lists[3].dlb_y.pop_back();
  for (const Grid& g : short_lists) EXPECT_THROW(g.build(false, true), InternalError);
}

TEST(DerivativeSteps, ZeroAndNanStepsAreStoredAsTheyCome) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Column ix = 1 has a zero forward step, column ix = 2 a NaN one.
  const Grid g{3, 1, {1.0, 0.0, nan}, {1.0}, {1.0, 1.0, 1.0}, {1.0}};
  const DerivativeMatrices m = g.build(false, false);
  Complex v;
  ASSERT_TRUE(stored(m[0], 1, 1, &v));
  EXPECT_EQ(v.real(), -inf);
  ASSERT_TRUE(stored(m[0], 1, 2, &v));
  EXPECT_EQ(v.real(), inf);
  ASSERT_TRUE(stored(m[0], 2, 2, &v));
  EXPECT_TRUE(std::isnan(v.real()));
}

TEST(DerivativeSteps, InfiniteStepLeavesNoEntryInItsRow) {
  const double inf = std::numeric_limits<double>::infinity();
  const Grid g{3, 1, {1.0, inf, 1.0}, {1.0}, {1.0, 1.0, 1.0}, {1.0}};
  const Eigen::MatrixXcd dxf = dense(g.build(false, false)[0]);
  EXPECT_TRUE(dxf.row(1).isZero(0.0));
  EXPECT_EQ(g.build(false, false)[0].nnz(), 2u);
}

// Eigenvalues of the one-dimensional operator -Db*Df on n uniform cells of step h.
// Electric low wall: node 0 sits on the wall and decouples (eigenvalue 0); the
// rest is the Dirichlet second difference, 4/h^2 sin^2(k pi / (2n)), k = 1..n-1.
// Magnetic low wall: even mirror at node 0 and zero field beyond the last cell,
// with eigenvectors cos((k + 1/2) pi i / n): 4/h^2 sin^2((2k + 1) pi / (4n)).
std::vector<double> second_difference_spectrum(std::size_t n, double h, bool pmc) {
  std::vector<double> lambda;
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = pmc ? (2.0 * static_cast<double>(k) + 1.0) * std::numbers::pi / (4.0 * static_cast<double>(n))
                             : static_cast<double>(k) * std::numbers::pi / (2.0 * static_cast<double>(n));
    lambda.push_back(4.0 / (h * h) * std::sin(angle) * std::sin(angle));
  }
  std::sort(lambda.begin(), lambda.end());
  return lambda;
}

std::vector<double> sorted_real_eigenvalues(const Eigen::MatrixXd& a) {
  const Eigen::EigenSolver<Eigen::MatrixXd> solver(a, false);
  std::vector<double> lambda;
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    EXPECT_NEAR(solver.eigenvalues()(i).imag(), 0.0, 1e-9);
    lambda.push_back(solver.eigenvalues()(i).real());
  }
  std::sort(lambda.begin(), lambda.end());
  return lambda;
}

void expect_spectrum(const std::vector<double>& got, const std::vector<double>& want, double scale) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-10 * scale) << "eigenvalue " << i;
}

struct SpectrumCase {
  std::size_t n;
  double h;
  bool pmc;
  bool along_x;
};

class SecondDifference : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(SecondDifference, MatchesTheAnalyticSpectrum) {
  const SpectrumCase c = GetParam();
  const Grid g = c.along_x ? uniform(c.n, 1, c.h, 1.0) : uniform(1, c.n, 1.0, c.h);
  const DerivativeMatrices m = g.build(c.pmc, c.pmc);
  const std::size_t f = c.along_x ? 0 : 2;
  const Eigen::MatrixXd df = dense(m[f]).real();
  const Eigen::MatrixXd db = dense(m[f + 1]).real();
  const std::vector<double> want = second_difference_spectrum(c.n, c.h, c.pmc);
  const double scale = 4.0 / (c.h * c.h);
  expect_spectrum(sorted_real_eigenvalues(-db * df), want, scale);
  // Df*Db shares the spectrum: the dual field with the dual boundary conditions.
  expect_spectrum(sorted_real_eigenvalues(-df * db), want, scale);
}

INSTANTIATE_TEST_SUITE_P(UniformGrids, SecondDifference,
                         ::testing::Values(SpectrumCase{2, 1.0, false, true}, SpectrumCase{7, 0.3, false, true},
                                           SpectrumCase{12, 0.05, true, true}, SpectrumCase{9, 2.5, true, false},
                                           SpectrumCase{10, 0.2, false, false}));

TEST(SecondDifference, TwoDimensionalLaplacianSpectrumIsTheSumOfTheAxisSpectra) {
  // Separation of variables on the tensor-product grid: every sum of one x and
  // one y eigenvalue, which only holds if the neighbour offsets are right.
  const std::size_t nx = 5, ny = 4;
  const double hx = 0.4, hy = 0.7;
  const DerivativeMatrices m = uniform(nx, ny, hx, hy).build(true, false);
  const Eigen::MatrixXd lap =
      -(dense(m[1]).real() * dense(m[0]).real() + dense(m[3]).real() * dense(m[2]).real());
  std::vector<double> want;
  for (double lx : second_difference_spectrum(nx, hx, true)) {
    for (double ly : second_difference_spectrum(ny, hy, false)) want.push_back(lx + ly);
  }
  std::sort(want.begin(), want.end());
  expect_spectrum(sorted_real_eigenvalues(lap), want, 4.0 / (hx * hx));
}

}  // namespace
}  // namespace tessaline_core
