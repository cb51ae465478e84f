// LU factors of A - sigma I for a sequence of shifts sigma over one symbolic
// analysis: the pattern of A - sigma I does not depend on sigma once every
// diagonal position is stored, so a new shift costs only a numeric factorisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/result.hpp"
#include "src/sparse_matrix.hpp"
#include "src/types.hpp"

namespace tessaline_core {

// UMFPACK's own sizes of the factorisation, from its symbolic analysis (bytes).
struct FactorEstimate {
  double numeric_bytes = 0.0;  // the numeric object once factorised, a loose upper bound
  double peak_bytes = 0.0;     // symbolic plus numeric work, a loose upper bound
  double amd_lu_entries = 0.0; // entries of L + U under the fill-reducing ordering without off-diagonal pivots
};

// What the numeric factorisation actually took (bytes and entries).
struct FactorUsage {
  double peak_bytes = 0.0;
  double numeric_bytes = 0.0;
  double lu_entries = 0.0;
};

class ShiftedUmfpackLu {
 public:
  // Copies A's pattern and values, with an explicit (possibly zero) diagonal.
  // Fails when A is not square. UMFPACK's 64-bit integer interface is used: with
  // 32-bit indices its own workspace counts overflow from about 600 x 600 cells,
  // whose factors fit in a few gigabytes.
  static Result<ShiftedUmfpackLu> create(const SparseMatrix& a);

  ShiftedUmfpackLu(ShiftedUmfpackLu&& other) noexcept;
  ShiftedUmfpackLu& operator=(ShiftedUmfpackLu&& other) noexcept;
  ShiftedUmfpackLu(const ShiftedUmfpackLu&) = delete;
  ShiftedUmfpackLu& operator=(const ShiftedUmfpackLu&) = delete;
  ~ShiftedUmfpackLu();

  // Symbolic analysis (AMD ordering, UMFPACK's default strategy and scaling),
  // run once; its size estimates for the numeric factorisation.
  Result<FactorEstimate> analyse();
  // Numeric factorisation of A - sigma I, replacing the previous factors.
  Status factor(Complex sigma);
  // x = (A - sigma I)^-1 b with the current factors. `refinement_steps` is
  // UMFPACK's Control[UMFPACK_IRSTEP]: 0 solves with the factors alone.
  Status solve(std::span<const Complex> b, std::span<Complex> x);
  // Frees the numeric factors (the symbolic analysis is kept for a later shift).
  void release_factors();

  void set_refinement_steps(std::int32_t steps);
  bool factorised() const { return numeric_ != nullptr; }
  Complex shift() const { return sigma_; }
  std::size_t size() const { return n_; }
  // UMFPACK's count of iterative refinement steps taken by the last solve.
  double last_refinement_steps() const;
  // Sizes reported by the last numeric factorisation.
  FactorUsage usage() const;
  // True when the last analysis or factorisation failed for want of memory.
  bool ran_out_of_memory() const;

 private:
  ShiftedUmfpackLu() = default;
  void fill_values(Complex sigma);
  void free_all() noexcept;

  std::size_t n_ = 0;
  std::vector<std::int64_t> col_ptr_;  // UMFPACK's SuiteSparse_long, 64 bits on LP64 platforms
  std::vector<std::int64_t> row_idx_;
  ComplexVector base_;                  // values of A at every stored position
  std::vector<std::size_t> diagonal_;   // position of (j, j) in column j
  ComplexVector values_;                // A - sigma I, packed as UMFPACK reads it
  std::vector<double> control_;
  std::vector<double> info_;
  void* symbolic_ = nullptr;
  void* numeric_ = nullptr;
  Complex sigma_{0.0, 0.0};
};

}  // namespace tessaline_core
