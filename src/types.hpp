// Shared numeric vocabulary of the native core.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace tessaline_core {

// All matrices, tensors and fields are complex; steps, areas and residuals are real.
using Complex = std::complex<double>;
using ComplexVector = std::vector<Complex>;
using RealVector = std::vector<double>;

// Impedance of free space in ohms (mu0 * c0).
inline constexpr double ETA0 = 376.7303136668535;
// Double-precision machine epsilon (2^-52): near-zero threshold and residual floor.
inline constexpr double EPS = 2.220446049250313e-16;

// A value counts as zero only when both parts compare equal to 0.0; -0.0 is zero, NaN never is.
inline bool is_exact_zero(Complex z) { return z.real() == 0.0 && z.imag() == 0.0; }

// Textbook complex arithmetic without the scaling of std::complex, so that zero
// denominators yield the infinities and NaN the numerics rely on.
inline Complex complex_div(Complex a, Complex b) {
  const double den = b.real() * b.real() + b.imag() * b.imag();
  return {(a.real() * b.real() + a.imag() * b.imag()) / den,
          (a.imag() * b.real() - a.real() * b.imag()) / den};
}
inline Complex complex_recip(Complex b) { return complex_div(Complex(1.0, 0.0), b); }
// 1/z as the conjugate over the squared modulus, (a - bi)/(a^2 + b^2): the same
// value as complex_recip except for the sign of a zero part (1/(2+0i) has
// imaginary part -0 here) and a real part of 0 instead of NaN when b is infinite.
inline Complex conjugate_reciprocal(Complex z) {
  const double den = z.real() * z.real() + z.imag() * z.imag();
  return {z.real() / den, -z.imag() / den};
}
// (a+bi)(c+di) = (ac-bd) + (ad+bc)i, with no special handling of infinities.
inline Complex complex_mul(Complex a, Complex b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Principal square root with the real and imaginary axes handled exactly: a real
// non-negative z (either sign of zero imaginary part) gives a real root, a negative
// real z a purely imaginary one; elsewhere the polar form sqrt(r) e^(i theta/2).
inline Complex principal_sqrt(Complex z) {
  const double x = z.real();
  const double y = z.imag();
  if (y == 0.0) return std::signbit(x) ? Complex(0.0, std::sqrt(-x)) : Complex(std::sqrt(x), 0.0);
  if (x == 0.0) {
    const double t = std::sqrt(std::fabs(y) / 2.0);
    return y > 0.0 ? Complex(t, t) : Complex(t, -t);
  }
  const double r = std::hypot(x, y);
  const double theta = std::atan2(y, x) / 2.0;
  const double s = std::sqrt(r);
  return Complex(s * std::cos(theta), s * std::sin(theta));
}

}  // namespace tessaline_core
