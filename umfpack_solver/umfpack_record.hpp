// The record layer over UMFPACK's zi interface (complex double, 32-bit indices):
// one allocation holding UMFPACK's control and information arrays and its
// symbolic and numeric objects, driven by functions that return status codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/types.hpp"

namespace tessaline_core {

inline constexpr std::size_t UMFPACK_CONTROL_LENGTH = 20;
inline constexpr std::size_t UMFPACK_INFO_LENGTH = 90;

struct UmfpackRecord {
  double control[UMFPACK_CONTROL_LENGTH];
  double info[UMFPACK_INFO_LENGTH];
  void* symbolic;
  void* numeric;
  std::int32_t initialised;  // 1 when the symbolic object exists
  std::int32_t factorised;   // 1 when the numeric object exists
  // UMFPACK's reports after the numeric factorisation; kept for inspection only.
  double strategy_used;
  double ordering_used;
  double scaling_used;
  double rcond;
  Complex determinant_mantissa;  // determinant = mantissa * 10^exponent, when requested
  double determinant_exponent;
};

// Matrices are compressed-column with values in UMFPACK's packed complex form
// (real part, then imaginary part); every function returns 0 on success, a
// UMFPACK status, or one of the guard codes of umfpack_error.hpp.

// A record with UMFPACK's default controls and no objects, or null when out of memory.
UmfpackRecord* complex_solver_umfpack_new();

// Symbolic analysis of the n x n matrix; ordering and scaling are UMFPACK control values.
std::int32_t complex_solver_umfpack_initialize(UmfpackRecord* record, std::int32_t ordering, std::int32_t scaling,
                                               std::int32_t verbose, std::int32_t enforce_unsymmetric_strategy,
                                               std::int32_t n, const std::int32_t* col_pointers,
                                               const std::int32_t* row_indices, const double* values);

// Numeric factorisation with the symbolic analysis of the record; replaces any earlier one.
std::int32_t complex_solver_umfpack_factorize(UmfpackRecord* record, std::int32_t compute_determinant,
                                              std::int32_t verbose, const std::int32_t* col_pointers,
                                              const std::int32_t* row_indices, const double* values);

// Solves A x = rhs (no transposition) with the numeric factors; x and rhs are packed complex.
std::int32_t complex_solver_umfpack_solve(UmfpackRecord* record, double* x, const double* rhs,
                                          const std::int32_t* col_pointers, const std::int32_t* row_indices,
                                          const double* values, std::int32_t verbose);

// Frees the UMFPACK objects and the record; null is allowed.
void complex_solver_umfpack_drop(UmfpackRecord* record);

}  // namespace tessaline_core
