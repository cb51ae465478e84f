// Assembly cost of the eigenproblem operators against grid size: wall time, time per
// cell, operator size and stored entries, and the memory the assembly adds on top of
// the derivative matrices and materials. Every size runs in a forked child so that
// its peak resident set is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "src/derivatives.hpp"
#include "src/operators.hpp"

namespace tc = tessaline_core;

namespace {

enum class Kind { diagonal, tensorial };

// Peak resident set of this process so far, in MiB (ru_maxrss is in KiB on Linux).
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A rectangular silicon-like core in a lower-index cladding, lossless and diagonal,
// with a weak off-diagonal coupling for the tensorial operator to carry.
tc::MaterialTensor waveguide_tensor(std::size_t nx, std::size_t ny, tc::Complex core, tc::Complex cladding,
                                    bool coupled) {
  const std::size_t n = nx * ny;
  tc::MaterialTensor t;
  t.xx.assign(n, cladding);
  for (std::size_t ix = nx / 3; ix < 2 * nx / 3; ++ix) {
    for (std::size_t iy = ny / 3; iy < 2 * ny / 3; ++iy) t.xx[iy + ny * ix] = core;
  }
  t.yy = t.xx;
  t.zz = t.xx;
  const tc::Complex off = coupled ? tc::Complex(0.05, 0.0) : tc::Complex(0.0, 0.0);
  for (tc::ComplexVector* c : {&t.xy, &t.xz, &t.yx, &t.yz, &t.zx, &t.zy}) c->assign(n, off);
  return t;
}

void run_case(Kind kind, std::size_t cells_per_side) {
  const std::size_t nx = cells_per_side, ny = cells_per_side, n = nx * ny;
  const std::vector<double> steps(cells_per_side, 0.02);
  const tc::DerivativeMatrices d =
      tc::create_d_matrices_sparse(tc::Axes{tc::Axis{'x', nx, steps, steps}, tc::Axis{'y', ny, steps, steps}});
  const bool coupled = kind == Kind::tensorial;
  const tc::MaterialTensor eps = waveguide_tensor(nx, ny, 12.1, 2.1, coupled);
  const tc::MaterialTensor mu = waveguide_tensor(nx, ny, 1.0, 1.0, false);
  const double rss_before = peak_rss_mib();

  // The fastest of three assemblies; each releases everything before the next, so
  // the peak resident set is that of one assembly.
  std::size_t rows = 0, nnz = 0;
  double seconds = 0.0;
  for (int repeat = 0; repeat < 3; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    if (kind == Kind::diagonal) {
      const tc::SparseDiagonalOperators ops = tc::assemble_sparse_diagonal_operators(eps, mu, d);
      rows = ops.op.rows();
      nnz = ops.op.nnz();
    } else {
      const tc::SparseMatrix op = tc::assemble_sparse_tensorial_operator(eps, mu, d);
      rows = op.rows();
      nnz = op.nnz();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds = repeat == 0 ? elapsed : std::min(seconds, elapsed);
  }
  const double added = peak_rss_mib() - rss_before;

  std::printf("%-10s %5zux%-5zu %12zu %12zu %10.3f %11.1f %11.1f %11.1f %10.1f\n",
              kind == Kind::diagonal ? "diagonal" : "tensorial", nx, ny, rows, nnz, seconds,
              seconds * 1e9 / static_cast<double>(n), rss_before, added, added * 1048576.0 / static_cast<double>(n));
  std::fflush(stdout);
}

void run_in_child(Kind kind, std::size_t cells_per_side) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    run_case(kind, cells_per_side);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (size %zu failed)\n", cells_per_side);
}

}  // namespace

int main() {
  std::printf("%-10s %11s %12s %12s %10s %11s %11s %11s %10s\n", "operator", "grid", "rows", "nnz", "time_s",
              "ns/cell", "base_MiB", "added_MiB", "B/cell");
  for (std::size_t side : {100, 200, 300, 500, 700, 1000}) run_in_child(Kind::diagonal, side);
  for (std::size_t side : {100, 200, 300, 400, 500}) run_in_child(Kind::tensorial, side);
  return 0;
}
