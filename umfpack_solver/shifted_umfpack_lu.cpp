#include "umfpack_solver/shifted_umfpack_lu.hpp"

#include <suitesparse/umfpack.h>

#include <limits>
#include <utility>

#include "src/blas_threads.hpp"
#include "umfpack_solver/umfpack_error.hpp"

namespace tessaline_core {

namespace {

static_assert(sizeof(SuiteSparse_long) == sizeof(std::int64_t), "UMFPACK's long interface must take 64-bit indices");
constexpr std::size_t INDEX_LIMIT = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

// The index arrays as UMFPACK's long interface declares them.
const SuiteSparse_long* indices(const std::vector<std::int64_t>& v) {
  return reinterpret_cast<const SuiteSparse_long*>(v.data());
}

Status umfpack_status(int status) {
  if (status != UMFPACK_OK) return fail(handle_umfpack_error_code(status));
  return success();
}

const double* packed(const ComplexVector& v) { return reinterpret_cast<const double*>(v.data()); }

}  // namespace

ShiftedUmfpackLu::ShiftedUmfpackLu(ShiftedUmfpackLu&& other) noexcept { *this = std::move(other); }

ShiftedUmfpackLu& ShiftedUmfpackLu::operator=(ShiftedUmfpackLu&& other) noexcept {
  if (this == &other) return *this;
  free_all();
  n_ = other.n_;
  col_ptr_ = std::move(other.col_ptr_);
  row_idx_ = std::move(other.row_idx_);
  base_ = std::move(other.base_);
  diagonal_ = std::move(other.diagonal_);
  values_ = std::move(other.values_);
  control_ = std::move(other.control_);
  info_ = std::move(other.info_);
  symbolic_ = std::exchange(other.symbolic_, nullptr);
  numeric_ = std::exchange(other.numeric_, nullptr);
  sigma_ = other.sigma_;
  return *this;
}

ShiftedUmfpackLu::~ShiftedUmfpackLu() { free_all(); }

void ShiftedUmfpackLu::free_all() noexcept {
  if (numeric_ != nullptr) umfpack_zl_free_numeric(&numeric_);
  if (symbolic_ != nullptr) umfpack_zl_free_symbolic(&symbolic_);
}

// Column by column: A's entries in row order with (j, j) inserted where A has none.
Result<ShiftedUmfpackLu> ShiftedUmfpackLu::create(const SparseMatrix& a) {
  if (a.rows() != a.cols()) return fail("LU factorization requires a square matrix");
  const std::size_t n = a.rows();
  if (n == 0) return fail("the operator has no unknowns");
  if (n > INDEX_LIMIT || a.nnz() > INDEX_LIMIT - n) return fail("the operator is too large for UMFPACK's indices");
  ShiftedUmfpackLu lu;
  lu.n_ = n;
  lu.col_ptr_.reserve(n + 1);
  lu.row_idx_.reserve(a.nnz() + n);
  lu.base_.reserve(a.nnz() + n);
  lu.diagonal_.reserve(n);
  lu.col_ptr_.push_back(0);
  for (std::size_t j = 0; j < n; ++j) {
    const ColumnView c = a.column_entries(j);
    bool diagonal_seen = false;
    for (std::size_t p = 0; p <= c.size(); ++p) {
      const bool past_diagonal = p == c.size() || c.rows[p] >= j;
      if (!diagonal_seen && past_diagonal) {
        diagonal_seen = true;
        lu.diagonal_.push_back(lu.row_idx_.size());
        lu.row_idx_.push_back(static_cast<std::int64_t>(j));
        const bool stored = p < c.size() && c.rows[p] == j;
        lu.base_.push_back(stored ? c.values[p] : Complex(0.0, 0.0));
        if (stored) continue;
      }
      if (p == c.size()) break;
      lu.row_idx_.push_back(static_cast<std::int64_t>(c.rows[p]));
      lu.base_.push_back(c.values[p]);
    }
    lu.col_ptr_.push_back(static_cast<std::int64_t>(lu.row_idx_.size()));
  }
  lu.values_ = lu.base_;
  lu.control_.assign(UMFPACK_CONTROL, 0.0);
  lu.info_.assign(UMFPACK_INFO, 0.0);
  umfpack_zl_defaults(lu.control_.data());
  lu.control_[UMFPACK_PRL] = 0.0;
  lu.control_[UMFPACK_IRSTEP] = 0.0;
  return lu;
}

void ShiftedUmfpackLu::fill_values(Complex sigma) {
  for (std::size_t k = 0; k < base_.size(); ++k) values_[k] = base_[k];
  for (std::size_t d : diagonal_) values_[d] = base_[d] - sigma;
}

Result<FactorEstimate> ShiftedUmfpackLu::analyse() {
  if (symbolic_ == nullptr) {
    use_single_threaded_blas();
    const auto n = static_cast<SuiteSparse_long>(n_);
    const Status analysed = umfpack_status(static_cast<int>(umfpack_zl_symbolic(
        n, n, indices(col_ptr_), indices(row_idx_), packed(values_), nullptr, &symbolic_, control_.data(),
        info_.data())));
    if (!analysed) return analysed.failure();
  }
  const double unit = info_[UMFPACK_SIZE_OF_UNIT];
  return FactorEstimate{info_[UMFPACK_NUMERIC_SIZE_ESTIMATE] * unit, info_[UMFPACK_PEAK_MEMORY_ESTIMATE] * unit,
                        info_[UMFPACK_SYMMETRIC_LUNZ]};
}

Status ShiftedUmfpackLu::factor(Complex sigma) {
  if (Result<FactorEstimate> analysed = analyse(); !analysed) return analysed.failure();
  release_factors();
  fill_values(sigma);
  use_single_threaded_blas();
  const auto status = static_cast<int>(umfpack_zl_numeric(indices(col_ptr_), indices(row_idx_), packed(values_),
                                                           nullptr, symbolic_, &numeric_, control_.data(),
                                                           info_.data()));
  // A singular A - sigma I (status 1) keeps its numeric object; its solves are not
  // finite, which the eigen driver reports. Any other non-zero status is an error.
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix) {
    release_factors();
    return umfpack_status(status);
  }
  sigma_ = sigma;
  return success();
}

