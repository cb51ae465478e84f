// Linear solver over UMFPACK: factorise a coordinate matrix once, solve many right-hand sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "src/result.hpp"
#include "src/types.hpp"
#include "umfpack_solver/num_coo_matrix.hpp"
#include "umfpack_solver/num_csc_matrix.hpp"
#include "umfpack_solver/sym.hpp"
#include "umfpack_solver/umfpack_record.hpp"

namespace tessaline_core {

// Fill-reducing orderings, valued as UMFPACK's Control[UMFPACK_ORDERING].
enum class UmfpackOrdering : std::int32_t { Cholmod = 0, Amd = 1, Metis = 3, Best = 4, None = 5 };
// Row scalings, valued as UMFPACK's Control[UMFPACK_SCALE].
enum class UmfpackScaling : std::int32_t { None = 0, Sum = 1, Max = 2 };

// Default-constructed settings are those of the eigen solver: AMD ordering,
// row-sum scaling, automatic strategy, no determinant, silent.
struct UmfpackSettings {
  UmfpackOrdering ordering = UmfpackOrdering::Amd;
  UmfpackScaling scaling = UmfpackScaling::Sum;
  bool enforce_unsymmetric_strategy = false;
  bool compute_determinant = false;
  bool verbose = false;
};

// created -> initialized (symbolic analysis of the first matrix) -> factorized.
// A later factorize() with a matrix of the same shape reuses the symbolic
// analysis and replaces the numeric factors. Used by one thread at a time:
// solve() writes UMFPACK's information array in the record.
class ComplexSolverUMFPACK {
 public:
  static Result<ComplexSolverUMFPACK> create();

  Status factorize(const NumCooMatrix& coo, const UmfpackSettings& settings = {});
  // x = A^-1 rhs with the last factorised A; x must already have the order of A.
  Status solve(std::span<Complex> x, std::span<const Complex> rhs, bool verbose);

  bool initialized() const { return initialized_; }
  bool factorized() const { return factorized_; }
  // The UMFPACK state, for inspection of its reports.
  const UmfpackRecord& record() const { return *handle_; }

 private:
  struct RecordDrop {
    void operator()(UmfpackRecord* record) const { complex_solver_umfpack_drop(record); }
  };

  explicit ComplexSolverUMFPACK(UmfpackRecord* record) : handle_(record) {}

  Status check_first_matrix(const NumCooMatrix& coo) const;
  Status check_same_matrix(const NumCooMatrix& coo) const;
  Status load_matrix(const NumCooMatrix& coo);
  Status analyse(const UmfpackSettings& settings);

  std::unique_ptr<UmfpackRecord, RecordDrop> handle_;
  std::optional<NumCscMatrix> csc_;
  bool initialized_ = false;
  bool factorized_ = false;
  std::size_t ndim_ = 0;
  std::size_t nnz_ = 0;
  Sym symmetric_ = Sym::No;
};

}  // namespace tessaline_core
