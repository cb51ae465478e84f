#include "src/memory_budget.hpp"

#include <unistd.h>

#include <new>

namespace tessaline_core {

void require_fits_in_memory(double bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;  // unknown: leave it to the allocator
  // Three quarters of the physical memory: the rest is left to everything else
  // the process and the machine hold.
  if (bytes > 0.75 * static_cast<double>(pages) * static_cast<double>(page_size)) throw std::bad_alloc();
}

}  // namespace tessaline_core
