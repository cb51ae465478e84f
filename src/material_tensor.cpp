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

}  // namespace

Result<MaterialTensor> tensor_from_flat(std::vector<ComplexVector>&& components, std::size_t n) {
  if (Status ok = check_components(components, n); !ok) return ok.failure();
  MaterialTensor tensor;
  // Row-major: index 3*i + j holds component (i, j).
  const std::array<ComplexVector*, 9> fields = {&tensor.xx, &tensor.xy, &tensor.xz, &tensor.yx, &tensor.yy,
                                                &tensor.yz, &tensor.zx, &tensor.zy, &tensor.zz};
  for (std::size_t c = 0; c < 9; ++c) *fields[c] = std::move(components[c]);
  return tensor;
}

// Checked before copying, so that a rejected tensor is not copied first.
Result<MaterialTensor> tensor_from_flat(const std::vector<ComplexVector>& components, std::size_t n) {
  if (Status ok = check_components(components, n); !ok) return ok.failure();
  return tensor_from_flat(std::vector<ComplexVector>(components), n);
}

}  // namespace tessaline_core
