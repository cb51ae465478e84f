// Relative permittivity or permeability tensors, one complex 3x3 tensor per cell.
#pragma once

#include <vector>

#include "src/result.hpp"
#include "src/types.hpp"

namespace tessaline_core {

// Component (i, j) multiplies field component j in the relation for component i
// (D_i = sum_j eps_ij E_j). Each list holds one value per cell, k = iy + ny*ix.
struct MaterialTensor {
  ComplexVector xx, xy, xz;
  ComplexVector yx, yy, yz;
  ComplexVector zx, zy, zz;
};

// components: nine lists in row-major order (xx, xy, xz, yx, ..., zz), each of n cells.
Result<MaterialTensor> tensor_from_flat(const std::vector<ComplexVector>& components, std::size_t n);
// The same, taking the lists over instead of copying them (a solve's largest inputs).
Result<MaterialTensor> tensor_from_flat(std::vector<ComplexVector>&& components, std::size_t n);

}  // namespace tessaline_core
