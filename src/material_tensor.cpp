#include "src/material_tensor.hpp"

#include <array>
#include <utility>

namespace tessaline_core {

namespace {

Status check_components(const std::vector<ComplexVector>& components, std::size_t n) {
  if (components.size() != 9) return fail("tensor must contain 9 flattened components");
  for (const ComplexVector& component : components) {
    if (component.size() != n) return fail("tensor component length does not match grid shape");
  }
  return success();
}

// Row-major: index 3*i + j holds component (i, j).
std::array<ComplexVector*, 9> row_major_fields(MaterialTensor& t) {
  return {&t.xx, &t.xy, &t.xz, &t.yx, &t.yy, &t.yz, &t.zx, &t.zy, &t.zz};
}

}  // namespace

Result<MaterialTensor> tensor_from_flat(const std::vector<ComplexVector>& components, std::size_t n) {
  if (Status ok = check_components(components, n); !ok) return ok.failure();
  MaterialTensor tensor;
  const auto fields = row_major_fields(tensor);
  for (std::size_t c = 0; c < 9; ++c) *fields[c] = components[c];
  return tensor;
}

Result<MaterialTensor> tensor_from_flat(std::vector<ComplexVector>&& components, std::size_t n) {
  if (Status ok = check_components(components, n); !ok) return ok.failure();
  MaterialTensor tensor;
  const auto fields = row_major_fields(tensor);
  for (std::size_t c = 0; c < 9; ++c) *fields[c] = std::move(components[c]);
  return tensor;
}

}  // namespace tessaline_core
