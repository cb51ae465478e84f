// Eigenproblem operators, checked against physics that none of this code produces:
// plane waves along z in arbitrary tensors, Maxwell's curl equations with the
// longitudinal components eliminated, the closed-form spectrum of a homogeneous
// metallic guide, and the relation between the first- and second-order operators.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "src/derivatives.hpp"
#include "src/operators.hpp"

namespace tessaline_core {
namespace {

using Eigen::Index;
using Eigen::Matrix3cd;
using Eigen::MatrixXcd;

const Complex I1(0.0, 1.0);

Index idx(std::size_t i) { return static_cast<Index>(i); }

MatrixXcd dense(const SparseMatrix& m) {
  MatrixXcd d = MatrixXcd::Zero(idx(m.rows()), idx(m.cols()));
  for (std::size_t j = 0; j < m.cols(); ++j) {
    const ColumnView c = m.column_entries(j);
    for (std::size_t p = 0; p < c.size(); ++p) d(idx(c.rows[p]), idx(j)) = c.values[p];
  }
  return d;
}

// Block (p, q) of size n x n of a dense matrix.
MatrixXcd block(const MatrixXcd& m, std::size_t n, std::size_t p, std::size_t q) {
  return m.block(idx(p * n), idx(q * n), idx(n), idx(n));
}

void expect_no_stored_zero(const SparseMatrix& m, const std::string& name) {
  for (Complex v : m.values()) {
    if (is_exact_zero(v)) {
      ADD_FAILURE() << name << " stores an exact zero";
      return;
    }
  }
}

// Exact equality of two dense matrices, reporting the first differing entry.
void expect_exactly_equal(const MatrixXcd& actual, const MatrixXcd& expected, const std::string& what) {
  ASSERT_EQ(actual.rows(), expected.rows()) << what;
  ASSERT_EQ(actual.cols(), expected.cols()) << what;
  for (Index j = 0; j < actual.cols(); ++j) {
    for (Index i = 0; i < actual.rows(); ++i) {
      if (actual(i, j) != expected(i, j)) {
        ADD_FAILURE() << what << ": entry (" << i << ", " << j << ") is " << actual(i, j) << ", expected "
                      << expected(i, j);
        return;
      }
    }
  }
}

void expect_identical(const SparseMatrix& a, const SparseMatrix& b, const std::string& what) {
  EXPECT_EQ(a.rows(), b.rows()) << what;
  EXPECT_EQ(a.cols(), b.cols()) << what;
  EXPECT_EQ(a.col_ptr(), b.col_ptr()) << what;
  EXPECT_EQ(a.row_indices(), b.row_indices()) << what;
  ASSERT_EQ(a.values().size(), b.values().size()) << what;
  EXPECT_EQ(0, std::memcmp(a.values().data(), b.values().data(), a.values().size() * sizeof(Complex))) << what;
}

std::vector<Complex> eigenvalues(const MatrixXcd& m) {
  Eigen::ComplexEigenSolver<MatrixXcd> solver(m, false);
  EXPECT_EQ(solver.info(), Eigen::Success);
  const Eigen::VectorXcd v = solver.eigenvalues();
  return std::vector<Complex>(v.data(), v.data() + v.size());
}

// Pairs every expected value with the nearest unused computed one; the two lists
// are the same multiset when every pair lies within tol of each other.
void expect_same_spectrum(std::vector<Complex> computed, const std::vector<Complex>& expected, double tol) {
  ASSERT_EQ(computed.size(), expected.size());
  for (Complex e : expected) {
    auto nearest = std::min_element(computed.begin(), computed.end(),
                                    [&](Complex a, Complex b) { return std::abs(a - e) < std::abs(b - e); });
    ASSERT_LT(std::abs(*nearest - e), tol) << "no computed eigenvalue near " << e << "; nearest " << *nearest;
    computed.erase(nearest);
  }
}

double largest_magnitude(const std::vector<Complex>& values) {
  double m = 0.0;
  for (Complex v : values) m = std::max(m, std::abs(v));
  return m;
}

// {+sqrt(b), -sqrt(b)} for every b: the first-order eigenvalues of a squared spectrum.
std::vector<Complex> signed_roots(const std::vector<Complex>& squares) {
  std::vector<Complex> roots;
  for (Complex b : squares) {
    roots.push_back(std::sqrt(b));
    roots.push_back(-std::sqrt(b));
  }
  return roots;
}

// ---- materials ----

MaterialTensor uniform_tensor(std::size_t n, const Matrix3cd& t) {
  auto fill = [n](Complex v) { return ComplexVector(n, v); };
  return MaterialTensor{fill(t(0, 0)), fill(t(0, 1)), fill(t(0, 2)), fill(t(1, 0)), fill(t(1, 1)),
                        fill(t(1, 2)), fill(t(2, 0)), fill(t(2, 1)), fill(t(2, 2))};
}

Matrix3cd diagonal_tensor(Complex xx, Complex yy, Complex zz) {
  Matrix3cd t = Matrix3cd::Zero();
  t(0, 0) = xx;
  t(1, 1) = yy;
  t(2, 2) = zz;
  return t;
}

MaterialTensor isotropic(std::size_t n, Complex value) { return uniform_tensor(n, diagonal_tensor(value, value, value)); }

Complex random_complex(std::mt19937& rng, double lo, double hi) {
  std::uniform_real_distribution<double> u(lo, hi);
  const double re = u(rng);
  return {re, u(rng)};
}

// A different full tensor in every cell; the diagonal is kept away from zero.
MaterialTensor random_full_tensor(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  MaterialTensor t;
  for (ComplexVector* c : {&t.xx, &t.xy, &t.xz, &t.yx, &t.yy, &t.yz, &t.zx, &t.zy, &t.zz}) c->resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (ComplexVector* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) (*c)[k] = random_complex(rng, -0.7, 0.7);
    for (ComplexVector* c : {&t.xx, &t.yy, &t.zz}) (*c)[k] = random_complex(rng, 1.5, 3.0);
  }
  return t;
}

// A different diagonal tensor in every cell.
MaterialTensor random_diagonal_tensor(std::size_t n, unsigned seed) {
  MaterialTensor t = random_full_tensor(n, seed);
  for (ComplexVector* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) c->assign(n, Complex(0.0, 0.0));
  return t;
}

// ---- derivative matrices ----

DerivativeMatrices empty_derivatives(std::size_t n) {
  return {SparseMatrix::zeros(n, n), SparseMatrix::zeros(n, n), SparseMatrix::zeros(n, n), SparseMatrix::zeros(n, n)};
}

// Four unrelated sparse n x n matrices with generic values: identities that hold for
// them hold for any derivative matrices, whatever the grid, walls or PML.
DerivativeMatrices random_derivatives(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> column(0, n - 1);
  DerivativeMatrices d;
  for (SparseMatrix& m : d) {
    std::vector<Triplet> triplets;
    for (std::size_t i = 0; i < n; ++i) {
      for (int e = 0; e < 2; ++e) triplets.push_back({i, column(rng), random_complex(rng, 0.5, 2.0)});
    }
    m = SparseMatrix::from_triplets(n, n, std::move(triplets));
  }
  return d;
}

struct UniformGrid {
  std::size_t nx, ny;
  double hx, hy;
  bool pmc_x, pmc_y;
  std::size_t cells() const { return nx * ny; }
  DerivativeMatrices derivatives() const {
    const std::vector<double> x(nx, hx), y(ny, hy);
    return create_d_matrices_sparse(Axes{Axis{'x', nx, x, x, pmc_x ? Wall::Magnetic : Wall::Electric},
                                         Axis{'y', ny, y, y, pmc_y ? Wall::Magnetic : Wall::Electric}});
  }
};

// ---- reciprocals of the longitudinal components ----

// The diagonal-material operators and the drivers take 1/zz as (a - bi)/(a^2 + b^2),
// the tensorial coefficients as the quotient 1/(a + bi); the two differ only in a
// zero's sign and where a part is infinite.
TEST(Reciprocals, ConjugateFormAndQuotientDifferOnlyInSignedZerosAndInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Complex z;
    Complex conjugate_form;
    Complex quotient;
  };
  const Case cases[] = {
      {{3.0, 4.0}, {0.12, -0.16}, {0.12, -0.16}},
      {{2.0, 0.0}, {0.5, -0.0}, {0.5, 0.0}},
      {{-2.0, 0.0}, {-0.5, -0.0}, {-0.5, -0.0}},
      {{0.0, inf}, {0.0, std::nan("")}, {std::nan(""), std::nan("")}},
  };
  auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  };
  for (const Case& c : cases) {
    const Complex conj = conjugate_reciprocal(c.z), quot = complex_recip(c.z);
    EXPECT_TRUE(same(conj.real(), c.conjugate_form.real()) && same(conj.imag(), c.conjugate_form.imag()))
        << c.z << " -> " << conj;
    EXPECT_TRUE(same(quot.real(), c.quotient.real()) && same(quot.imag(), c.quotient.imag())) << c.z << " -> " << quot;
  }
  // The matrix takes the conjugate form: an infinite imaginary part leaves a real part of 0.
  const SparseMatrix inverse = conjugate_reciprocal_diagonal(ComplexVector{{0.0, inf}, {4.0, 0.0}});
  ASSERT_EQ(inverse.nnz(), 2u);
  EXPECT_EQ(inverse.values()[0].real(), 0.0);
  EXPECT_TRUE(std::isnan(inverse.values()[0].imag()));
  EXPECT_EQ(inverse.values()[1], Complex(0.25, 0.0));
}

