// Eigenproblem operators of the mode solver: the 2N x 2N second-order operator on
// [Ex; Ey] for diagonal materials and the 4N x 4N first-order operator on
// [Ex; Ey; Hx; Hy] for full tensors. Both are short compositions of the derivative
// matrices with diagonal material matrices; every product, sum and negation goes
// through the sparse primitives in a fixed order, so the rounding of every stored
// value is reproducible.
#include "src/operators.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tessaline_core {
namespace {

SparseMatrix negated(const SparseMatrix& m) { return scale(m, Complex(-1.0, 0.0)); }

enum class Sign { plus, minus };

SparseMatrix combine(const SparseMatrix& first, Sign sign, const SparseMatrix& second) {
  return sign == Sign::plus ? add(first, second) : sub(first, second);
}

// diag(reciprocal(t)) cell by cell: t = 0 gives an infinite entry.
SparseMatrix diagonal_of_reciprocals(const ComplexVector& t, Complex (*reciprocal)(Complex)) {
  ComplexVector inverse(t.size());
  for (std::size_t k = 0; k < t.size(); ++k) inverse[k] = reciprocal(t[k]);
  return SparseMatrix::diagonal(inverse);
}

// [[0, diag(yy)], [-diag(xx), 0]]: maps a transverse field v to (T v) x z.
SparseMatrix cross_with_z(const SparseMatrix& zero, const ComplexVector& xx, const ComplexVector& yy) {
  const SparseMatrix top_right = SparseMatrix::diagonal(yy);
  const SparseMatrix bottom_left = negated(SparseMatrix::diagonal(xx));
  return block_2x2(zero, top_right, bottom_left, zero);
}

// [[-(Ox*I)*Iy, (Ox*I)*Ix], [-(Oy*I)*Iy, (Oy*I)*Ix]] with I = diag(1/zz): the outer
// gradient (Ox, Oy) of the inner longitudinal curl Ix*v_y - Iy*v_x divided by zz.
SparseMatrix gradient_of_scaled_curl(const SparseMatrix& outer_x, const SparseMatrix& outer_y,
                                     const ComplexVector& zz, const SparseMatrix& inner_x,
                                     const SparseMatrix& inner_y) {
  const SparseMatrix inverse_zz = conjugate_reciprocal_diagonal(zz);
  SparseMatrix top_left, top_right, bottom_left, bottom_right;
  {
    const SparseMatrix left = matmul(outer_x, inverse_zz);
    top_left = negated(matmul(left, inner_y));
    top_right = matmul(left, inner_x);
  }
  {
    const SparseMatrix left = matmul(outer_y, inverse_zz);
    bottom_left = negated(matmul(left, inner_y));
    bottom_right = matmul(left, inner_x);
  }
  return block_2x2(top_left, top_right, bottom_left, bottom_right);
}

// A material tensor with its longitudinal row and column eliminated, per cell:
// ratio_ij = T_ij / T_zz and reduced_ij = T_ij - T_iz * T_zj / T_zz.
struct EliminatedTensor {
  ComplexVector ratio_zx, ratio_zy, ratio_xz, ratio_yz;
  ComplexVector reduced_xx, reduced_xy, reduced_yx, reduced_yy;
  SparseMatrix inverse_zz;
};

ComplexVector cellwise_ratio(const ComplexVector& numerator, const ComplexVector& denominator) {
  ComplexVector ratio(std::min(numerator.size(), denominator.size()));
  for (std::size_t k = 0; k < ratio.size(); ++k) ratio[k] = complex_div(numerator[k], denominator[k]);
  return ratio;
}

// t_ij - t_iz * ratio_zj; the products are rounded to a list before the differences.
ComplexVector reduced_component(const ComplexVector& t_ij, const ComplexVector& t_iz, const ComplexVector& ratio_zj) {
  ComplexVector product(std::min(t_iz.size(), ratio_zj.size()));
  for (std::size_t k = 0; k < product.size(); ++k) product[k] = complex_mul(t_iz[k], ratio_zj[k]);
  ComplexVector difference(std::min(t_ij.size(), product.size()));
  for (std::size_t k = 0; k < difference.size(); ++k) difference[k] = t_ij[k] - product[k];
  return difference;
}

EliminatedTensor ratios_of(const MaterialTensor& t) {
  EliminatedTensor e;
  e.inverse_zz = diagonal_of_reciprocals(t.zz, complex_recip);
  e.ratio_zx = cellwise_ratio(t.zx, t.zz);
  e.ratio_zy = cellwise_ratio(t.zy, t.zz);
  e.ratio_xz = cellwise_ratio(t.xz, t.zz);
  e.ratio_yz = cellwise_ratio(t.yz, t.zz);
  return e;
}

void add_reduced_components(const MaterialTensor& t, EliminatedTensor& e) {
  e.reduced_yx = reduced_component(t.yx, t.yz, e.ratio_zx);
  e.reduced_yy = reduced_component(t.yy, t.yz, e.ratio_zy);
  e.reduced_xx = reduced_component(t.xx, t.xz, e.ratio_zx);
  e.reduced_xy = reduced_component(t.xy, t.xz, e.ratio_zy);
}

// -D*diag(right_ratio) (+/-) diag(left_ratio)*E: a transverse pair coupled to itself
// through the longitudinal components of both tensors.
SparseMatrix self_coupling(const SparseMatrix& d, const ComplexVector& right_ratio, Sign sign,
                           const ComplexVector& left_ratio, const SparseMatrix& e) {
  const SparseMatrix first = negated(matmul(d, SparseMatrix::diagonal(right_ratio)));
  const SparseMatrix second = matmul(SparseMatrix::diagonal(left_ratio), e);
  return combine(first, sign, second);
}

// (+/-)(D*inverse_zz)*E (+/-) diag(reduced): the curl term and the reduced transverse
// tensor that couple the electric pair to the magnetic pair (or back).
SparseMatrix cross_coupling(Sign product_sign, const SparseMatrix& d, const SparseMatrix& inverse_zz,
                            const SparseMatrix& e, Sign sign, const ComplexVector& reduced) {
  SparseMatrix product = matmul(matmul(d, inverse_zz), e);
  if (product_sign == Sign::minus) product = negated(product);
  const SparseMatrix material = SparseMatrix::diagonal(reduced);
  return combine(product, sign, material);
}

using BlockGrid = std::array<std::array<SparseMatrix, 4>, 4>;

// The 4 x 4 blocks of G, rows the equations for Ex, Ey, Hx, Hy and columns their
// coefficients of Ex, Ey, Hx, Hy; the operator is -i*G.
BlockGrid tensorial_blocks(const MaterialTensor& eps, const MaterialTensor& mu, const DerivativeMatrices& d) {
  const auto& [dxf, dxb, dyf, dyb] = d;
  EliminatedTensor e = ratios_of(eps);
  EliminatedTensor m = ratios_of(mu);
  add_reduced_components(mu, m);
  add_reduced_components(eps, e);
  const SparseMatrix& i_e = e.inverse_zz;
  const SparseMatrix& i_m = m.inverse_zz;
  constexpr Sign plus = Sign::plus;
  constexpr Sign minus = Sign::minus;
  return BlockGrid{{
      {self_coupling(dxf, e.ratio_zx, minus, m.ratio_yz, dyf),
       self_coupling(dxf, e.ratio_zy, plus, m.ratio_yz, dxf),
       cross_coupling(minus, dxf, i_e, dyb, plus, m.reduced_yx),
       cross_coupling(plus, dxf, i_e, dxb, plus, m.reduced_yy)},
      {self_coupling(dyf, e.ratio_zx, plus, m.ratio_xz, dyf),
       self_coupling(dyf, e.ratio_zy, minus, m.ratio_xz, dxf),
       cross_coupling(minus, dyf, i_e, dyb, minus, m.reduced_xx),
       cross_coupling(plus, dyf, i_e, dxb, minus, m.reduced_xy)},
      {cross_coupling(minus, dxb, i_m, dyf, plus, e.reduced_yx),
       cross_coupling(plus, dxb, i_m, dxf, plus, e.reduced_yy),
       self_coupling(dxb, m.ratio_zx, minus, e.ratio_yz, dyb),
       self_coupling(dxb, m.ratio_zy, plus, e.ratio_yz, dxb)},
      {cross_coupling(minus, dyb, i_m, dyf, minus, e.reduced_xx),
       cross_coupling(plus, dyb, i_m, dxf, minus, e.reduced_xy),
       self_coupling(dyb, m.ratio_zx, plus, e.ratio_xz, dyb),
       self_coupling(dyb, m.ratio_zy, minus, e.ratio_xz, dxb)},
  }};
}

}  // namespace

