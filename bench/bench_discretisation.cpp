// Timing of the discretisation and of the sparse arithmetic that assembles the
// operators from it, on square grids of growing size. Prints one table; the
// time per cell column shows whether each stage grows linearly with N.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "src/derivatives.hpp"
#include "src/pml.hpp"
#include "src/sparse_matrix.hpp"

using namespace tessaline_core;

namespace {

// Best of a few runs, in seconds; fewer repeats on the large grids.
double best_time(const std::function<void()>& work, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

MaterialTensor uniform_tensor(std::size_t n, Complex value) {
  const ComplexVector v(n, value);
  return MaterialTensor{v, v, v, v, v, v, v, v, v};
}

struct Row {
  std::string stage;
  std::size_t n;
  std::size_t nnz;
  double seconds;
};

void bench_grid(std::size_t cells_per_side, std::vector<Row>& rows) {
  const std::size_t nx = cells_per_side, ny = cells_per_side, n = nx * ny;
  const int repeats = n <= 40000 ? 5 : 3;
  const std::vector<double> steps(cells_per_side, 0.02);  // micrometres
  const std::size_t npml = 10;
  const Axes axes{Axis{'x', nx, steps, steps, Wall::Electric, npml}, Axis{'y', ny, steps, steps, Wall::Electric, npml}};
  const MaterialTensor eps = uniform_tensor(n, Complex(2.25, 0.0));
  const MaterialTensor mu = uniform_tensor(n, Complex(1.0, 0.0));
  const double omega = 1.2153e15;  // 1.55 um light, rad/s

  DerivativeMatrices d;
  rows.push_back({"derivatives (4 D)", n, 0, best_time([&] { d = create_d_matrices_sparse(axes); }, repeats)});
  rows.back().nnz = d[0].nnz() + d[1].nnz() + d[2].nnz() + d[3].nnz();

  std::array<SparseMatrix, 4> s;
  rows.push_back({"pml (4 S)", n, 0, best_time([&] {
                    s = create_s_matrices_sparse_with_profile(axes, eps, mu, PmlProfile{}, omega);
                  }, repeats)});
  rows.back().nnz = s[0].nnz() + s[1].nnz() + s[2].nnz() + s[3].nnz();

  DerivativeMatrices sd;
  rows.push_back({"S*D (4 matmul)", n, 0, best_time([&] {
                    for (std::size_t i = 0; i < 4; ++i) sd[i] = matmul(s[i], d[i]);
                  }, repeats)});
  rows.back().nnz = sd[0].nnz() + sd[1].nnz() + sd[2].nnz() + sd[3].nnz();

  // Operator-sized products: Dxb * iM * Dyf and friends, with iM a diagonal.
  const SparseMatrix inv_mu = SparseMatrix::diagonal(ComplexVector(n, Complex(1.0, 0.0)));
  SparseMatrix im_dyf, im_dxf, p_xy, p_xx;
  rows.push_back({"Dxb*iM*Dyf, Dxb*iM*Dxf", n, 0, best_time([&] {
                    im_dyf = matmul(inv_mu, sd[2]);
                    im_dxf = matmul(inv_mu, sd[0]);
                    p_xy = matmul(sd[1], im_dyf);
                    p_xx = matmul(sd[1], im_dxf);
                  }, repeats)});
  rows.back().nnz = p_xy.nnz() + p_xx.nnz();

  SparseMatrix sum;
  rows.push_back({"add + sub of products", n, 0, best_time([&] { sum = sub(add(p_xx, p_xy), im_dxf); }, repeats)});
  rows.back().nnz = sum.nnz();

  SparseMatrix block;
  rows.push_back({"block_2x2 (2N x 2N)", n, 0, best_time([&] { block = block_2x2(p_xx, p_xy, p_xy, sum); }, repeats)});
  rows.back().nnz = block.nnz();

  SparseMatrix shifted;
  rows.push_back({"shifted_diagonal (2N)", n, 0, best_time([&] { shifted = shifted_diagonal(block, Complex(-4.0, 0.0)); }, repeats)});
  rows.back().nnz = shifted.nnz();

  ComplexVector x(2 * n, Complex(1.0, 0.5)), y;
  rows.push_back({"matvec (2N)", n, 0, best_time([&] { y = matvec(shifted, x); }, repeats)});
  rows.back().nnz = shifted.nnz();
}

}  // namespace

int main() {
  std::vector<Row> rows;
  for (std::size_t side : {100u, 200u, 500u, 1000u}) bench_grid(side, rows);

  std::printf("%-26s %10s %11s %12s %13s\n", "stage", "cells N", "nnz", "time [ms]", "ns per cell");
  std::string last_stage;
  for (const std::string& stage : {std::string("derivatives (4 D)"), std::string("pml (4 S)"), std::string("S*D (4 matmul)"),
                                   std::string("Dxb*iM*Dyf, Dxb*iM*Dxf"), std::string("add + sub of products"),
                                   std::string("block_2x2 (2N x 2N)"), std::string("shifted_diagonal (2N)"),
                                   std::string("matvec (2N)")}) {
    for (const Row& r : rows) {
      if (r.stage != stage) continue;
      std::printf("%-26s %10zu %11zu %12.3f %13.1f\n", r.stage.c_str(), r.n, r.nnz, r.seconds * 1e3,
                  r.seconds * 1e9 / static_cast<double>(r.n));
    }
  }
  return 0;
}