// ---- the single cell: no derivative terms, only the material ----

TEST(DiagonalOperators, VacuumCellIsMinusIdentity) {
  const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(isotropic(1, 1.0), isotropic(1, 1.0),
                                                                         empty_derivatives(1));
  MatrixXcd minus_identity = -MatrixXcd::Identity(2, 2);
  MatrixXcd cross(2, 2);
  cross << 0.0, 1.0, -1.0, 0.0;
  expect_exactly_equal(dense(ops.op), minus_identity, "op");
  EXPECT_EQ(ops.op.nnz(), 2u);
  expect_exactly_equal(dense(ops.mu_cross), cross, "mu_cross");
  expect_exactly_equal(dense(ops.eps_cross), cross, "eps_cross");
  expect_exactly_equal(dense(ops.h_from_e), cross, "h_from_e");
  EXPECT_EQ(ops.grad_eps_curl.nnz(), 0u);
  EXPECT_EQ(ops.grad_mu_curl.nnz(), 0u);
}

TEST(TensorialOperator, VacuumCellCouplesEachFieldToItsPartner) {
  const SparseMatrix t = assemble_sparse_tensorial_operator(isotropic(1, 1.0), isotropic(1, 1.0),
                                                            empty_derivatives(1));
  MatrixXcd expected = MatrixXcd::Zero(4, 4);
  expected(0, 3) = -I1;
  expected(1, 2) = I1;
  expected(2, 1) = -I1;
  expected(3, 0) = I1;
  expect_exactly_equal(dense(t), expected, "tensorial vacuum cell");
  EXPECT_EQ(t.nnz(), 4u);
}

