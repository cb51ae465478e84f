// Flat tensor input: the nine row-major components and their shape checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/material_tensor.hpp"

namespace tessaline_core {
namespace {

// Component c of every cell k holds the value c + i*k, so any mix-up shows.
std::vector<ComplexVector> labelled(std::size_t count, std::size_t n) {
  std::vector<ComplexVector> components(count);
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t k = 0; k < n; ++k) components[c].emplace_back(static_cast<double>(c), static_cast<double>(k));
  }
  return components;
}

TEST(TensorFromFlat, ComponentsMapInRowMajorOrder) {
  const Result<MaterialTensor> t = tensor_from_flat(labelled(9, 4), 4);
  ASSERT_TRUE(t.ok());
  const MaterialTensor& m = t.value();
  const ComplexVector* fields[9] = {&m.xx, &m.xy, &m.xz, &m.yx, &m.yy, &m.yz, &m.zx, &m.zy, &m.zz};
  for (std::size_t c = 0; c < 9; ++c) EXPECT_EQ(*fields[c], labelled(9, 4)[c]) << "component " << c;
}

TEST(TensorFromFlat, ShapeFailures) {
  struct Case {
    const char* name;
    std::vector<ComplexVector> components;
    std::size_t n;
    const char* message;
  };
  std::vector<ComplexVector> zz_short = labelled(9, 6);
  zz_short[8].pop_back();
  std::vector<ComplexVector> xy_long = labelled(9, 6);
  xy_long[1].push_back({0, 0});
  const Case cases[] = {
      {"eight", labelled(8, 6), 6, "tensor must contain 9 flattened components"},
      {"ten", labelled(10, 6), 6, "tensor must contain 9 flattened components"},
      {"eight_of_wrong_length", labelled(8, 5), 6, "tensor must contain 9 flattened components"},
      {"none", {}, 0, "tensor must contain 9 flattened components"},
      {"zz_one_short", zz_short, 6, "tensor component length does not match grid shape"},
      {"xy_one_long", xy_long, 6, "tensor component length does not match grid shape"},
      {"all_wrong", labelled(9, 6), 7, "tensor component length does not match grid shape"},
  };
  for (const Case& c : cases) {
    const Result<MaterialTensor> t = tensor_from_flat(c.components, c.n);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.message(), c.message) << c.name;
  }
}

TEST(TensorFromFlat, EmptyGridAndUnusualValuesPassUnchanged) {
  const Result<MaterialTensor> empty = tensor_from_flat(std::vector<ComplexVector>(9), 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().zz.empty());

  std::vector<ComplexVector> odd = labelled(9, 2);
  odd[8] = {{0, 0}, {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}};
  const Result<MaterialTensor> t = tensor_from_flat(odd, 2);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().zz[0], Complex(0, 0));
  EXPECT_TRUE(std::isnan(t.value().zz[1].real()));
  EXPECT_EQ(t.value().zz[1].imag(), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tessaline_core