SparseDiagonalOperators assemble_sparse_diagonal_operators(const MaterialTensor& eps, const MaterialTensor& mu,
                                                           const DerivativeMatrices& d) {
  const auto& [dxf, dxb, dyf, dyb] = d;
  const std::size_t n = eps.xx.size();
  const SparseMatrix zero = SparseMatrix::zeros(n, n);
  SparseMatrix mu_cross = cross_with_z(zero, mu.xx, mu.yy);
  SparseMatrix grad_eps_curl = gradient_of_scaled_curl(dxf, dyf, eps.zz, dxb, dyb);
  SparseMatrix eps_cross = cross_with_z(zero, eps.xx, eps.yy);
  SparseMatrix grad_mu_curl = gradient_of_scaled_curl(dxb, dyb, mu.zz, dxf, dyf);
  SparseMatrix h_from_e = add(eps_cross, grad_mu_curl);
  SparseMatrix op = add(matmul(mu_cross, h_from_e), matmul(grad_eps_curl, eps_cross));
  return SparseDiagonalOperators{std::move(mu_cross), std::move(grad_eps_curl), std::move(eps_cross),
                                 std::move(grad_mu_curl), std::move(h_from_e), std::move(op)};
}

DiagonalFieldMaps assemble_diagonal_field_maps(const MaterialTensor& eps, const MaterialTensor& mu,
                                               const DerivativeMatrices& d) {
  const auto& [dxf, dxb, dyf, dyb] = d;
  const SparseMatrix zero = SparseMatrix::zeros(eps.xx.size(), eps.xx.size());
  SparseMatrix eps_cross = cross_with_z(zero, eps.xx, eps.yy);
  SparseMatrix h_from_e = add(eps_cross, gradient_of_scaled_curl(dxb, dyb, mu.zz, dxf, dyf));
  return DiagonalFieldMaps{std::move(eps_cross), std::move(h_from_e)};
}

SparseMatrix assemble_sparse_tensorial_operator(const MaterialTensor& eps, const MaterialTensor& mu,
                                                const DerivativeMatrices& d) {
  SparseMatrix g;
  {
    const BlockGrid blocks = tensorial_blocks(eps, mu, d);
    std::vector<std::vector<const SparseMatrix*>> rows;
    for (const auto& row : blocks) rows.push_back({&row[0], &row[1], &row[2], &row[3]});
    g = block_grid(rows);
  }
  return scale(g, Complex(0.0, -1.0));
}

SparseMatrix conjugate_reciprocal_diagonal(const ComplexVector& t) {
  return diagonal_of_reciprocals(t, conjugate_reciprocal);
}

}  // namespace tessaline_core
