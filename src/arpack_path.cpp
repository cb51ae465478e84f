// Placeholder until the ARPACK path lands: both ARPACK backends decline, so the
// cascade goes straight to the native backend.
#include "src/arpack_path.hpp"

namespace tessaline_core {

Result<RitzPairs> arpack_shift_invert_vectors(std::size_t, std::size_t, std::size_t, double, const ComplexVector*,
                                              const ShiftInvertSolve&) {
  return fail("ARPACK path not built");
}

Result<std::vector<Candidate>> umfpack_arpack_candidates(const SparseMatrix&, std::size_t, const ComplexVector*,
                                                         std::size_t, Complex, double) {
  return fail("ARPACK path not built");
}

Result<std::vector<Candidate>> native_arpack_candidates(const SparseMatrix&, std::size_t, const ComplexVector*,
                                                        std::size_t, Complex, double) {
  return fail("ARPACK path not built");
}

}  // namespace tessaline_core
