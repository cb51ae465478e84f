#include "src/mode_solver.hpp"

#include <algorithm>
#include <cmath>

#include "src/eigensolve.hpp"
#include "src/operators.hpp"

namespace tessaline_core {

namespace {

// -i/ETA0: converts the solvers' magnetic field to amperes per volt of E.
constexpr Complex MINUS_I_OVER_ETA0(0.0, -0.002654418727993071);

}  // namespace

Status check_cell_areas(std::span<const double> areas, std::size_t n) {
  if (areas.size() != n) {
    return fail("cell area vector length " + std::to_string(areas.size()) + " does not match grid size " +
                std::to_string(n));
  }
  for (double a : areas) {
    if (!std::isfinite(a) || !(a > 0.0)) return fail("cell areas must be finite and positive");
  }
  return success();
}

namespace {

// Descending real part, stable. A NaN real part compares with nothing, so those
// modes are set apart (at the end, in their order) and the rest sorted normally.
void sort_by_descending_real_part(std::vector<Eigenpair>& modes) {
  auto nan_begin = std::stable_partition(modes.begin(), modes.end(),
                                         [](const Eigenpair& c) { return !std::isnan(c.value.real()); });
  std::stable_sort(modes.begin(), nan_begin,
                   [](const Eigenpair& a, const Eigenpair& b) { return a.value.real() > b.value.real(); });
}

std::span<const Complex> block(const ComplexVector& v, std::size_t index, std::size_t n) {
  return std::span<const Complex>(v).subspan(index * n, n);
}

// Element-wise -i*w/n for a propagation constant n.
ComplexVector times_minus_i_over(std::span<const Complex> w, Complex n) {
  const double p = n.real();
  const double q = n.imag();
  const double den = p * p + q * q;
  ComplexVector out(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    const double a = w[k].real();
    const double b = w[k].imag();
    out[k] = Complex((b * p - a * q) / den, -(b * q + a * p) / den);
  }
  return out;
}

ComplexVector difference(const ComplexVector& a, const ComplexVector& b) {
  ComplexVector out(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) out[k] = a[k] - b[k];
  return out;
}

void scale_magnetic_and_orient(ModeFields& mode, std::string_view direction) {
  for (ComplexVector* values : {&mode.hx, &mode.hy, &mode.hz}) {
    for (Complex& value : *values) value = value * MINUS_I_OVER_ETA0;
  }
  // Backward propagation flips the sign of kz: Hx, Hy and Ez change sign.
  if (direction == "-") {
    for (ComplexVector* values : {&mode.hx, &mode.hy, &mode.ez}) {
      for (Complex& value : *values) value = -value;
    }
  }
}

// The eigenpairs with each eigenvalue replaced by its effective index, highest first.
std::vector<Eigenpair> modes_from(std::vector<Eigenpair> pairs, bool eigenvalue_is_minus_neff_squared) {
  for (Eigenpair& pair : pairs) {
    if (eigenvalue_is_minus_neff_squared) {
      pair.value = principal_sqrt(Complex(0.0 - pair.value.real(), 0.0 - pair.value.imag()));
    }
  }
  sort_by_descending_real_part(pairs);
  return pairs;
}

// Normalisation, orthogonalisation and packing shared by both drivers; `modes`
// hold effective indices.
SparseModeSolution finish_solution(const std::vector<Eigenpair>& modes, std::vector<ModeFields> fields,
                                   std::span<const double> areas, const SparseMatrix& op, const char* backend) {
  SparseModeSolution solution;
  solution.neffs.reserve(modes.size());
  solution.residuals.reserve(modes.size());
  for (const Eigenpair& c : modes) {
    solution.neffs.push_back(c.value);
    solution.residuals.push_back(c.residual);
  }
  solution.diagnostics = lorentz_orthogonalize_and_normalize(fields, areas);
  solution.fields = collect_mode_fields(std::move(fields));
  solution.backend = modes.empty() || backend == nullptr ? "sparse_shift_invert" : backend;
  solution.operator_rows = op.rows();
  solution.operator_nnz = op.nnz();
  return solution;
}

ModeFields diagonal_mode_fields(const Eigenpair& c, const DiagonalFieldMaps& maps,
                                const DerivativeMatrices& d, const SparseMatrix& inv_eps_zz,
                                const SparseMatrix& inv_mu_zz, std::size_t n) {
  const auto& [dxf, dxb, dyf, dyb] = d;
  const ComplexVector& v = c.vector;
  ModeFields mode;
  mode.ex.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  mode.ey.assign(v.begin() + static_cast<std::ptrdiff_t>(n), v.begin() + static_cast<std::ptrdiff_t>(2 * n));
  {
    const ComplexVector w = matvec(maps.h_from_e, v);
    mode.hx = times_minus_i_over(block(w, 0, n), c.value);  // c.value is the effective index
    mode.hy = times_minus_i_over(block(w, 1, n), c.value);
  }
  mode.hz = matvec(inv_mu_zz, difference(matvec(dxf, mode.ey), matvec(dyf, mode.ex)));
  {
    // Ez from the backward-difference divergence of the transverse eps*E.
    const ComplexVector g = times_minus_i_over(matvec(maps.eps_cross, v), c.value);
    mode.ez = matvec(inv_eps_zz, difference(matvec(dxb, block(g, 1, n)), matvec(dyb, block(g, 0, n))));
  }
  return mode;
}

// (a - b) - p*x - q*y cell by cell, in that order.
ComplexVector curl_minus_couplings(const ComplexVector& a, const ComplexVector& b, const ComplexVector& p,
                                   std::span<const Complex> x, const ComplexVector& q, std::span<const Complex> y) {
  ComplexVector out(a.size());
  for (std::size_t k = 0; k < a.size(); ++k) out[k] = ((a[k] - b[k]) - p[k] * x[k]) - q[k] * y[k];
  return out;
}

Result<ModeFields> tensorial_mode_fields(const Eigenpair& c, const ModeSolveInputs& in,
                                         const SparseMatrix& inv_eps_zz, const SparseMatrix& inv_mu_zz,
                                         std::size_t n) {
  if (c.vector.size() != 4 * n) return fail("tensorial eigenvector has an unexpected length");
  const auto& [dxf, dxb, dyf, dyb] = in.d;
  const auto ex = block(c.vector, 0, n);
  const auto ey = block(c.vector, 1, n);
  const auto hx = block(c.vector, 2, n);  // magnetic pair in the operator's normalisation
  const auto hy = block(c.vector, 3, n);
  ModeFields mode;
  mode.ex.assign(ex.begin(), ex.end());
  mode.ey.assign(ey.begin(), ey.end());
  mode.hz = matvec(inv_mu_zz, curl_minus_couplings(matvec(dxf, ey), matvec(dyf, ex), in.mu.zx, hx, in.mu.zy, hy));
  mode.ez = matvec(inv_eps_zz, curl_minus_couplings(matvec(dxb, hy), matvec(dyb, hx), in.eps.zx, ex, in.eps.zy, ey));
  mode.hx.assign(hx.begin(), hx.end());
  mode.hy.assign(hy.begin(), hy.end());
  return mode;
}

}  // namespace

Result<SparseModeSolution> solve_diagonal_sparse(const ModeSolveInputs& in) {
  const std::size_t n = in.eps.xx.size();
  if (Status areas_ok = check_cell_areas(in.cell_areas, n); !areas_ok) return areas_ok.failure();

  // Only the operator is held through the eigen solve, where the memory peak of a
  // solve lies; the two maps the reconstruction needs are rebuilt after it.
  const SparseMatrix op = std::move(assemble_sparse_diagonal_operators(in.eps, in.mu, in.d).op);
  auto pairs = selected_sparse_shift_invert_eigenpairs(op, in.num_modes, in.initial_vector, in.krylov_dim,
                                                       diagonal_shift(in.neff_guess), in.tolerance);
  if (!pairs) return pairs.failure();
  return diagonal_modes_from_pairs(in, op, std::move(pairs).value());
}

Result<SparseModeSolution> solve_tensorial_sparse(const ModeSolveInputs& in) {
  const std::size_t n = in.eps.xx.size();
  if (Status areas_ok = check_cell_areas(in.cell_areas, n); !areas_ok) return areas_ok.failure();

  const SparseMatrix op = assemble_sparse_tensorial_operator(in.eps, in.mu, in.d);
  auto pairs = selected_sparse_shift_invert_eigenpairs(op, in.num_modes, in.initial_vector, in.krylov_dim,
                                                       tensorial_shift(in.neff_guess), in.tolerance);
  if (!pairs) return pairs.failure();
  return tensorial_modes_from_pairs(in, op, std::move(pairs).value());
}

Complex diagonal_shift(double neff_guess) { return Complex(-(neff_guess * neff_guess), 0.0); }

Complex tensorial_shift(double neff_guess) { return Complex(neff_guess, 0.0); }

Result<SparseModeSolution> diagonal_modes_from_pairs(const ModeSolveInputs& in, const SparseMatrix& op,
                                                     EigenSolution eigen) {
  const std::size_t n = in.eps.xx.size();
  const std::vector<Eigenpair> modes = modes_from(std::move(eigen.pairs), true);
  const DiagonalFieldMaps maps = assemble_diagonal_field_maps(in.eps, in.mu, in.d);
  const SparseMatrix inv_eps_zz = conjugate_reciprocal_diagonal(in.eps.zz);
  const SparseMatrix inv_mu_zz = conjugate_reciprocal_diagonal(in.mu.zz);
  std::vector<ModeFields> fields;
  fields.reserve(modes.size());
  for (const Eigenpair& c : modes) {
    fields.push_back(diagonal_mode_fields(c, maps, in.d, inv_eps_zz, inv_mu_zz, n));
    scale_magnetic_and_orient(fields.back(), in.direction);
  }
  return finish_solution(modes, std::move(fields), in.cell_areas, op, eigen.backend);
}

Result<SparseModeSolution> tensorial_modes_from_pairs(const ModeSolveInputs& in, const SparseMatrix& op,
                                                      EigenSolution eigen) {
  const std::size_t n = in.eps.xx.size();
  const std::vector<Eigenpair> modes = modes_from(std::move(eigen.pairs), false);
  const SparseMatrix inv_eps_zz = conjugate_reciprocal_diagonal(in.eps.zz);
  const SparseMatrix inv_mu_zz = conjugate_reciprocal_diagonal(in.mu.zz);
  std::vector<ModeFields> fields;
  fields.reserve(modes.size());
  for (const Eigenpair& c : modes) {
    Result<ModeFields> mode = tensorial_mode_fields(c, in, inv_eps_zz, inv_mu_zz, n);
    if (!mode) return mode.failure();
    fields.push_back(std::move(mode).value());
    scale_magnetic_and_orient(fields.back(), in.direction);
  }
  return finish_solution(modes, std::move(fields), in.cell_areas, op, eigen.backend);
}

}  // namespace tessaline_core
