#include "umfpack_solver/complex_solver_umfpack.hpp"

#include "umfpack_solver/umfpack_error.hpp"

namespace tessaline_core {

namespace {

Status umfpack_status(std::int32_t status) {
  if (status != 0) return fail(handle_umfpack_error_code(status));
  return success();
}

std::int32_t flag(bool value) { return value ? 1 : 0; }

double* packed(std::span<Complex> values) { return reinterpret_cast<double*>(values.data()); }
const double* packed(std::span<const Complex> values) { return reinterpret_cast<const double*>(values.data()); }

}  // namespace

Result<ComplexSolverUMFPACK> ComplexSolverUMFPACK::create() {
  UmfpackRecord* record = complex_solver_umfpack_new();
  if (record == nullptr) return fail("c-code failed to allocate the UMFPACK solver");
  return ComplexSolverUMFPACK(record);
}

Status ComplexSolverUMFPACK::check_first_matrix(const NumCooMatrix& coo) const {
  if (coo.nrow() != coo.ncol()) return fail("the matrix must be square");
  if (coo.nnz() == 0) return fail("the COO matrix must have at least one non-zero value");
  if (coo.symmetric() == Sym::YesLower || coo.symmetric() == Sym::YesUpper) {
    return fail("UMFPACK requires Sym::YesFull for symmetric matrices");
  }
  return success();
}

Status ComplexSolverUMFPACK::check_same_matrix(const NumCooMatrix& coo) const {
  if (coo.symmetric() != symmetric_) return fail("subsequent factorizations must use the same matrix (symmetric differs)");
  if (coo.nrow() != ndim_) return fail("subsequent factorizations must use the same matrix (ndim differs)");
  if (coo.nnz() != nnz_) return fail("subsequent factorizations must use the same matrix (nnz differs)");
  return success();
}

// The first matrix fixes the shape; later ones refill the same compressed-column storage.
Status ComplexSolverUMFPACK::load_matrix(const NumCooMatrix& coo) {
  if (initialized_) {
    const Status same = check_same_matrix(coo);
    if (!same) return same;
    return csc_->update_from_coo(coo);
  }
  const Status first = check_first_matrix(coo);
  if (!first) return first;
  ndim_ = coo.nrow();
  nnz_ = coo.nnz();
  symmetric_ = coo.symmetric();
  Result<NumCscMatrix> csc = NumCscMatrix::from_coo(coo);
  if (!csc) return csc.failure();
  csc_ = std::move(csc).value();
  return success();
}

Status ComplexSolverUMFPACK::analyse(const UmfpackSettings& settings) {
  // NumCooMatrix::create bounds every order by 2^31 - 1, so the cast is exact.
  const auto n = static_cast<std::int32_t>(ndim_);
  const Status analysed = umfpack_status(complex_solver_umfpack_initialize(
      handle_.get(), static_cast<std::int32_t>(settings.ordering), static_cast<std::int32_t>(settings.scaling),
      flag(settings.verbose), flag(settings.enforce_unsymmetric_strategy), n, csc_->col_pointers().data(),
      csc_->row_indices().data(), csc_->packed_values()));
  if (analysed) initialized_ = true;
  return analysed;
}

Status ComplexSolverUMFPACK::factorize(const NumCooMatrix& coo, const UmfpackSettings& settings) {
  const Status loaded = load_matrix(coo);
  if (!loaded) return loaded;
  if (!initialized_) {
    const Status analysed = analyse(settings);
    if (!analysed) return analysed;
  }
  factorized_ = false;
  const Status factored = umfpack_status(complex_solver_umfpack_factorize(
      handle_.get(), flag(settings.compute_determinant), flag(settings.verbose), csc_->col_pointers().data(),
      csc_->row_indices().data(), csc_->packed_values()));
  if (factored) factorized_ = true;
  return factored;
}

Status ComplexSolverUMFPACK::solve(std::span<Complex> x, std::span<const Complex> rhs, bool verbose) {
  if (!factorized_) return fail("the function factorize must be called before solve");
  if (x.size() != ndim_) return fail("the dimension of the vector of unknown values x is incorrect");
  if (rhs.size() != x.size()) return fail("the dimension of the right-hand side vector is incorrect");
  return umfpack_status(complex_solver_umfpack_solve(handle_.get(), packed(x), packed(rhs),
                                                     csc_->col_pointers().data(), csc_->row_indices().data(),
                                                     csc_->packed_values(), flag(verbose)));
}

}  // namespace tessaline_core
