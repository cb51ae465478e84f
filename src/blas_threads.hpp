// Thread count of the BLAS under UMFPACK and ARPACK.
#pragma once

namespace tessaline_core {

// UMFPACK's frontal matrices and ARPACK's m-column updates are small dense blocks
// on which OpenBLAS's thread pool costs far more than it gains, and on a machine
// shared with other work its spinning threads slow a solve down several times.
// Both backends therefore run BLAS on the calling thread only.
void use_single_threaded_blas();

}  // namespace tessaline_core
