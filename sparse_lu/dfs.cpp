#include "sparse_lu/dfs.hpp"

#include "src/internal_error.hpp"

namespace tessaline_core {

DFS::DFS(std::size_t n) : xi_(n, 0), stack_(n, {0, 0}), marked_(n, 0) {}

// xi[top..n) = Reach_L(pattern): a non-recursive depth-first search with an
// explicit stack; each row is pushed at most once, so the stack never exceeds n.
std::span<const std::size_t> DFS::ludfs(const std::vector<LuColumn>& l, std::span<const std::size_t> pattern,
                                        std::span<const std::size_t> pinv, std::size_t n) {
  require_equal(xi_.size(), n);
  std::size_t top = n;
  for (const std::size_t start : pattern) {
    if (marked_[start] != 0) continue;
    marked_[start] = 1;
    stack_[0] = {start, 0};
    std::size_t depth = 1;
    while (depth > 0) {
      auto& [row, next] = stack_[depth - 1];
      const std::size_t step = pinv[row];
      bool descended = false;
      if (step != NO_PIVOT) {
        const LuColumn& children = l[step];
        while (next < children.size()) {
          const std::size_t child = children[next++].row;
          if (marked_[child] == 0) {
            marked_[child] = 1;
            stack_[depth++] = {child, 0};
            descended = true;
            break;
          }
        }
      }
      if (!descended) {
        // Every child of row is finished: row goes in front of them.
        xi_[--top] = row;
        --depth;
      }
    }
  }
  for (std::size_t p = top; p < n; ++p) marked_[xi_[p]] = 0;
  return std::span<const std::size_t>(xi_).subspan(top);
}

}  // namespace tessaline_core
