// Power normalisation, Lorentz products and orthogonalisation of mode fields.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "src/mode_fields.hpp"
#include "src/mode_solver.hpp"

using namespace tessaline_core;

namespace {

ModeFields random_mode(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> g;
  auto list = [&] {
    ComplexVector v(n);
    for (auto& z : v) z = Complex(g(gen), g(gen));
    return v;
  };
  ModeFields m;
  m.ex = list();
  m.ey = list();
  m.ez = list();
  m.hx = list();
  m.hy = list();
  m.hz = list();
  return m;
}

ModeFields single_cell_mode(Complex ex, Complex hy) {
  ModeFields m;
  m.ex = {ex};
  m.ey = {Complex(0, 0)};
  m.ez = {Complex(0, 0)};
  m.hx = {Complex(0, 0)};
  m.hy = {hy};
  m.hz = {Complex(0, 0)};
  return m;
}

ModeFields scaled(ModeFields m, Complex w) {
  for (ComplexVector* v : {&m.ex, &m.ey, &m.ez, &m.hx, &m.hy, &m.hz})
    for (auto& z : *v) z *= w;
  return m;
}

double max_abs_diff(const ComplexVector& a, const ComplexVector& b) {
  double d = 0;
  for (std::size_t k = 0; k < a.size(); ++k) d = std::max(d, std::abs(a[k] - b[k]));
  return d;
}

const std::vector<double> kOneArea{1.0};

}  // namespace

TEST(CollectModeFields, RegroupsRecordsPerComponent) {
  EXPECT_TRUE(collect_mode_fields({}).at(5).empty());
  std::vector<ModeFields> modes;
  for (int m = 0; m < 3; ++m) modes.push_back(random_mode(4, static_cast<unsigned>(m)));
  const std::vector<ModeFields> copy = modes;
  const FieldComponents fields = collect_mode_fields(std::move(modes));
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(fields[0][m], copy[m].ex);
    EXPECT_EQ(fields[2][m], copy[m].ez);
    EXPECT_EQ(fields[3][m], copy[m].hx);
    EXPECT_EQ(fields[5][m], copy[m].hz);
  }
}

TEST(PowerNormalisation, ScalesToUnitMagnitudeKeepingPhase) {
  ModeFields m = single_cell_mode(Complex(4, 3), Complex(1, 0));
  EXPECT_EQ(power_flux(m, kOneArea), Complex(4, 3));
  normalize_to_unit_power(m, kOneArea);
  const Complex p = power_flux(m, kOneArea);
  EXPECT_NEAR(p.real(), 0.8, 1e-15);
  EXPECT_NEAR(p.imag(), 0.6, 1e-15);
}

TEST(PowerNormalisation, NearZeroPowerLeavesModeUnchanged) {
  struct Case {
    double power;
    bool scaled;
  };
  for (const Case c : {Case{0.0, false}, Case{1e-16, false}, Case{1e-15, true}}) {
    ModeFields m = single_cell_mode(Complex(c.power, 0), Complex(1, 0));
    normalize_to_unit_power(m, kOneArea);
    EXPECT_EQ(m.ex[0] != Complex(c.power, 0), c.scaled) << c.power;
  }
}

TEST(LorentzProducts, TransformUnderComplexScaling) {
  const std::vector<double> areas{0.5, 1.0, 2.0, 0.25};
  const ModeFields a = random_mode(4, 7);
  const Complex w(0.3, -1.7);
  const ModeFields b = scaled(a, w);
  const Complex p = power_flux(a, areas);
  EXPECT_NEAR(std::abs(power_flux(b, areas) - std::norm(w) * p), 0.0, 1e-12 * std::abs(p));
  const Complex s = lorentz_overlap(a, a, areas);
  EXPECT_NEAR(std::abs(lorentz_overlap(b, b, areas) - w * w * s), 0.0, 1e-12 * std::abs(s));
  // Multiplying by i flips the sign of the unconjugated self product.
  EXPECT_NEAR(std::abs(lorentz_overlap(scaled(a, Complex(0, 1)), scaled(a, Complex(0, 1)), areas) + s), 0.0,
              1e-12 * std::abs(s));
  const ModeFields c = random_mode(4, 8);
  EXPECT_NEAR(std::abs(lorentz_overlap(a, c, areas) - lorentz_overlap(c, a, areas)), 0.0, 1e-12);
  EXPECT_EQ(power_flux(a, {}), Complex(0, 0));
  EXPECT_EQ(lorentz_overlap(a, c, {}), Complex(0, 0));
}

