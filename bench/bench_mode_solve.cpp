// Where the time of one mode solve goes, on the silicon strip waveguide (core
// n = 3.48, 0.5 um x 0.22 um, in silica n = 1.444, wavelength 1.55 um, PML on
// all four sides), for several grid sizes. Each size runs in a forked child so
// that its peak resident memory is its own.
//
// Usage: bench_mode_solve [num_modes [largest_diagonal_grid [neff_guess]]]
//        (defaults 2 modes, TE0 and TM0, and diagonal grids up to 150x150; the
//        shift sits at the core index, far above both modes, so large grids need
//        thousands of ARPACK iterations: 200x200 takes minutes)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/arpack_path.hpp"
#include "src/eigensolve.hpp"
#include "src/operators.hpp"
#include "src/solve_entry.hpp"
#include "umfpack_solver/umfpack_lu.hpp"

using namespace tessaline_core;

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr double kPi = 3.141592653589793;
constexpr double kWavelength = 1.55;  // um
constexpr double kWidth = 2.0, kHeight = 1.6;  // window, um

// Permittivity seen by a field component at (x, y) in um, window-centred strip.
double strip_eps(double x, double y) {
  const bool core = std::fabs(x - kWidth / 2) < 0.25 && std::fabs(y - kHeight / 2) < 0.11;
  return core ? 3.48 * 3.48 : 1.444 * 1.444;
}

SolveArguments strip_arguments(std::size_t nx, std::size_t ny, std::size_t num_modes, double neff_guess) {
  SolveArguments a;
  a.nx = nx;
  a.ny = ny;
  const double dx = kWidth / static_cast<double>(nx), dy = kHeight / static_cast<double>(ny);
  a.dlf_x = a.dlb_x = RealVector(nx, dx);
  a.dlf_y = a.dlb_y = RealVector(ny, dy);
  const std::size_t n = nx * ny;
  const Complex zero(0, 0), one(1, 0);
  a.eps_tensor.assign(9, ComplexVector(n, zero));
  a.mu_tensor.assign(9, ComplexVector(n, zero));
  for (std::size_t ix = 0; ix < nx; ++ix) {
    for (std::size_t iy = 0; iy < ny; ++iy) {
      const std::size_t k = iy + ny * ix;
      const double x = static_cast<double>(ix) * dx, y = static_cast<double>(iy) * dy;
      a.eps_tensor[0][k] = strip_eps(x + dx / 2, y);  // Ex sits half a step along x
      a.eps_tensor[4][k] = strip_eps(x, y + dy / 2);  // Ey half a step along y
      a.eps_tensor[8][k] = strip_eps(x, y);
      a.mu_tensor[0][k] = a.mu_tensor[4][k] = a.mu_tensor[8][k] = one;
    }
  }
  a.num_modes = num_modes;
  a.neff_guess = neff_guess;
  a.direction = "+";
  a.derivative_scale = kWavelength / (2 * kPi);
  a.npml_x = a.npml_y = std::max<std::size_t>(nx / 10, 4);
  a.omega = 2 * kPi * 299792458.0 / (kWavelength * 1e-6);
  return a;
}

// Counts and times the operator applications ARPACK asks for.
class TimedUmfpackSolve : public ShiftInvertSolve {
 public:
  explicit TimedUmfpackSolve(UmfpackLu& lu) : lu_(lu) {}
  std::size_t size() const override { return lu_.size(); }
  Result<ComplexVector> solve(std::span<const Complex> rhs) const override {
    const auto t0 = Clock::now();
    auto x = lu_.solve(rhs);
    seconds += seconds_since(t0);
    ++count;
    return x;
  }
  mutable std::size_t count = 0;
  mutable double seconds = 0.0;

 private:
  UmfpackLu& lu_;
};

struct Row {
  double entry_s = 0, assembly_s = 0, factor_s = 0, arpack_s = 0, solve_s = 0, driver_s = 0;
  std::size_t rows = 0, nnz = 0, applications = 0;
  std::string backend;
  long peak_kib = 0;
};

