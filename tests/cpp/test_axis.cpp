// The walk of an axis over the cell numbering k = iy + ny*ix that the derivative
// and PML matrices are built on.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "src/axis.hpp"

namespace tessaline_core {
namespace {

struct WalkCase {
  std::size_t nx, ny, along, first, last;
};

class AxisWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(AxisWalk, VisitsTheCellsOfTheLinesInIncreasingOrder) {
  const WalkCase c = GetParam();
  const Axes axes{Axis{'x', c.nx}, Axis{'y', c.ny}};
  std::vector<std::pair<std::size_t, std::size_t>> want, got;
  for (std::size_t k = 0; k < c.nx * c.ny; ++k) {
    const std::size_t line = c.along == 0 ? k / c.ny : k % c.ny;
    if (line >= c.first && line < c.last) want.emplace_back(k, line);
  }
  layout_along(axes, c.along).for_each_cell(c.first, c.last, [&](std::size_t k, std::size_t line) {
    got.emplace_back(k, line);
  });
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Grids, AxisWalk,
                         ::testing::Values(WalkCase{3, 2, 0, 0, 3}, WalkCase{3, 2, 1, 0, 2}, WalkCase{4, 5, 0, 1, 3},
                                           WalkCase{4, 5, 1, 3, 5}, WalkCase{1, 6, 1, 0, 2}, WalkCase{6, 1, 0, 4, 6},
                                           WalkCase{5, 4, 1, 5, 4}, WalkCase{0, 3, 1, 0, 3}, WalkCase{3, 0, 0, 0, 3}));

TEST(AxisWalk, WholeAxisCoversEveryCellOnce) {
  const Axes axes{Axis{'x', 4}, Axis{'y', 3}};
  for (std::size_t along : {0u, 1u}) {
    std::vector<int> seen(12, 0);
    layout_along(axes, along).for_each_cell([&](std::size_t k, std::size_t) { ++seen[k]; });
    EXPECT_EQ(seen, std::vector<int>(12, 1)) << "along " << along;
  }
}

}  // namespace
}  // namespace tessaline_core
