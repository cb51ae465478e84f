// Field record of one mode, power normalisation and the Lorentz reciprocity product.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "src/types.hpp"

namespace tessaline_core {

// Six components over the cells, k = iy + ny*ix. The magnetic members already carry
// the factor -i/ETA0 of the mode solvers.
struct ModeFields {
  ComplexVector ex, ey, ez, hx, hy, hz;
};

// Ex, Ey, Ez, Hx, Hy, Hz; each a list over the modes of that mode's component.
using FieldComponents = std::array<std::vector<ComplexVector>, 6>;

FieldComponents collect_mode_fields(std::vector<ModeFields> modes);

// P = sum_k A_k (ex_k conj(hy_k) - ey_k conj(hx_k)).
Complex power_flux(const ModeFields& mode, std::span<const double> areas);
// Scales all six components by 1/sqrt|P| unless |P| <= EPS.
void normalize_to_unit_power(ModeFields& mode, std::span<const double> areas);
// Unconjugated reciprocity product (1/2) sum_k A_k (E1 x H2 + E2 x H1) . z.
Complex lorentz_overlap(const ModeFields& a, const ModeFields& b, std::span<const double> areas);

struct OrthogonalizationDiagnostics {
  std::vector<double> power_magnitudes;
  ComplexVector self_overlaps;
  double max_cross_overlap = 0.0;
};

// Modified Gram-Schmidt under the Lorentz product, unit power, phase fixed so that
// the largest E value is real and positive.
OrthogonalizationDiagnostics lorentz_orthogonalize_and_normalize(std::vector<ModeFields>& modes,
                                                                 std::span<const double> areas);

}  // namespace tessaline_core