// Off-diagonal components that the diagonal operator must never read: NaN and
// infinity would poison every entry they touched.
void poison_off_diagonals(MaterialTensor& t) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (ComplexVector* c : {&t.xy, &t.xz, &t.yx}) c->assign(c->size(), Complex(nan, 1.0));
  for (ComplexVector* c : {&t.yz, &t.zx, &t.zy}) c->assign(c->size(), Complex(inf, -inf));
}

struct CellMaterial {
  const char* name;
  Complex eps_xx, eps_yy, eps_zz, mu_xx, mu_yy, mu_zz;
};

class DiagonalCell : public ::testing::TestWithParam<CellMaterial> {};

// With no derivative terms the operator is -diag(mu_yy*eps_xx, mu_xx*eps_yy): Ex is
// the field driven by eps_xx and sees mu_yy through the Hy it makes, and vice versa.
TEST_P(DiagonalCell, MaterialTermPairsEachFieldWithTheCrossedPermeability) {
  const CellMaterial& c = GetParam();
  MaterialTensor eps = uniform_tensor(1, diagonal_tensor(c.eps_xx, c.eps_yy, c.eps_zz));
  MaterialTensor mu = uniform_tensor(1, diagonal_tensor(c.mu_xx, c.mu_yy, c.mu_zz));
  poison_off_diagonals(eps);
  poison_off_diagonals(mu);
  const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, empty_derivatives(1));
  MatrixXcd expected = MatrixXcd::Zero(2, 2);
  expected(0, 0) = -(c.mu_yy * c.eps_xx);
  expected(1, 1) = -(c.mu_xx * c.eps_yy);
  expect_exactly_equal(dense(ops.op), expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Materials, DiagonalCell,
    ::testing::Values(CellMaterial{"uniaxial", 2.25, 4.0, 3.0, 1.0, 1.0, 1.0},
                      CellMaterial{"lossy_magnetic", {2.0, 0.3}, {5.0, -0.1}, 7.0, {1.5, 0.2}, 0.5, 3.0},
                      CellMaterial{"negative_index", -2.0, -3.0, -1.0, -1.0, -0.5, -2.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A plane wave along z in a homogeneous cell: D_z = B_z = 0 leaves the transverse
// tensors ((T^-1)_tt)^-1, and beta*R*e = -mu_t*h, beta*R*h = eps_t*e with
// R = [[0, 1], [-1, 0]] give beta^2 as the eigenvalues of -R*mu_t*R*eps_t.
Eigen::Matrix2cd transverse_response(const Matrix3cd& t) {
  return t.inverse().topLeftCorner<2, 2>().inverse();
}

std::vector<Complex> plane_wave_beta_squared(const Matrix3cd& eps, const Matrix3cd& mu) {
  Eigen::Matrix2cd r;
  r << 0.0, 1.0, -1.0, 0.0;
  const Eigen::Matrix2cd m = -(r * transverse_response(mu) * r * transverse_response(eps));
  return eigenvalues(m);
}

struct CellTensors {
  const char* name;
  Matrix3cd eps, mu;
};

Matrix3cd tensor3(std::initializer_list<Complex> row_major) {
  Matrix3cd t;
  auto it = row_major.begin();
  for (Index i = 0; i < 3; ++i)
    for (Index j = 0; j < 3; ++j) t(i, j) = *it++;
  return t;
}

class TensorialCell : public ::testing::TestWithParam<CellTensors> {};

TEST_P(TensorialCell, EigenvaluesAreThePlaneWavePropagationConstants) {
  const CellTensors& c = GetParam();
  const SparseMatrix t = assemble_sparse_tensorial_operator(uniform_tensor(1, c.eps), uniform_tensor(1, c.mu),
                                                            empty_derivatives(1));
  const std::vector<Complex> expected = signed_roots(plane_wave_beta_squared(c.eps, c.mu));
  expect_same_spectrum(eigenvalues(dense(t)), expected, 1e-12 * (1.0 + largest_magnitude(expected)));
}

const Complex J(0.0, 1.0);
INSTANTIATE_TEST_SUITE_P(
    Tensors, TensorialCell,
    ::testing::Values(
        CellTensors{"biaxial", diagonal_tensor(2.0, 3.0, 4.0), diagonal_tensor(1.0, 1.0, 1.0)},
        CellTensors{"tilted_crystal", tensor3({2.5, 0.0, 0.6, 0.0, 2.0, 0.0, 0.6, 0.0, 3.1}),
                    diagonal_tensor(1.0, 1.0, 1.0)},
        CellTensors{"gyrotropic", tensor3({2.0, 0.4 * J, 0.1, -0.4 * J, 2.0, 0.2, 0.1, 0.2, 2.5}),
                    tensor3({1.2, 0.0, 0.3 * J, 0.0, 1.0, 0.0, -0.3 * J, 0.0, 1.1})},
        CellTensors{"general_lossy",
                    tensor3({{2.0, 0.1}, {0.3, -0.2}, {0.5, 0.1}, {-0.2, 0.4}, {3.0, 0.2}, {0.1, 0.3},
                             {0.4, -0.3}, {0.2, 0.1}, {2.5, 0.05}}),
                    tensor3({{1.1, 0.02}, 0.2, {0.1, 0.1}, 0.05, {0.9, 0.0}, {-0.2, 0.1}, {0.3, 0.0},
                             {0.1, -0.1}, {1.3, 0.1}})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- any derivative matrices ----

// The tensorial operator from Maxwell's curl equations in the normalisation of the
// solver, curl E = mu*h and curl h = eps*E with d/dz = i*beta, written on the six
// components and reduced to [Ex; Ey; Hx; Hy] by solving the two z equations for Ez
// and Hz. Nothing here uses the ratio and reduced coefficients of the operator.
MatrixXcd maxwell_tensorial_operator(const MaterialTensor& eps, const MaterialTensor& mu,
                                     const DerivativeMatrices& d) {
  const std::size_t n = eps.xx.size();
  const Index ni = idx(n);
  auto diag = [](const ComplexVector& v) {
    return MatrixXcd(Eigen::Map<const Eigen::VectorXcd>(v.data(), idx(v.size())).asDiagonal());
  };
  const MatrixXcd dxf = dense(d[0]), dxb = dense(d[1]), dyf = dense(d[2]), dyb = dense(d[3]);
  const MatrixXcd zero = MatrixXcd::Zero(ni, ni), id = MatrixXcd::Identity(ni, ni);
  auto row = [&](const MatrixXcd& a, const MatrixXcd& b, const MatrixXcd& c, const MatrixXcd& e) {
    MatrixXcd r(ni, 4 * ni);
    r << a, b, c, e;
    return r;
  };
  const MatrixXcd ex = row(id, zero, zero, zero), ey = row(zero, id, zero, zero);
  const MatrixXcd hx = row(zero, zero, id, zero), hy = row(zero, zero, zero, id);
  // (eps E)_z = (curl h)_z = Dxb*Hy - Dyb*Hx and (mu h)_z = (curl E)_z = Dxf*Ey - Dyf*Ex.
  const MatrixXcd ez = diag(eps.zz).inverse() * (dxb * hy - dyb * hx - diag(eps.zx) * ex - diag(eps.zy) * ey);
  const MatrixXcd hz = diag(mu.zz).inverse() * (dxf * ey - dyf * ex - diag(mu.zx) * hx - diag(mu.zy) * hy);
  const MatrixXcd mu_h_x = diag(mu.xx) * hx + diag(mu.xy) * hy + diag(mu.xz) * hz;
  const MatrixXcd mu_h_y = diag(mu.yx) * hx + diag(mu.yy) * hy + diag(mu.yz) * hz;
  const MatrixXcd eps_e_x = diag(eps.xx) * ex + diag(eps.xy) * ey + diag(eps.xz) * ez;
  const MatrixXcd eps_e_y = diag(eps.yx) * ex + diag(eps.yy) * ey + diag(eps.yz) * ez;
  // The transverse equations: (curl E)_y = dz Ex - Dxf Ez, (curl E)_x = Dyf Ez - dz Ey, and
  // likewise for h with the backward matrices.
  MatrixXcd dz(4 * ni, 4 * ni);
  dz << dxf * ez + mu_h_y, dyf * ez - mu_h_x, dxb * hz + eps_e_y, dyb * hz - eps_e_x;
  return -I1 * dz;
}

TEST(TensorialOperator, IsMaxwellsCurlEquationsWithTheLongitudinalFieldsEliminated) {
  const std::size_t n = 7;
  const MaterialTensor eps = random_full_tensor(n, 11);
  const MaterialTensor mu = random_full_tensor(n, 12);
  const DerivativeMatrices d = random_derivatives(n, 13);
  const MatrixXcd t = dense(assemble_sparse_tensorial_operator(eps, mu, d));
  const MatrixXcd expected = maxwell_tensorial_operator(eps, mu, d);
  EXPECT_LT((t - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
}

// Exchanging eps with mu and each forward matrix with the backward one of its axis is
// the duality E <-> h of the curl equations: it moves block (p, q) to (p+2, q+2).
TEST(TensorialOperator, DualityExchangesTheElectricAndMagneticBlocks) {
  const std::size_t n = 6;
  const MaterialTensor eps = random_full_tensor(n, 21);
  const MaterialTensor mu = random_full_tensor(n, 22);
  const DerivativeMatrices d = random_derivatives(n, 23);
  const DerivativeMatrices swapped = {d[1], d[0], d[3], d[2]};
  const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, d);
  const SparseMatrix dual = assemble_sparse_tensorial_operator(mu, eps, swapped);
  EXPECT_EQ(t.nnz(), dual.nnz());
  const MatrixXcd a = dense(t), b = dense(dual);
  for (std::size_t p = 0; p < 4; ++p) {
    for (std::size_t q = 0; q < 4; ++q) {
      expect_exactly_equal(block(b, n, p, q), block(a, n, (p + 2) % 4, (q + 2) % 4),
                           "dual block (" + std::to_string(p) + ", " + std::to_string(q) + ")");
    }
  }
}

// For diagonal tensors the first-order operator is -i*[[0, P], [Q, 0]], with P the
// field that mu_cross + grad_eps_curl builds from h and Q = h_from_e; the second-order
// operator is made of these very matrices, so they must agree to the last bit.
TEST(DiagonalOperators, BlocksAreThoseOfTheFirstOrderOperator) {
  const std::size_t n = 6;
  const MaterialTensor eps = random_diagonal_tensor(n, 31);
  const MaterialTensor mu = random_diagonal_tensor(n, 32);
  const DerivativeMatrices d = random_derivatives(n, 33);
  const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
  const MatrixXcd t = dense(assemble_sparse_tensorial_operator(eps, mu, d));
  const Index m = idx(2 * n);
  MatrixXcd eps_cross = MatrixXcd::Zero(m, m);
  for (std::size_t k = 0; k < n; ++k) {
    eps_cross(idx(k), idx(n + k)) = eps.yy[k];
    eps_cross(idx(n + k), idx(k)) = -eps.xx[k];
  }
  expect_exactly_equal(dense(ops.eps_cross), eps_cross, "eps_cross");
  expect_exactly_equal(dense(ops.h_from_e), dense(ops.eps_cross) + dense(ops.grad_mu_curl), "h_from_e");
  expect_exactly_equal(t.topRightCorner(m, m), -I1 * (dense(ops.mu_cross) + dense(ops.grad_eps_curl)), "E from h");
  expect_exactly_equal(t.bottomLeftCorner(m, m), -I1 * dense(ops.h_from_e), "h from E");
  EXPECT_EQ(t.topLeftCorner(m, m).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(t.bottomRightCorner(m, m).cwiseAbs().maxCoeff(), 0.0);
}

TEST(DiagonalOperators, OffDiagonalComponentsAreNotRead) {
  const std::size_t n = 6;
  const MaterialTensor eps = random_diagonal_tensor(n, 41);
  const MaterialTensor mu = random_diagonal_tensor(n, 42);
  const DerivativeMatrices d = random_derivatives(n, 43);
  MaterialTensor eps_full = random_full_tensor(n, 44);
  MaterialTensor mu_full = random_full_tensor(n, 45);
  for (auto [full, diag] : {std::pair{&eps_full, &eps}, std::pair{&mu_full, &mu}}) {
    full->xx = diag->xx;
    full->yy = diag->yy;
    full->zz = diag->zz;
  }
  MaterialTensor eps_poisoned = eps, mu_poisoned = mu;
  poison_off_diagonals(eps_poisoned);
  poison_off_diagonals(mu_poisoned);
  const SparseDiagonalOperators a = assemble_sparse_diagonal_operators(eps, mu, d);
  for (const auto& [e, m] : {std::pair{&eps_full, &mu_full}, std::pair{&eps_poisoned, &mu_poisoned}}) {
    const SparseDiagonalOperators b = assemble_sparse_diagonal_operators(*e, *m, d);
    expect_identical(a.mu_cross, b.mu_cross, "mu_cross");
    expect_identical(a.grad_eps_curl, b.grad_eps_curl, "grad_eps_curl");
    expect_identical(a.eps_cross, b.eps_cross, "eps_cross");
    expect_identical(a.grad_mu_curl, b.grad_mu_curl, "grad_mu_curl");
    expect_identical(a.h_from_e, b.h_from_e, "h_from_e");
    expect_identical(a.op, b.op, "op");
  }
}

// The driver rebuilds the two maps of the field reconstruction after the eigen
// solve; they must be the very matrices the operator was assembled with.
TEST(DiagonalOperators, RebuiltFieldMapsAreThoseOfTheAssembly) {
  for (unsigned seed : {51u, 61u}) {
    const std::size_t n = 7;
    const MaterialTensor eps = random_diagonal_tensor(n, seed);
    const MaterialTensor mu = random_diagonal_tensor(n, seed + 1);
    const DerivativeMatrices d = random_derivatives(n, seed + 2);
    const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
    const DiagonalFieldMaps maps = assemble_diagonal_field_maps(eps, mu, d);
    expect_identical(maps.eps_cross, ops.eps_cross, "eps_cross");
    expect_identical(maps.h_from_e, ops.h_from_e, "h_from_e");
  }
}

// ---- uniform grids: the metallic guide and its closed-form spectrum ----

// Eigenvalues of -Db*Df (the same as those of -Df*Db) along one uniform axis of n
// cells of step h: a low electric wall pins the node field to zero at both ends
// (k*pi/n, k = 0..n-1, with the decoupled wall node giving k = 0), a low magnetic wall
// mirrors it there ((2k+1)*pi/(2n)); the far end is always pinned.
std::vector<double> second_difference_eigenvalues(std::size_t n, double h, bool pmc) {
  if (n == 1) return {0.0};  // a one-cell axis has no derivative at all
  std::vector<double> values;
  for (std::size_t k = 0; k < n; ++k) {
    const double theta = pmc ? (2.0 * double(k) + 1.0) * std::numbers::pi / (2.0 * double(n))
                             : double(k) * std::numbers::pi / double(n);
    const double s = 2.0 / h * std::sin(theta / 2.0);
    values.push_back(s * s);
  }
  return values;
}

// In a homogeneous isotropic guide the x and y matrices commute, the Ex-Ey coupling
// of the operator cancels, and Ex and Ey each see -eps*mu + kx^2 + ky^2 over every
// pair of axis eigenvalues: the eigenvalue is -beta^2 = -(eps*mu - kt^2).
std::vector<Complex> homogeneous_guide_spectrum(const UniformGrid& g, Complex eps, Complex mu) {
  std::vector<Complex> values;
  for (int component = 0; component < 2; ++component) {
    for (double kx2 : second_difference_eigenvalues(g.nx, g.hx, g.pmc_x)) {
      for (double ky2 : second_difference_eigenvalues(g.ny, g.hy, g.pmc_y)) values.push_back(-eps * mu + kx2 + ky2);
    }
  }
  return values;
}

struct GuideCase {
  const char* name;
  UniformGrid grid;
  Complex eps, mu;
};

class HomogeneousGuide : public ::testing::TestWithParam<GuideCase> {};

TEST_P(HomogeneousGuide, DiagonalOperatorHasTheClosedFormSpectrum) {
  const GuideCase& c = GetParam();
  const std::size_t n = c.grid.cells();
  const SparseDiagonalOperators ops =
      assemble_sparse_diagonal_operators(isotropic(n, c.eps), isotropic(n, c.mu), c.grid.derivatives());
  const std::vector<Complex> expected = homogeneous_guide_spectrum(c.grid, c.eps, c.mu);
  expect_same_spectrum(eigenvalues(dense(ops.op)), expected, 1e-10 * largest_magnitude(expected));
}

TEST_P(HomogeneousGuide, TensorialEigenvaluesAreTheSignedPropagationConstants) {
  const GuideCase& c = GetParam();
  const std::size_t n = c.grid.cells();
  const SparseMatrix t = assemble_sparse_tensorial_operator(isotropic(n, c.eps), isotropic(n, c.mu),
                                                            c.grid.derivatives());
  std::vector<Complex> beta_squared;
  for (Complex v : homogeneous_guide_spectrum(c.grid, c.eps, c.mu)) beta_squared.push_back(-v);
  const std::vector<Complex> expected = signed_roots(beta_squared);
  expect_same_spectrum(eigenvalues(dense(t)), expected, 1e-9 * largest_magnitude(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Guides, HomogeneousGuide,
    ::testing::Values(GuideCase{"electric_4x3", {4, 3, 0.3, 0.5, false, false}, 2.25, 1.0},
                      GuideCase{"electric_lossy_5x4", {5, 4, 0.2, 0.2, false, false}, {12.0, 0.5}, 1.0},
                      GuideCase{"magnetic_x_5x4", {5, 4, 0.25, 0.4, true, false}, 2.0, 1.5},
                      GuideCase{"magnetic_both_4x3", {4, 3, 0.35, 0.3, true, true}, 3.0, {1.2, -0.1}},
                      GuideCase{"single_column_1x5", {1, 5, 0.3, 0.3, false, false}, 2.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// On a real grid the x and y matrices commute, so the product grad_eps_curl *
// grad_mu_curl that the second-order operator omits vanishes, and the squares of the
// first-order eigenvalues are the negated second-order ones, for any diagonal tensors.
TEST(TensorialOperator, SquaredSpectrumIsTheNegatedDiagonalOperatorSpectrum) {
  const std::size_t nx = 4, ny = 3, n = nx * ny;
  const std::vector<double> dlf_x{0.3, 0.25, 0.4, 0.35}, dlb_x{0.32, 0.28, 0.3, 0.38};
  const std::vector<double> dlf_y{0.2, 0.45, 0.3}, dlb_y{0.25, 0.3, 0.4};
  const DerivativeMatrices d =
      create_d_matrices_sparse(Axes{Axis{'x', nx, dlf_x, dlb_x, Wall::Magnetic}, Axis{'y', ny, dlf_y, dlb_y}});
  const MaterialTensor eps = random_diagonal_tensor(n, 51);
  const MaterialTensor mu = random_diagonal_tensor(n, 52);
  const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(eps, mu, d);
  const std::vector<Complex> second_order = eigenvalues(dense(ops.op));
  std::vector<Complex> beta_squared;
  for (Complex v : second_order) {
    ASSERT_GT(std::abs(v), 1e-3) << "a near-zero eigenvalue makes the square roots ill-conditioned";
    beta_squared.push_back(-v);
  }
  const std::vector<Complex> expected = signed_roots(beta_squared);
  const SparseMatrix t = assemble_sparse_tensorial_operator(eps, mu, d);
  expect_same_spectrum(eigenvalues(dense(t)), expected, 1e-8 * largest_magnitude(expected));
}

// ---- stored entries ----

struct StorageCase {
  const char* name;
  MaterialTensor eps, mu;
  DerivativeMatrices d;
};

std::vector<StorageCase> storage_cases() {
  const UniformGrid grid{4, 3, 0.3, 0.4, false, true};
  const std::size_t n = grid.cells();
  std::vector<StorageCase> cases;
  // Vacuum: the Ex-Ey coupling cancels exactly and must leave no entry behind.
  cases.push_back({"vacuum", isotropic(n, 1.0), isotropic(n, 1.0), grid.derivatives()});
  // Derivative matrices scaled by zero keep their pattern with zero values.
  DerivativeMatrices scaled = grid.derivatives();
  for (SparseMatrix& m : scaled) m = scale(m, Complex(0.0, 0.0));
  cases.push_back({"zero_scaled_derivatives", random_full_tensor(n, 61), random_full_tensor(n, 62), scaled});
  // Zero material components in some cells and opposite values that cancel.
  MaterialTensor eps = random_full_tensor(n, 63), mu = random_full_tensor(n, 64);
  for (std::size_t k = 0; k < n; k += 2) {
    eps.xx[k] = 0.0;
    mu.yy[k] = 0.0;
    eps.xz[k] = 0.0;
    mu.zy[k] = 0.0;
    eps.yx[k] = complex_mul(eps.yz[k], complex_div(eps.zx[k], eps.zz[k]));
  }
  cases.push_back({"zero_components", eps, mu, grid.derivatives()});
  return cases;
}

TEST(Operators, StoreNoExactZero) {
  for (const StorageCase& c : storage_cases()) {
    SCOPED_TRACE(c.name);
    const SparseDiagonalOperators ops = assemble_sparse_diagonal_operators(c.eps, c.mu, c.d);
    expect_no_stored_zero(ops.mu_cross, "mu_cross");
    expect_no_stored_zero(ops.grad_eps_curl, "grad_eps_curl");
    expect_no_stored_zero(ops.eps_cross, "eps_cross");
    expect_no_stored_zero(ops.grad_mu_curl, "grad_mu_curl");
    expect_no_stored_zero(ops.h_from_e, "h_from_e");
    expect_no_stored_zero(ops.op, "op");
    expect_no_stored_zero(assemble_sparse_tensorial_operator(c.eps, c.mu, c.d), "tensorial");
  }
}

TEST(Operators, VacuumGuideHasNoStoredExEyCoupling) {
  const UniformGrid grid{4, 3, 0.3, 0.4, false, true};
  const std::size_t n = grid.cells();
  const SparseDiagonalOperators ops =
      assemble_sparse_diagonal_operators(isotropic(n, 1.0), isotropic(n, 1.0), grid.derivatives());
  for (std::size_t j = 0; j < 2 * n; ++j) {
    for (std::size_t row : ops.op.column_entries(j).rows) EXPECT_EQ(row < n, j < n) << "entry (" << row << ", " << j << ")";
  }
}

}  // namespace
}  // namespace tessaline_core