Status ShiftedUmfpackLu::solve(std::span<const Complex> b, std::span<Complex> x) {
  if (numeric_ == nullptr) return fail("the shifted operator has not been factorised");
  require_equal(b.size(), n_);
  require_equal(x.size(), n_);
  const auto status = static_cast<int>(umfpack_zl_solve(
      UMFPACK_A, indices(col_ptr_), indices(row_idx_), packed(values_), nullptr, reinterpret_cast<double*>(x.data()),
      nullptr, reinterpret_cast<const double*>(b.data()), nullptr, numeric_, control_.data(), info_.data()));
  if (status != UMFPACK_OK && status != UMFPACK_WARNING_singular_matrix) return umfpack_status(status);
  return success();
}

void ShiftedUmfpackLu::release_factors() {
  if (numeric_ != nullptr) umfpack_zl_free_numeric(&numeric_);
  numeric_ = nullptr;
}

void ShiftedUmfpackLu::set_refinement_steps(std::int32_t steps) {
  control_[UMFPACK_IRSTEP] = static_cast<double>(steps < 0 ? 0 : steps);
}

double ShiftedUmfpackLu::last_refinement_steps() const { return info_[UMFPACK_IR_TAKEN]; }

bool ShiftedUmfpackLu::ran_out_of_memory() const {
  return info_[UMFPACK_STATUS] == static_cast<double>(UMFPACK_ERROR_out_of_memory);
}

FactorUsage ShiftedUmfpackLu::usage() const {
  const double unit = info_[UMFPACK_SIZE_OF_UNIT];
  return FactorUsage{info_[UMFPACK_PEAK_MEMORY] * unit, info_[UMFPACK_NUMERIC_SIZE] * unit,
                     info_[UMFPACK_LNZ] + info_[UMFPACK_UNZ]};
}

}  // namespace tessaline_core
