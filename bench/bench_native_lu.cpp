// Native sparse LU on the shifted diagonal-material waveguide operator A - sigma I
// (2N x 2N for an nx x ny grid): factorisation time, time per solve, the stored
// entries of L and U against those of A, and the peak memory of the run. The LU
// keeps the natural order of the unknowns (no fill-reducing permutation), so the
// factors fill in roughly to the band of the Ex-Ey coupling, N rows wide; a
// second table row per grid drops the operator's rounding-level entries to show
// the fill of its structure alone. Every size runs in a forked child with a
// wall-clock and memory budget, so that a size the method cannot handle is
// reported instead of taking the machine down.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include "sparse_lu/sparse_lu.hpp"
#include "src/derivatives.hpp"
#include "src/operators.hpp"

namespace tc = tessaline_core;

namespace {

struct Budget {
  unsigned seconds = 240;
  double gib = 8.0;
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A silicon-like core (eps 12.1) in a silica-like cladding (eps 2.1), lossless.
tc::MaterialTensor waveguide_tensor(std::size_t nx, std::size_t ny, tc::Complex core, tc::Complex cladding) {
  const std::size_t n = nx * ny;
  tc::MaterialTensor t;
  t.xx.assign(n, cladding);
  for (std::size_t ix = nx / 3; ix < 2 * nx / 3; ++ix) {
    for (std::size_t iy = ny / 3; iy < 2 * ny / 3; ++iy) t.xx[iy + ny * ix] = core;
  }
  t.yy = t.xx;
  t.zz = t.xx;
  for (tc::ComplexVector* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) c->assign(n, tc::Complex(0.0, 0.0));
  return t;
}

// A - sigma I for a 2 um x 2 um window at 1.55 um, derivatives in units of k0
// (so the eigenvalues are -neff^2) and sigma = -3^2 between core and cladding.
tc::SparseMatrix shifted_operator(std::size_t side) {
  const double k0 = 2.0 * 3.141592653589793 / 1.55;  // 1/um
  const std::vector<double> steps(side, 2.0 / static_cast<double>(side));
  tc::DerivativeMatrices d =
      tc::create_d_matrices_sparse(tc::Axes{tc::Axis{'x', side, steps, steps}, tc::Axis{'y', side, steps, steps}});
  for (tc::SparseMatrix& m : d) m = tc::scale(m, tc::Complex(1.0 / k0, 0.0));
  const tc::MaterialTensor eps = waveguide_tensor(side, side, 12.1, 2.1);
  const tc::MaterialTensor mu = waveguide_tensor(side, side, 1.0, 1.0);
  return tc::shifted_diagonal(tc::assemble_sparse_diagonal_operators(eps, mu, d).op, tc::Complex(-9.0, 0.0));
}

// The assembled operator keeps Ex-Ey couplings at rounding level (1e-16 of its
// largest entry) where material terms cancel inexactly in uniform regions; they
// tie the two field blocks together across N rows. This variant drops entries
// below 1e-12 of the largest, to show the fill of the operator's true structure.
tc::SparseMatrix without_rounding_level_entries(const tc::SparseMatrix& a) {
  double largest = 0.0;
  for (const tc::Complex v : a.values()) largest = std::max(largest, std::abs(v));
  std::vector<tc::Triplet> kept;
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const tc::ColumnView c = a.column_entries(j);
    for (std::size_t p = 0; p < c.size(); ++p) {
      if (std::abs(c.values[p]) >= 1e-12 * largest) kept.push_back({c.rows[p], j, c.values[p]});
    }
  }
  return tc::SparseMatrix::from_triplets(a.rows(), a.cols(), std::move(kept));
}

enum class Variant { assembled, pruned };

void run_case(std::size_t side, Variant variant) {
  const tc::SparseMatrix a =
      variant == Variant::assembled ? shifted_operator(side) : without_rounding_level_entries(shifted_operator(side));
  const char* name = variant == Variant::assembled ? "assembled" : "pruned";
  const auto start = std::chrono::steady_clock::now();
  auto lu = tc::SparseLu::factor(a);
  const double factor_s = seconds_since(start);
  if (!lu.ok()) {
    std::printf("%-9s %5zux%-5zu %9zu  factor failed: %s\n", name, side, side, a.rows(), lu.message().c_str());
    return;
  }
  tc::ComplexVector b(a.rows());
  for (std::size_t t = 0; t < b.size(); ++t) b[t] = tc::Complex(std::sin(0.37 * double(t + 1)), std::cos(0.53 * double(t + 1)));
  constexpr int solves = 5;
  double checksum = 0.0;
  const auto solve_start = std::chrono::steady_clock::now();
  for (int s = 0; s < solves; ++s) checksum += std::abs(lu.value().solve(b).value()[0]);
  const double solve_s = seconds_since(solve_start) / solves;
  const tc::ComplexVector ax = tc::matvec(a, lu.value().solve(b).value());
  double r2 = 0.0, b2 = 0.0;
  for (std::size_t t = 0; t < b.size(); ++t) {
    r2 += std::norm(ax[t] - b[t]);
    b2 += std::norm(b[t]);
  }
  const std::size_t l_nnz = lu.value().l_nnz(), u_nnz = lu.value().u_nnz();
  std::printf("%-9s %5zux%-5zu %9zu %10zu %12zu %12zu %8.1f %10.3f %10.4f %9.1e %9.0f\n", name, side, side,
              a.rows(), a.nnz(),
              l_nnz, u_nnz, static_cast<double>(l_nnz + u_nnz) / static_cast<double>(a.nnz()), factor_s, solve_s,
              std::sqrt(r2 / b2), peak_rss_mib());
  (void)checksum;
}

void run_in_child(std::size_t side, Variant variant, const Budget& budget) {
  const char* name = variant == Variant::assembled ? "assembled" : "pruned";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    const auto bytes = static_cast<rlim_t>(budget.gib * 1024.0 * 1024.0 * 1024.0);
    const rlimit memory{bytes, bytes};
    setrlimit(RLIMIT_AS, &memory);
    alarm(budget.seconds);
    try {
      run_case(side, variant);
    } catch (const std::bad_alloc&) {
      std::printf("%-9s %5zux%-5zu %9zu  out of the %.0f GiB memory budget\n", name, side, side, 2 * side * side,
                  budget.gib);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    std::printf("%-9s %5zux%-5zu %9zu  over the %u s time budget\n", name, side, side, 2 * side * side, budget.seconds);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("%-9s %5zux%-5zu  failed\n", name, side, side);
  }
}

}  // namespace

// Usage: bench_native_lu [-t seconds] [-m GiB] [-v assembled|pruned] [cells_per_side ...]. The default
// runs the small grids that show the growth and the 50, 100 and 200 grids of real use.
int main(int argc, char** argv) {
  Budget budget;
  std::vector<Variant> variants{Variant::assembled, Variant::pruned};
  std::vector<std::size_t> sides;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      budget.seconds = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
      budget.gib = std::strtod(argv[++i], nullptr);
    } else if (std::strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
      ++i;
      variants = {std::strcmp(argv[i], "pruned") == 0 ? Variant::pruned : Variant::assembled};
    } else {
      sides.push_back(static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10)));
    }
  }
  if (sides.empty()) sides = {10, 20, 30, 40, 50, 70, 100, 200};
  std::printf("%-9s %11s %9s %10s %12s %12s %8s %10s %10s %9s %9s\n", "operator", "grid", "rows", "nnz_A", "nnz_L", "nnz_U",
              "fill", "factor_s", "solve_s", "rel_res", "peak_MiB");
  for (const Variant variant : variants) {
    for (const std::size_t side : sides) run_in_child(side, variant, budget);
  }
  return 0;
}