Row measure(bool tensorial, std::size_t nx, std::size_t ny, std::size_t num_modes, double neff_guess) {
  Row row;
  SolveArguments args = strip_arguments(nx, ny, num_modes, neff_guess);
  // One fixed start vector for both runs, so that ARPACK does the same work in each.
  const std::size_t rows = (tensorial ? 4 : 2) * nx * ny;
  args.initial_vector = ComplexVector(rows);
  for (std::size_t t = 0; t < rows; ++t) {
    const double u = static_cast<double>(t + 1);
    (*args.initial_vector)[t] = Complex(std::sin(0.37 * u), std::cos(0.53 * u));
  }

  // The whole native solve, as the Python entry runs it.
  auto t0 = Clock::now();
  auto solution = tensorial ? solve_tensorial_sparse_entry(args) : solve_diagonal_sparse_entry(args);
  row.entry_s = seconds_since(t0);
  if (!solution) {
    std::fprintf(stderr, "solve failed: %s\n", solution.message().c_str());
    std::exit(1);
  }
  row.backend = solution.value().backend;
  row.rows = solution.value().operator_rows;
  row.nnz = solution.value().operator_nnz;

  // The eigen stage again, piece by piece, with the UMFPACK backend's own steps.
  auto eps = tensor_from_flat(args.eps_tensor, nx * ny).value();
  auto mu = tensor_from_flat(args.mu_tensor, nx * ny).value();
  t0 = Clock::now();
  auto d = sparse_derivative_matrices_for_solve(nx, ny, {args.dlf_x, args.dlf_y}, {args.dlb_x, args.dlb_y}, false,
                                                false, eps, mu, args.npml_x, args.npml_y, PmlProfile{}, true, true,
                                                args.omega, args.derivative_scale)
               .value();
  const SparseMatrix op = tensorial ? assemble_sparse_tensorial_operator(eps, mu, d)
                                    : assemble_sparse_diagonal_operators(eps, mu, d).op;
  row.assembly_s = seconds_since(t0);
  const Complex shift = tensorial ? Complex(args.neff_guess, 0) : Complex(-args.neff_guess * args.neff_guess, 0);
  t0 = Clock::now();
  UmfpackLu lu = UmfpackLu::factor(shifted_diagonal(op, shift)).value();
  row.factor_s = seconds_since(t0);
  TimedUmfpackSolve timed(lu);
  const std::size_t m = krylov_dimension(num_modes, args.krylov_dim, op.rows());
  t0 = Clock::now();
  (void)arpack_shift_invert_vectors(op.rows(), num_modes, m, SOLVE_TOLERANCE, &*args.initial_vector, timed);
  row.arpack_s = seconds_since(t0);
  row.applications = timed.count;
  row.solve_s = timed.seconds;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  row.peak_kib = usage.ru_maxrss;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t num_modes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  const std::size_t largest = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 150;
  const double neff_guess = argc > 3 ? std::strtod(argv[3], nullptr) : 3.48;
  struct Size {
    bool tensorial;
    std::size_t n;
  };
  std::vector<Size> sizes;
  for (std::size_t n : {50, 100, 150, 200, 300}) {
    if (n <= largest) sizes.push_back({false, n});
  }
  sizes.push_back({true, 50});
  sizes.push_back({true, 100});
  std::printf("strip waveguide, %zu modes near n = %.3f, PML nx/10 cells, times in seconds\n", num_modes,
              neff_guess);
  std::printf("%-10s %8s %8s %9s %-15s %8s %8s %7s %9s %8s %8s %7s %9s\n", "operator", "grid", "rows", "nnz",
              "backend", "total", "assembly", "factor", "op.apply", "per.app", "arpack", "other%", "peak_MiB");
  std::fflush(stdout);
  for (const Size& s : sizes) {
    const pid_t child = fork();
    if (child == 0) {
      const Row r = measure(s.tensorial, s.n, s.n, num_modes, neff_guess);
      // Everything but factorisation and the ARPACK loop (conversion, PML, assembly,
      // residuals, field reconstruction, orthogonalisation), as a share of the solve.
      const double other = r.entry_s - r.factor_s - r.arpack_s;
      char grid[32];
      std::snprintf(grid, sizeof grid, "%zux%zu", s.n, s.n);
      std::printf("%-10s %8s %8zu %9zu %-15s %8.3f %8.3f %7.3f %9zu %8.5f %8.3f %6.1f%% %9.1f\n",
                  s.tensorial ? "tensorial" : "diagonal", grid, r.rows, r.nnz, r.backend.c_str(), r.entry_s,
                  r.assembly_s, r.factor_s, r.applications, r.solve_s / static_cast<double>(r.applications),
                  r.arpack_s, 100.0 * other / r.entry_s, static_cast<double>(r.peak_kib) / 1024.0);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
