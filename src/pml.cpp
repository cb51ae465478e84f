// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/pml.hpp"

namespace tessaline_core {
std::array<Complex, 4> pml_average_all_sides(std::size_t, std::size_t, std::size_t, std::size_t, const MaterialTensor&) { throw InternalError("not implemented yet"); }
ComplexVector create_sfactor(std::string_view, std::span<const double>, std::size_t, std::size_t, bool, std::array<Complex, 2>, const PmlProfile&, double) { throw InternalError("not implemented yet"); }
std::array<SparseMatrix, 4> create_s_matrices_sparse_with_profile(std::size_t, std::size_t, std::size_t, std::size_t, StepPair, StepPair, const MaterialTensor&, const MaterialTensor&, bool, bool, const PmlProfile&, double) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
