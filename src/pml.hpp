// Perfectly matched layers by complex coordinate stretching.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "src/axis.hpp"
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

// Mean xx/yy/zz value over the low and the high side region of axis `along`
// (0 for x, 1 for y), whatever its pml_low flag; 1 for an empty region.
std::array<Complex, 2> pml_side_averages(const Axes& axes, std::size_t along, const MaterialTensor& tensor);

// Stretch factor s of each grid line of one axis; direction "f" (half-cell lines,
// read from the forward steps) or "b" (the backward steps).
ComplexVector create_sfactor(std::string_view direction, const Axis& axis, std::array<Complex, 2> side_factors,
                             const PmlProfile& profile, double omega);

// The diagonal matrices 1/s in the order Sxf, Sxb, Syf, Syb.
std::array<SparseMatrix, 4> create_s_matrices_sparse_with_profile(const Axes& axes, const MaterialTensor& eps,
                                                                  const MaterialTensor& mu, const PmlProfile& profile,
                                                                  double omega);

}  // namespace tessaline_core
