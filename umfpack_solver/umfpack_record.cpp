#include "umfpack_solver/umfpack_record.hpp"

#include <suitesparse/umfpack.h>

#include <new>
#include <type_traits>

#include "umfpack_solver/umfpack_error.hpp"

namespace tessaline_core {

static_assert(UMFPACK_CONTROL_LENGTH == UMFPACK_CONTROL);
static_assert(UMFPACK_INFO_LENGTH == UMFPACK_INFO);
static_assert(std::is_same_v<std::int32_t, int>, "the zi interface takes int indices");

namespace {

double print_level(std::int32_t verbose) { return verbose != 0 ? 2.0 : 0.0; }

void copy_out_reports(UmfpackRecord& record) {
  record.strategy_used = record.info[UMFPACK_STRATEGY_USED];
  record.ordering_used = record.info[UMFPACK_ORDERING_USED];
  record.scaling_used = record.info[UMFPACK_WAS_SCALED];
  record.rcond = record.info[UMFPACK_RCOND];
}

}  // namespace

UmfpackRecord* complex_solver_umfpack_new() {
  auto* record = new (std::nothrow) UmfpackRecord{};
  if (record == nullptr) return nullptr;
  umfpack_zi_defaults(record->control);
  return record;
}

std::int32_t complex_solver_umfpack_initialize(UmfpackRecord* record, std::int32_t ordering, std::int32_t scaling,
                                               std::int32_t verbose, std::int32_t enforce_unsymmetric_strategy,
                                               std::int32_t n, const std::int32_t* col_pointers,
                                               const std::int32_t* row_indices, const double* values) {
  if (record == nullptr) return UMFPACK_RECORD_NULL_POINTER;
  if (record->initialised != 0) return UMFPACK_RECORD_ALREADY_INITIALIZED;
  record->control[UMFPACK_PRL] = print_level(verbose);
  record->control[UMFPACK_STRATEGY] =
      enforce_unsymmetric_strategy != 0 ? UMFPACK_STRATEGY_UNSYMMETRIC : UMFPACK_STRATEGY_AUTO;
  record->control[UMFPACK_ORDERING] = ordering;
  record->control[UMFPACK_SCALE] = scaling;
  // Null imaginary parts select the packed complex form of the values.
  const int status = umfpack_zi_symbolic(n, n, col_pointers, row_indices, values, nullptr, &record->symbolic,
                                         record->control, record->info);
  if (status != UMFPACK_OK) return status;
  record->initialised = 1;
  return 0;
}

std::int32_t complex_solver_umfpack_factorize(UmfpackRecord* record, std::int32_t compute_determinant,
                                              std::int32_t verbose, const std::int32_t* col_pointers,
                                              const std::int32_t* row_indices, const double* values) {
  if (record == nullptr) return UMFPACK_RECORD_NULL_POINTER;
  if (record->initialised == 0) return UMFPACK_RECORD_NEED_INITIALIZATION;
  if (record->numeric != nullptr) {
    umfpack_zi_free_numeric(&record->numeric);
    record->factorised = 0;
  }
  record->control[UMFPACK_PRL] = print_level(verbose);
  int status = umfpack_zi_numeric(col_pointers, row_indices, values, nullptr, record->symbolic, &record->numeric,
                                  record->control, record->info);
  if (verbose != 0) umfpack_zi_report_info(record->control, record->info);
  // UMFPACK keeps the numeric object even for a singular matrix (status 1).
  if (record->numeric != nullptr) record->factorised = 1;
  copy_out_reports(*record);
  if (compute_determinant != 0 && record->numeric != nullptr) {
    double mantissa[2] = {0.0, 0.0};
    status = umfpack_zi_get_determinant(mantissa, nullptr, &record->determinant_exponent, record->numeric,
                                        record->info);
    record->determinant_mantissa = Complex(mantissa[0], mantissa[1]);
  }
  return status;
}

std::int32_t complex_solver_umfpack_solve(UmfpackRecord* record, double* x, const double* rhs,
                                          const std::int32_t* col_pointers, const std::int32_t* row_indices,
                                          const double* values, std::int32_t verbose) {
  if (record == nullptr) return UMFPACK_RECORD_NULL_POINTER;
  if (record->factorised == 0) return UMFPACK_RECORD_NEED_FACTORIZATION;
  record->control[UMFPACK_PRL] = print_level(verbose);
  const int status = umfpack_zi_solve(UMFPACK_A, col_pointers, row_indices, values, nullptr, x, nullptr, rhs,
                                      nullptr, record->numeric, record->control, record->info);
  if (verbose != 0) umfpack_zi_report_info(record->control, record->info);
  return status;
}

void complex_solver_umfpack_drop(UmfpackRecord* record) {
  if (record == nullptr) return;
  if (record->symbolic != nullptr) umfpack_zi_free_symbolic(&record->symbolic);
  if (record->numeric != nullptr) umfpack_zi_free_numeric(&record->numeric);
  delete record;
}

}  // namespace tessaline_core
