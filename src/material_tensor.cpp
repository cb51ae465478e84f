// Placeholder: replaced by the real implementation.
#include "src/internal_error.hpp"
#include "src/material_tensor.hpp"

namespace tessaline_core {
Result<MaterialTensor> tensor_from_flat(const std::vector<ComplexVector>&, std::size_t) { throw InternalError("not implemented yet"); }
}  // namespace tessaline_core
