#include "src/mode_fields.hpp"

#include <algorithm>
#include <cmath>

namespace tessaline_core {

namespace {

double magnitude(Complex z) { return std::hypot(z.real(), z.imag()); }

template <class F>
void for_each_component(ModeFields& mode, F&& f) {
  f(mode.ex);
  f(mode.ey);
  f(mode.ez);
  f(mode.hx);
  f(mode.hy);
  f(mode.hz);
}

void multiply_mode(ModeFields& mode, Complex factor) {
  for_each_component(mode, [&](ComplexVector& values) {
    for (Complex& value : values) value *= factor;
  });
}

// mode_i -= c * mode_j on every component, up to the shorter of the two lists.
void subtract_multiple(ModeFields& target, const ModeFields& source, Complex c) {
  auto update = [c](ComplexVector& t, const ComplexVector& s) {
    const std::size_t n = std::min(t.size(), s.size());
    for (std::size_t k = 0; k < n; ++k) t[k] -= c * s[k];
  };
  update(target.ex, source.ex);
  update(target.ey, source.ey);
  update(target.ez, source.ez);
  update(target.hx, source.hx);
  update(target.hy, source.hy);
  update(target.hz, source.hz);
}

// Rotates the mode so that its largest electric value becomes real and positive.
void fix_phase(ModeFields& mode) {
  Complex largest(0.0, 0.0);
  double largest_sq = 0.0;
  for (const ComplexVector* values : {&mode.ex, &mode.ey, &mode.ez}) {
    for (Complex z : *values) {
      const double sq = z.real() * z.real() + z.imag() * z.imag();
      if (sq > largest_sq) {
        largest_sq = sq;
        largest = z;
      }
    }
  }
  if (largest_sq <= EPS) return;
  const double r = magnitude(largest);
  multiply_mode(mode, Complex(largest.real() / r, -largest.imag() / r));
}

double max_normalised_cross_overlap(const std::vector<ModeFields>& modes, const ComplexVector& self_overlaps,
                                    std::span<const double> areas) {
  double max_cross = 0.0;
  for (std::size_t i = 0; i < modes.size(); ++i) {
    for (std::size_t j = 0; j < modes.size(); ++j) {
      if (i == j) continue;
      const double m = std::sqrt(magnitude(self_overlaps[i]) * magnitude(self_overlaps[j]));
      if (m <= EPS) continue;
      const double r = magnitude(lorentz_overlap(modes[i], modes[j], areas)) / m;
      if (std::isnan(max_cross) || r > max_cross) max_cross = r;
    }
  }
  return max_cross;
}

}  // namespace

FieldComponents collect_mode_fields(std::vector<ModeFields> modes) {
  FieldComponents fields;
  for (auto& list : fields) list.reserve(modes.size());
  for (ModeFields& mode : modes) {
    fields[0].push_back(std::move(mode.ex));
    fields[1].push_back(std::move(mode.ey));
    fields[2].push_back(std::move(mode.ez));
    fields[3].push_back(std::move(mode.hx));
    fields[4].push_back(std::move(mode.hy));
    fields[5].push_back(std::move(mode.hz));
  }
  return fields;
}

Complex power_flux(const ModeFields& mode, std::span<const double> areas) {
  const std::size_t n =
      std::min({mode.ex.size(), mode.ey.size(), mode.hx.size(), mode.hy.size(), areas.size()});
  Complex p(0.0, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    p += Complex(areas[k], 0.0) * (mode.ex[k] * std::conj(mode.hy[k]) - mode.ey[k] * std::conj(mode.hx[k]));
  }
  return p;
}

void normalize_to_unit_power(ModeFields& mode, std::span<const double> areas) {
  const double p = magnitude(power_flux(mode, areas));
  if (p <= EPS) return;
  const double s = 1.0 / std::sqrt(p);
  for_each_component(mode, [s](ComplexVector& values) {
    for (Complex& value : values) value = Complex(value.real() * s, value.imag() * s);
  });
}

Complex lorentz_overlap(const ModeFields& a, const ModeFields& b, std::span<const double> areas) {
  const std::size_t n = std::min({a.ex.size(), a.ey.size(), a.hx.size(), a.hy.size(), b.ex.size(), b.ey.size(),
                                  b.hx.size(), b.hy.size(), areas.size()});
  Complex f1(0.0, 0.0);
  Complex f2(0.0, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const Complex area(areas[k], 0.0);
    f1 += area * (a.ex[k] * b.hy[k] - a.ey[k] * b.hx[k]);
    f2 += area * (b.ex[k] * a.hy[k] - b.ey[k] * a.hx[k]);
  }
  return (f1 + f2) * Complex(0.5, 0.0);
}

OrthogonalizationDiagnostics lorentz_orthogonalize_and_normalize(std::vector<ModeFields>& modes,
                                                                 std::span<const double> areas) {
  for (ModeFields& mode : modes) normalize_to_unit_power(mode, areas);

  for (std::size_t i = 0; i < modes.size(); ++i) {
    // Modified Gram-Schmidt: each projection uses mode i as already updated.
    for (std::size_t j = 0; j < i; ++j) {
      const Complex d = lorentz_overlap(modes[j], modes[j], areas);
      if (magnitude(d) <= EPS) continue;
      const Complex q = lorentz_overlap(modes[j], modes[i], areas);
      const double d_sq = d.real() * d.real() + d.imag() * d.imag();
      const Complex qd = q * std::conj(d);
      subtract_multiple(modes[i], modes[j], Complex(qd.real() / d_sq, qd.imag() / d_sq));
    }
    normalize_to_unit_power(modes[i], areas);
    fix_phase(modes[i]);
  }

  OrthogonalizationDiagnostics diagnostics;
  diagnostics.power_magnitudes.reserve(modes.size());
  diagnostics.self_overlaps.reserve(modes.size());
  for (const ModeFields& mode : modes) {
    diagnostics.power_magnitudes.push_back(magnitude(power_flux(mode, areas)));
    diagnostics.self_overlaps.push_back(lorentz_overlap(mode, mode, areas));
  }
  diagnostics.max_cross_overlap = max_normalised_cross_overlap(modes, diagnostics.self_overlaps, areas);
  return diagnostics;
}

}  // namespace tessaline_core
