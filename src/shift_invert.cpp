#include "src/shift_invert.hpp"

#include "sparse_lu/sparse_lu.hpp"
#include "umfpack_solver/umfpack_lu.hpp"

namespace tessaline_core {

namespace {

class UmfpackShiftInvert final : public ShiftInvertSolve {
 public:
  explicit UmfpackShiftInvert(UmfpackLu lu) : lu_(std::move(lu)) {}
  std::size_t size() const override { return lu_.size(); }
  Result<ComplexVector> solve(std::span<const Complex> rhs) const override { return lu_.solve(rhs); }

 private:
  mutable UmfpackLu lu_;  // solving writes UMFPACK's information array
};

class NativeShiftInvert final : public ShiftInvertSolve {
 public:
  explicit NativeShiftInvert(SparseLu lu) : lu_(std::move(lu)) {}
  std::size_t size() const override { return lu_.size(); }
  Result<ComplexVector> solve(std::span<const Complex> rhs) const override { return lu_.solve(rhs); }

 private:
  SparseLu lu_;
};

}  // namespace

Result<std::unique_ptr<ShiftInvertSolve>> umfpack_shift_invert(const SparseMatrix& a, Complex shift) {
  Result<UmfpackLu> lu = UmfpackLu::factor(shifted_diagonal(a, shift));
  if (!lu) return lu.failure();
  return std::unique_ptr<ShiftInvertSolve>(std::make_unique<UmfpackShiftInvert>(std::move(lu).value()));
}

Result<std::unique_ptr<ShiftInvertSolve>> native_shift_invert(const SparseMatrix& a, Complex shift) {
  Result<SparseLu> lu = SparseLu::factor(shifted_diagonal(a, shift));
  if (!lu) return lu.failure();
  return std::unique_ptr<ShiftInvertSolve>(std::make_unique<NativeShiftInvert>(std::move(lu).value()));
}

}  // namespace tessaline_core