TEST(LorentzOrthogonalisation, EmptyAndSingleMode) {
  std::vector<ModeFields> none;
  const auto empty = lorentz_orthogonalize_and_normalize(none, {});
  EXPECT_TRUE(empty.power_magnitudes.empty());
  EXPECT_EQ(empty.max_cross_overlap, 0.0);

  const std::vector<double> areas(5, 0.2);
  std::vector<ModeFields> one{random_mode(5, 3)};
  const auto d = lorentz_orthogonalize_and_normalize(one, areas);
  EXPECT_EQ(d.max_cross_overlap, 0.0);
  EXPECT_NEAR(d.power_magnitudes.at(0), 1.0, 1e-14);
  // The largest electric value is real and positive.
  Complex largest(0, 0);
  for (const ComplexVector* v : {&one[0].ex, &one[0].ey, &one[0].ez})
    for (Complex z : *v)
      if (std::norm(z) > std::norm(largest)) largest = z;
  EXPECT_GT(largest.real(), 0.0);
  EXPECT_NEAR(largest.imag(), 0.0, 1e-15 * largest.real());
}

TEST(LorentzOrthogonalisation, ProjectsOutEarlierModes) {
  const std::vector<double> areas{0.5, 1.0, 2.0, 0.25, 1.5, 0.75};
  std::vector<ModeFields> modes{random_mode(6, 11), random_mode(6, 12), random_mode(6, 13)};
  const auto d = lorentz_orthogonalize_and_normalize(modes, areas);
  EXPECT_LT(d.max_cross_overlap, 1e-13);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    EXPECT_NEAR(d.power_magnitudes[i], 1.0, 1e-13);
    EXPECT_EQ(d.self_overlaps[i], lorentz_overlap(modes[i], modes[i], areas));
  }
}

TEST(LorentzOrthogonalisation, DuplicateModeCollapsesAndIsSkipped) {
  const std::vector<double> areas(4, 1.0);
  std::vector<ModeFields> modes{random_mode(4, 21), random_mode(4, 21)};
  const auto d = lorentz_orthogonalize_and_normalize(modes, areas);
  EXPECT_LT(d.power_magnitudes[1], 1e-14);
  EXPECT_LT(std::abs(d.self_overlaps[1]), 1e-14);
  EXPECT_EQ(d.max_cross_overlap, 0.0);
}

TEST(LorentzOrthogonalisation, OutputIndependentOfInputScale) {
  const std::vector<double> areas{0.5, 1.0, 2.0, 0.25};
  std::vector<ModeFields> plain{random_mode(4, 31), random_mode(4, 32)};
  std::vector<ModeFields> rescaled{plain[0], scaled(plain[1], Complex(-2.5, 0.7))};
  (void)lorentz_orthogonalize_and_normalize(plain, areas);
  (void)lorentz_orthogonalize_and_normalize(rescaled, areas);
  EXPECT_LT(max_abs_diff(plain[1].ex, rescaled[1].ex), 1e-12);
  EXPECT_LT(max_abs_diff(plain[1].hz, rescaled[1].hz), 1e-12);
}

TEST(PrincipalSqrt, BranchRules) {
  struct Case {
    Complex z, root;
  };
  const Case cases[] = {
      {{2.25, 0.0}, {1.5, 0.0}},    {{-4.0, 0.0}, {0.0, 2.0}},    {{-0.0, 0.0}, {0.0, 0.0}},
      {{0.0, 2.0}, {1.0, 1.0}},     {{0.0, -2.0}, {1.0, -1.0}},   {{-4.0, -0.0}, {0.0, 2.0}},
  };
  for (const Case& c : cases) EXPECT_EQ(principal_sqrt(c.z), c.root) << c.z;
  const Complex n(1.5, 0.01);
  const Complex r = principal_sqrt(n * n);
  EXPECT_NEAR(r.real(), 1.5, 1e-15);
  EXPECT_NEAR(r.imag(), 0.01, 1e-15);
}
