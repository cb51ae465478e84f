#include "src/material_tensor.hpp"

#include <array>

namespace tessaline_core {

Result<MaterialTensor> tensor_from_flat(const std::vector<ComplexVector>& components, std::size_t n) {
  if (components.size() != 9) return fail("tensor must contain 9 flattened components");
  MaterialTensor tensor;
  // Row-major: index 3*i + j holds component (i, j).
  const std::array<ComplexVector*, 9> fields = {&tensor.xx, &tensor.xy, &tensor.xz, &tensor.yx, &tensor.yy,
                                                &tensor.yz, &tensor.zx, &tensor.zy, &tensor.zz};
  for (std::size_t c = 0; c < 9; ++c) {
    if (components[c].size() != n) return fail("tensor component length does not match grid shape");
    *fields[c] = components[c];
  }
  return tensor;
}

}  // namespace tessaline_core
