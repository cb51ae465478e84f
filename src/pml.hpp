// Perfectly matched layers by complex coordinate stretching.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "src/derivatives.hpp"
#include "src/material_tensor.hpp"

namespace tessaline_core {

struct PmlProfile {
  double pml_sigma_max = 2.0;
  double pml_kappa_min = 1.0;
  double pml_kappa_max = 3.0;
  std::int32_t pml_order = 3;
};

// Vacuum permittivity per micrometre: 1e-6 / (mu0 c0^2).
inline constexpr double EPS0_PER_UM = 8.854187812800384e-18;

// Mean xx/yy/zz value over each side region, in the order x-low, x-high, y-low, y-high.
std::array<Complex, 4> pml_average_all_sides(std::size_t nx, std::size_t ny, std::size_t npml_x, std::size_t npml_y,
                                             const MaterialTensor& tensor);

// Stretch factor s of each grid line of one axis; direction "f" (half-cell lines) or "b".
ComplexVector create_sfactor(std::string_view direction, std::span<const double> steps, std::size_t count,
                             std::size_t npml, bool dmin, std::array<Complex, 2> side_factors,
                             const PmlProfile& profile, double omega);

// The diagonal matrices 1/s in the order Sxf, Sxb, Syf, Syb.
std::array<SparseMatrix, 4> create_s_matrices_sparse_with_profile(
    std::size_t nx, std::size_t ny, std::size_t npml_x, std::size_t npml_y, StepPair forward, StepPair backward,
    const MaterialTensor& eps, const MaterialTensor& mu, bool dmin_pml_x, bool dmin_pml_y, const PmlProfile& profile,
    double omega);

}  // namespace tessaline_core
