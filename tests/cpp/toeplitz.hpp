// The tridiagonal Toeplitz matrix and its closed-form eigenpairs, for the eigen solver tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "src/sparse_matrix.hpp"

namespace tessaline_test {

using tessaline_core::Complex;
using tessaline_core::ComplexVector;
using tessaline_core::SparseMatrix;
using tessaline_core::Triplet;

// n x n: a on the diagonal, b above, c below.
struct Toeplitz {
  std::size_t n;
  Complex a, b, c;

  SparseMatrix matrix() const {
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) {
      t.push_back({i, i, a});
      if (i + 1 < n) {
        t.push_back({i, i + 1, b});
        t.push_back({i + 1, i, c});
      }
    }
    return SparseMatrix::from_triplets(n, n, std::move(t));
  }
  // lambda_k = a + 2 sqrt(bc) cos(k pi / (n + 1)), k = 1 .. n.
  Complex value(std::size_t k) const {
    return a + 2.0 * std::sqrt(b * c) * std::cos(static_cast<double>(k) * std::numbers::pi / static_cast<double>(n + 1));
  }
  ComplexVector spectrum() const {
    ComplexVector values;
    for (std::size_t k = 1; k <= n; ++k) values.push_back(value(k));
    return values;
  }
  // x_j = (c / b)^(j / 2) sin(j k pi / (n + 1)), j = 1 .. n.
  ComplexVector vector(std::size_t k) const {
    ComplexVector x(n);
    for (std::size_t j = 1; j <= n; ++j) {
      const double phase = static_cast<double>(j * k) * std::numbers::pi / static_cast<double>(n + 1);
      x[j - 1] = std::pow(c / b, 0.5 * static_cast<double>(j)) * std::sin(phase);
    }
    return x;
  }
};

}  // namespace tessaline_test
