// PML stretching: layer depths on both grids, the polynomial grading, the side
// materials that scale the conductivity, and the diagonal matrices 1/s.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "src/internal_error.hpp"
#include "src/pml.hpp"

namespace tessaline_core {
namespace {

constexpr double C0 = 299792458.0;                                           // m/s
const double OMEGA = 2.0 * std::numbers::pi * C0 / 1.55e-6;                  // 1.55 um light, rad/s
const double OMEGA_EPS0 = OMEGA * EPS0_PER_UM;

MaterialTensor uniform_tensor(std::size_t n, Complex value) {
  const ComplexVector v(n, value);
  return MaterialTensor{v, v, v, v, v, v, v, v, v};
}

// An axis whose forward and backward steps are both `steps`, for create_sfactor.
Axis line_axis(std::span<const double> steps, std::size_t count, std::size_t npml, bool pml_low) {
  return Axis{'x', count, steps, steps, Wall::Electric, npml, pml_low};
}

// The low and high side means along x, then along y.
std::array<Complex, 4> side_averages(std::size_t nx, std::size_t ny, std::size_t npml_x, std::size_t npml_y,
                                     const MaterialTensor& tensor) {
  const Axes axes{Axis{'x', nx, {}, {}, Wall::Electric, npml_x}, Axis{'y', ny, {}, {}, Wall::Electric, npml_y}};
  const std::array<Complex, 2> x = pml_side_averages(axes, 0, tensor);
  const std::array<Complex, 2> y = pml_side_averages(axes, 1, tensor);
  return {x[0], x[1], y[0], y[1]};
}

TEST(PmlConstants, ImpedanceAndPermittivityDescribeTheSameVacuum) {
  // eta0 = mu0 c0 and eps0 = 1 / (mu0 c0^2), so eta0 * eps0 * c0 = 1 (eps0 in F/m).
  EXPECT_NEAR(ETA0 * (EPS0_PER_UM * 1e6) * C0, 1.0, 1e-15);
}

// ---- depths ---------------------------------------------------------------

struct DepthCase {
  const char* name;
  const char* direction;
  std::size_t count, npml;
  bool dmin;
  std::vector<double> depth;  // 0 marks a line outside the layer
};

class SfactorDepths : public ::testing::TestWithParam<DepthCase> {};

TEST_P(SfactorDepths, LinesAtTheirDepthOrUntouched) {
  const DepthCase& c = GetParam();
  // Linear grading without conductivity and kappa_min far from 1: s = 10 + d
  // inside the layer, exactly 1 outside it.
  const double npml = static_cast<double>(c.npml);
  const PmlProfile linear{0.0, 10.0, 10.0 + npml, 1};
  const std::vector<double> steps(c.count + 1, 0.05);
  const ComplexVector s = create_sfactor(c.direction, line_axis(steps, c.count, c.npml, c.dmin),
                                         {Complex(1, 0), Complex(1, 0)}, linear, OMEGA);
  ASSERT_EQ(s.size(), c.depth.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (c.depth[i] == 0.0) {
      EXPECT_EQ(s[i], Complex(1, 0)) << "line " << i;
    } else {
      EXPECT_NEAR(s[i].real(), 10.0 + c.depth[i], 1e-12) << "line " << i;
      EXPECT_EQ(s[i].imag(), 0.0) << "line " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, SfactorDepths,
    ::testing::Values(
        DepthCase{"forward_both_sides", "f", 6, 2, true, {1.5, 0.5, 0, 0, 0.5, 1.5}},
        // Line 4 would sit at depth 0 and stays untouched.
        DepthCase{"backward_both_sides", "b", 6, 2, true, {2, 1, 0, 0, 0, 1}},
        DepthCase{"forward_high_only", "f", 6, 2, false, {0, 0, 0, 0, 0.5, 1.5}},
        DepthCase{"backward_high_only", "b", 6, 2, false, {0, 0, 0, 0, 0, 1}},
        DepthCase{"off", "f", 4, 0, true, {0, 0, 0, 0}},
        DepthCase{"no_lines", "b", 0, 2, true, {}},
        // A layer as thick as the axis: the low side is tested first.
        DepthCase{"forward_full_low", "f", 3, 3, true, {2.5, 1.5, 0.5}},
        DepthCase{"forward_full_high", "f", 3, 3, false, {0.5, 1.5, 2.5}},
        DepthCase{"backward_full_low", "b", 3, 3, true, {3, 2, 1}},
        DepthCase{"backward_full_high", "b", 3, 3, false, {0, 1, 2}},
        // Thicker than the axis: no high side inside the window.
        DepthCase{"forward_thicker_low", "f", 3, 5, true, {4.5, 3.5, 2.5}},
        DepthCase{"backward_thicker_low", "b", 3, 5, true, {5, 4, 3}},
        DepthCase{"forward_thicker_high", "f", 3, 5, false, {0, 0, 0}},
        DepthCase{"backward_thicker_high", "b", 3, 5, false, {0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- grading --------------------------------------------------------------

TEST(SfactorGrading, VacuumDefaultsAtHalfCellDepth) {
  // Distinct outer steps, and one entry past the count: the high side takes the
  // last entry of the list itself.
  const std::vector<double> steps = {0.02, 0.05, 0.05, 0.05, 0.05, 0.04, 0.03};
  const ComplexVector s =
      create_sfactor("f", line_axis(steps, 6, 2, true), {Complex(1, 0), Complex(1, 0)}, PmlProfile{}, OMEGA);
  const double p = 0.25 * 0.25 * 0.25;  // (0.5 / 2)^3
  for (const auto& [line, delta] : {std::pair{1u, 0.02}, std::pair{4u, 0.03}}) {
    const double sigma = 2.0 / (delta * ETA0) * p;
    EXPECT_DOUBLE_EQ(s[line].real(), 1.03125);
    EXPECT_NEAR(s[line].imag(), sigma / OMEGA_EPS0, 1e-15 * sigma / OMEGA_EPS0) << "line " << line;
  }
  const double deep = 0.75 * 0.75 * 0.75;  // depth 1.5
  EXPECT_DOUBLE_EQ(s[0].real(), 1.0 + 2.0 * deep);
  EXPECT_NEAR(s[5].imag(), 2.0 / (0.03 * ETA0) * deep / OMEGA_EPS0, 1e-13);
}

TEST(SfactorGrading, EachGridTakesTheOuterStepsOfItsOwnList) {
  // The forward grid reads the cell widths, the backward grid the centre
  // distances; each side's conductivity scales with 1/delta of its outer entry.
  const std::vector<double> forward = {0.02, 0.1, 0.1, 0.03};
  const std::vector<double> backward = {0.04, 0.1, 0.1, 0.06};
  const Axis axis{'y', 4, forward, backward, Wall::Electric, 2, true};
  struct Case {
    const char* direction;
    std::size_t line;
    double depth, delta;
  };
  for (const Case c : {Case{"f", 0, 1.5, 0.02}, Case{"f", 3, 1.5, 0.03}, Case{"b", 0, 2.0, 0.04},
                       Case{"b", 3, 1.0, 0.06}}) {
    const ComplexVector s = create_sfactor(c.direction, axis, {Complex(1, 0), Complex(1, 0)}, PmlProfile{}, OMEGA);
    const double p = std::pow(c.depth / 2.0, 3);
    const double expected = 2.0 / (c.delta * ETA0) * p / OMEGA_EPS0;
    EXPECT_NEAR(s[c.line].imag(), expected, 1e-14 * expected) << c.direction << " line " << c.line;
  }
}

TEST(SfactorGrading, IntegerOrders) {
  struct Case {
    std::int32_t order;
    double p;  // (0.5 / 2)^order
  };
  for (const Case c : {Case{0, 1.0}, Case{1, 0.25}, Case{3, 1.0 / 64}, Case{4, 1.0 / 256}, Case{-2, 16.0}}) {
    const PmlProfile profile{0.0, 1.5, 3.5, c.order};
    const std::vector<double> steps(6, 0.1);
    const ComplexVector s =
        create_sfactor("f", line_axis(steps, 6, 2, false), {Complex(1, 0), Complex(1, 0)}, profile, OMEGA);
    EXPECT_DOUBLE_EQ(s[4].real(), 1.5 + 2.0 * c.p) << "order " << c.order;
  }
}

TEST(SfactorGrading, SideFactorRotatesTheConductivity) {
  // s = kappa + i sigma q / (omega eps0): q = -i moves the conductivity into the real part.
  const std::vector<double> steps(4, 0.1);
  const PmlProfile profile{};
  const Axis axis = line_axis(steps, 4, 2, true);
  const ComplexVector vac = create_sfactor("b", axis, {Complex(1, 0), Complex(1, 0)}, profile, OMEGA);
  const ComplexVector rot = create_sfactor("b", axis, {Complex(0, -1), Complex(1, 0)}, profile, OMEGA);
  const double kappa = 1.0 + 2.0 * 0.125;  // depth 1 of 2, order 3
  EXPECT_DOUBLE_EQ(rot[1].real(), kappa + vac[1].imag());
  EXPECT_EQ(rot[1].imag(), 0.0);
  EXPECT_EQ(rot[3], vac[3]);  // the high side keeps its own factor
}

TEST(SfactorFailures, UnknownDirectionAndMissingSteps) {
  const std::array<Complex, 2> q = {Complex(1, 0), Complex(1, 0)};
  const std::vector<double> steps(4, 0.1);
  for (const char* direction : {"x", "", "F", "fb"}) {
    try {
      (void)create_sfactor(direction, line_axis(steps, 4, 1, true), q, PmlProfile{}, OMEGA);
      ADD_FAILURE() << "no error for direction '" << direction << "'";
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), "direction value " + std::string(direction) + " not recognized");
    }
  }
  // An empty step list fails cleanly once a line needs it, and is never read otherwise.
  EXPECT_THROW((void)create_sfactor("f", line_axis({}, 4, 1, false), q, PmlProfile{}, OMEGA), InternalError);
  EXPECT_EQ(create_sfactor("f", line_axis({}, 4, 0, true), q, PmlProfile{}, OMEGA), ComplexVector(4, Complex(1, 0)));
}

// ---- side averages --------------------------------------------------------

TEST(PmlAverages, MeanOverAllThreeDiagonalComponentsOfEachRegion) {
  // nx = 4, ny = 3, npml_x = 2, npml_y = 1: x-low is ix < 2, x-high ix >= 3,
  // y-low iy < 1, and y-high (iy >= 3) is empty.
  const std::size_t nx = 4, ny = 3;
  MaterialTensor t = uniform_tensor(nx * ny, Complex(1e3, 1e3));  // off-diagonal components are not read
  for (std::size_t k = 0; k < nx * ny; ++k) {
    t.xx[k] = Complex(static_cast<double>(k), 0);
    t.yy[k] = Complex(0, static_cast<double>(k));
    t.zz[k] = Complex(100, -1);
  }
  auto mean = [&](std::initializer_list<std::size_t> cells) {
    double sum = 0;
    for (std::size_t k : cells) sum += static_cast<double>(k);
    const double n = static_cast<double>(3 * cells.size());
    return Complex((sum + 100.0 * static_cast<double>(cells.size())) / n, (sum - static_cast<double>(cells.size())) / n);
  };
  const std::array<Complex, 4> avg = side_averages(nx, ny, 2, 1, t);
  EXPECT_EQ(avg[0], mean({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(avg[1], mean({9, 10, 11}));
  EXPECT_EQ(avg[2], mean({0, 3, 6, 9}));
  EXPECT_EQ(avg[3], Complex(1, 0));
}

TEST(PmlAverages, RegionsSaturateWhenTheLayerIsThickerThanTheAxis) {
  // npml_x = 5 > nx = 3: x-low takes every cell and x-high starts at ix = 1;
  // npml_y = 2 = ny: y-low takes every cell and y-high starts at iy = 1.
  const std::size_t nx = 3, ny = 2;
  MaterialTensor t = uniform_tensor(nx * ny, Complex(0, 0));
  for (std::size_t k = 0; k < nx * ny; ++k) t.xx[k] = t.yy[k] = t.zz[k] = Complex(static_cast<double>(1u << k), 0);
  const std::array<Complex, 4> avg = side_averages(nx, ny, 5, 2, t);
  EXPECT_EQ(avg[0], Complex(63.0 / 6, 0));
  EXPECT_EQ(avg[1], Complex((4 + 8 + 16 + 32) / 4.0, 0));
  EXPECT_EQ(avg[2], Complex(63.0 / 6, 0));
  EXPECT_EQ(avg[3], Complex((2 + 8 + 32) / 3.0, 0));
}

TEST(PmlAverages, ValuesAreSummedComponentByComponent) {
  // Region x-low = cells 0 and 1. In the order xx0, xx1, yy0, ... the 1 is lost
  // to rounding before 1e16 cancels, so the mean is 0 (cell by cell it would be 1/6).
  MaterialTensor t = uniform_tensor(6, Complex(0, 0));
  t.xx[0] = Complex(1e16, 0);
  t.xx[1] = Complex(1, 0);
  t.yy[0] = Complex(-1e16, 0);
  EXPECT_EQ(side_averages(3, 2, 1, 0, t)[0], Complex(0, 0));
}

TEST(PmlAverages, NoLayerAveragesToOne) {
  const MaterialTensor t = uniform_tensor(6, Complex(4, 2));
  const std::array<Complex, 4> avg = side_averages(3, 2, 0, 0, t);
  for (Complex a : avg) EXPECT_EQ(a, Complex(1, 0));
}

// ---- matrices -------------------------------------------------------------

struct Window {
  std::size_t nx, ny;
  std::vector<double> dlf_x, dlf_y, dlb_x, dlb_y;
  Axes axes(std::size_t npml_x, std::size_t npml_y, bool dmin_x, bool dmin_y) const {
    return {Axis{'x', nx, dlf_x, dlb_x, Wall::Electric, npml_x, dmin_x},
            Axis{'y', ny, dlf_y, dlb_y, Wall::Electric, npml_y, dmin_y}};
  }
  std::array<SparseMatrix, 4> build(std::size_t npml_x, std::size_t npml_y, const MaterialTensor& eps,
                                    const MaterialTensor& mu, bool dmin_x, bool dmin_y) const {
    return create_s_matrices_sparse_with_profile(axes(npml_x, npml_y, dmin_x, dmin_y), eps, mu, PmlProfile{}, OMEGA);
  }
};

Window window(std::size_t nx, std::size_t ny) {
  std::vector<double> x(nx), y(ny);
  for (std::size_t i = 0; i < nx; ++i) x[i] = 0.03 + 0.001 * static_cast<double>(i);
  for (std::size_t i = 0; i < ny; ++i) y[i] = 0.05 + 0.002 * static_cast<double>(i);
  return Window{nx, ny, x, y, x, y};
}

// The diagonal of a matrix that is diagonal and fully stored.
ComplexVector stored_diagonal(const SparseMatrix& m) {
  EXPECT_EQ(m.rows(), m.cols());
  EXPECT_EQ(m.nnz(), m.cols());
  ComplexVector d;
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const ColumnView c = m.column_entries(j);
    EXPECT_EQ(c.size(), 1u);
    if (c.size() == 1) {
      EXPECT_EQ(c.rows[0], j);
      d.push_back(c.values[0]);
    }
  }
  return d;
}

TEST(PmlMatrices, AxisWithoutLayerGetsTheIdentityAndTheOtherItsFactorsPerCell) {
  const Window w = window(3, 5);
  const MaterialTensor vac = uniform_tensor(15, Complex(1, 0));
  const std::array<SparseMatrix, 4> s = w.build(0, 2, vac, vac, false, true);
  for (std::size_t m : {0u, 1u}) {
    for (Complex v : stored_diagonal(s[m])) EXPECT_EQ(v, Complex(1, 0));
  }
  const std::array<Complex, 2> q = {Complex(1, 0), Complex(1, 0)};
  const ComplexVector yf = create_sfactor("f", line_axis(w.dlf_y, 5, 2, true), q, PmlProfile{}, OMEGA);
  const ComplexVector yb = create_sfactor("b", line_axis(w.dlb_y, 5, 2, true), q, PmlProfile{}, OMEGA);
  const ComplexVector df = stored_diagonal(s[2]);
  const ComplexVector db = stored_diagonal(s[3]);
  ASSERT_EQ(df.size(), 15u);
  ASSERT_EQ(db.size(), 15u);
  for (std::size_t k = 0; k < 15; ++k) {
    // Cell k = iy + ny*ix takes the factor of its y line.
    EXPECT_EQ(df[k], complex_recip(yf[k % 5])) << k;
    EXPECT_EQ(db[k], complex_recip(yb[k % 5])) << k;
  }
  EXPECT_NE(df[0], Complex(1, 0));
  EXPECT_EQ(df[2], Complex(1, 0));
}

TEST(PmlMatrices, AttenuationIsTheSameWhateverTheIndexOfTheSideMaterial) {
  // A plane wave exp(-i n k0 s x) decays at the rate n k0 Im s; the conductivity
  // is divided by the side index n, so that rate does not depend on the material.
  const Window w = window(6, 1);
  const MaterialTensor mu = uniform_tensor(6, Complex(1, 0));
  const ComplexVector vacuum = stored_diagonal(w.build(2, 0, uniform_tensor(6, Complex(1, 0)), mu, true, false)[0]);
  for (double n : {1.5, 2.0, 3.5}) {
    const ComplexVector inv_s = stored_diagonal(w.build(2, 0, uniform_tensor(6, Complex(n * n, 0)), mu, true, false)[0]);
    for (std::size_t line : {0u, 1u, 4u, 5u}) {
      const Complex s = complex_recip(inv_s[line]);
      const Complex s_vac = complex_recip(vacuum[line]);
      EXPECT_NEAR(s.real(), s_vac.real(), 1e-14) << "n " << n << " line " << line;
      EXPECT_NEAR(n * s.imag(), s_vac.imag(), 1e-12 * s_vac.imag()) << "n " << n << " line " << line;
    }
  }
}

TEST(PmlMatrices, EachSideUsesItsOwnMaterial) {
  // Low x side n = 2 (eps 4), high x side n = 3 (mu 9), interior anything.
  const Window w = window(6, 2);
  MaterialTensor eps = uniform_tensor(12, Complex(7, 0));
  MaterialTensor mu = uniform_tensor(12, Complex(1, 0));
  for (std::size_t k = 0; k < 4; ++k) eps.xx[k] = eps.yy[k] = eps.zz[k] = Complex(4, 0);
  for (std::size_t k = 10; k < 12; ++k) mu.xx[k] = mu.yy[k] = mu.zz[k] = Complex(9, 0), eps.xx[k] = eps.yy[k] = eps.zz[k] = Complex(1, 0);
  const MaterialTensor vac = uniform_tensor(12, Complex(1, 0));
  const ComplexVector got = stored_diagonal(w.build(2, 0, eps, mu, true, false)[1]);
  const ComplexVector ref = stored_diagonal(w.build(2, 0, vac, vac, true, false)[1]);
  // Backward grid: lines 0, 1 low side, line 5 high side (cells k = 2 ix + iy).
  for (const auto& [k, n] : {std::pair{0u, 2.0}, std::pair{3u, 2.0}, std::pair{10u, 3.0}, std::pair{11u, 3.0}}) {
    EXPECT_NEAR(n * complex_recip(got[k]).imag(), complex_recip(ref[k]).imag(), 1e-12) << "cell " << k;
  }
  EXPECT_EQ(got[6], Complex(1, 0));
}

TEST(PmlMatrices, ZeroOmegaGivesNonFiniteFactorsWithoutFailing) {
  const Window w = window(4, 1);
  const MaterialTensor vac = uniform_tensor(4, Complex(1, 0));
  const std::array<SparseMatrix, 4> s =
      create_s_matrices_sparse_with_profile(w.axes(1, 0, false, false), vac, vac, PmlProfile{}, 0.0);
  const ComplexVector d = stored_diagonal(s[0]);
  EXPECT_FALSE(std::isfinite(complex_recip(d[3]).imag()));
  EXPECT_EQ(d[0], Complex(1, 0));
}

}  // namespace
}  // namespace tessaline_core
