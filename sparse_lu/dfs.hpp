// Reach of a sparse column in the graph of the L factor built so far.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "sparse_lu/lu_factors.hpp"

namespace tessaline_core {

// Depth-first workspace of one factorisation, sized once for order n and
// reused for every column; marks are all clear between calls.
class DFS {
 public:
  explicit DFS(std::size_t n);

  // Rows reachable from `pattern` (rows of A) through the columns of l, where
  // row j leads into l[pinv[j]] when j is already a pivot. Returned in
  // topological order (every row before the rows that depend on it) as a view
  // of the top of xi, valid until the next call.
  std::span<const std::size_t> ludfs(const std::vector<LuColumn>& l, std::span<const std::size_t> pattern,
                                     std::span<const std::size_t> pinv, std::size_t n);

 private:
  std::vector<std::size_t> xi_;                             // reach, written downwards from the end
  std::vector<std::pair<std::size_t, std::size_t>> stack_;  // (row, next position in its L column)
  std::vector<unsigned char> marked_;                       // visit marks of rows
};

}  // namespace tessaline_core
