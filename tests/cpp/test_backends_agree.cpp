// The three eigen backends on the operator of a real waveguide: a silicon strip
// (n = 3.48, 0.5 um x 0.22 um) in silica (n = 1.444) at 1.55 um, with PML. All of
// them must find the same guided modes.
#include <gtest/gtest.h>

#include <cmath>

#include "src/arpack_path.hpp"
#include "src/native_krylov.hpp"
#include "src/operators.hpp"
#include "src/solve_entry.hpp"

using namespace tessaline_core;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTolerance = 1e-10;

// A coarse grid over a 2.0 um x 1.6 um window keeps the native LU (which has no
// fill-reducing ordering and fills the tensorial operator almost completely) fast.
SparseMatrix strip_operator(bool tensorial) {
  const std::size_t nx = tensorial ? 18 : 28, ny = tensorial ? 14 : 24;
  const double dx = 2.0 / nx, dy = 1.6 / ny;
  auto eps_at = [](double x, double y) {
    return std::fabs(x - 1.0) < 0.25 && std::fabs(y - 0.8) < 0.11 ? 3.48 * 3.48 : 1.444 * 1.444;
  };
  const std::size_t n = nx * ny;
  std::vector<ComplexVector> eps(9, ComplexVector(n)), mu(9, ComplexVector(n));
  for (std::size_t ix = 0; ix < nx; ++ix) {
    for (std::size_t iy = 0; iy < ny; ++iy) {
      const std::size_t k = iy + ny * ix;
      const double x = static_cast<double>(ix) * dx, y = static_cast<double>(iy) * dy;
      eps[0][k] = eps_at(x + dx / 2, y);  // Ex half a step along x
      eps[4][k] = eps_at(x, y + dy / 2);  // Ey half a step along y
      eps[8][k] = eps_at(x, y);
      mu[0][k] = mu[4][k] = mu[8][k] = 1.0;
    }
  }
  const MaterialTensor e = tensor_from_flat(eps, n).value();
  const MaterialTensor m = tensor_from_flat(mu, n).value();
  const RealVector sx(nx, dx), sy(ny, dy);
  const double wavelength = 1.55;
  const std::size_t npml = 4;  // electric low walls, a layer on all four sides
  const Axes axes{Axis{'x', nx, sx, sx, Wall::Electric, npml}, Axis{'y', ny, sy, sy, Wall::Electric, npml}};
  const DerivativeMatrices d =
      sparse_derivative_matrices_for_solve(axes, e, m, PmlProfile{}, 2 * kPi * 299792458.0 / (wavelength * 1e-6),
                                           wavelength / (2 * kPi))
          .value();
  return tensorial ? assemble_sparse_tensorial_operator(e, m, d) : assemble_sparse_diagonal_operators(e, m, d).op;
}

struct Backend {
  const char* label;
  Result<std::vector<Eigenpair>> (*run)(const SparseMatrix&, std::size_t, const ComplexVector*, std::size_t, Complex,
                                        double);
};

Result<std::vector<Eigenpair>> native_backend(const SparseMatrix& a, std::size_t num_modes, const ComplexVector* v,
                                              std::size_t krylov_dim, Complex shift, double tol) {
  return native_shift_invert_candidates(a, num_modes, v, krylov_dimension(num_modes, krylov_dim, a.rows()), shift,
                                        tol);
}

const Backend kBackends[] = {{BACKEND_UMFPACK_ARPACK, &umfpack_arpack_candidates},
                             {BACKEND_ARPACK, &native_arpack_candidates},
                             {BACKEND_NATIVE, &native_backend}};

}  // namespace

TEST(BackendsAgree, OnTheGuidedModesOfAStripWaveguide) {
  for (const bool tensorial : {false, true}) {
    const SparseMatrix op = strip_operator(tensorial);
    // Diagonal eigenvalues are -neff^2, tensorial ones neff; shift near TE0.
    const Complex shift = tensorial ? Complex(2.5, 0.0) : Complex(-6.25, 0.0);
    std::vector<Eigenpair> reference;
    for (const Backend& backend : kBackends) {
      // The single native pass has no restarts: give it a longer Krylov space.
      const std::size_t krylov = backend.run == &native_backend ? 60 : 32;
      const auto found = backend.run(op, 2, nullptr, krylov, shift, kTolerance);
      ASSERT_TRUE(found.ok()) << backend.label << ": " << found.message();
      ASSERT_EQ(found.value().size(), 2u) << backend.label;
      for (const Eigenpair& c : found.value()) EXPECT_LT(c.residual, 1e-8) << backend.label;
      if (reference.empty()) {
        reference = found.value();
        continue;
      }
      for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_LT(std::abs(found.value()[i].value - reference[i].value), 1e-8 * std::abs(reference[i].value))
            << backend.label << (tensorial ? " tensorial" : " diagonal") << " mode " << i;
      }
    }
    // TE0 of this strip lies near neff 2.4.
    const Complex te0 = tensorial ? reference[0].value : std::sqrt(-reference[0].value);
    EXPECT_NEAR(te0.real(), 2.4, 0.3);
  }
}
