// One axis of the grid: its cells, steps, low wall and perfectly matched layer.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessaline_core {

// Kind of the wall at the low edge of an axis. Beyond the last cell the field is
// always zero.
enum class Wall { Electric, Magnetic };

struct Axis {
  char letter = 'x';  // names the axis in messages: nx, dlf_x, npml_x
  std::size_t cells = 0;
  std::span<const double> forward{};   // cell widths, micrometres (dlf)
  std::span<const double> backward{};  // distances between neighbouring centres (dlb)
  Wall low_wall = Wall::Electric;
  std::size_t pml_cells = 0;  // layer thickness on each side that has one
  bool pml_low = true;        // whether the low side has a layer as well as the high side

  // The name of this axis' argument for a prefix: "n" gives nx, "dlf_" gives dlf_x.
  std::string named(std::string_view prefix) const { return std::string(prefix) + letter; }
  bool magnetic_low_wall() const { return low_wall == Wall::Magnetic; }
};

// x then y. Cells are numbered k = iy + ny*ix: y runs fastest.
using Axes = std::array<Axis, 2>;

inline bool any_pml(const Axes& axes) { return axes[0].pml_cells != 0 || axes[1].pml_cells != 0; }

// How the cell numbering runs along one axis: k = j + stride*(line + cells*block)
// with j < stride and block < blocks. Along x the stride is ny and there is one
// block; along y the stride is 1 and there are nx blocks.
struct AxisLayout {
  std::size_t cells;
  std::size_t stride;
  std::size_t blocks;

  // visit(k, line) for every cell whose line along the axis lies in [first, last),
  // in increasing k.
  template <class Visit>
  void for_each_cell(std::size_t first, std::size_t last, Visit&& visit) const {
    for (std::size_t block = 0; block < blocks; ++block) {
      for (std::size_t line = first; line < last; ++line) {
        const std::size_t start = stride * (line + cells * block);
        for (std::size_t j = 0; j < stride; ++j) visit(start + j, line);
      }
    }
  }
  template <class Visit>
  void for_each_cell(Visit&& visit) const {
    for_each_cell(0, cells, visit);
  }
};

// along: 0 for x, 1 for y.
inline AxisLayout layout_along(const Axes& axes, std::size_t along) {
  return along == 0 ? AxisLayout{axes[0].cells, axes[1].cells, 1} : AxisLayout{axes[1].cells, 1, axes[0].cells};
}

}  // namespace tessaline_core
