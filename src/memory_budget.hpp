// Refusal of dense workspaces that cannot fit in the machine.
#pragma once

namespace tessaline_core {

// Workspaces sized from a request (ARPACK's n x ncv basis and its 3 ncv^2 work
// array, the growing factors of the native LU) can exceed the machine while every
// single size is valid; with memory overcommit the allocation itself succeeds and
// the process is killed when it is touched. Throws std::bad_alloc once bytes pass
// three quarters of the physical memory, which the Python boundary reports as
// MemoryError.
void require_fits_in_memory(double bytes);

}  // namespace tessaline_core
