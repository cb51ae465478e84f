// Thread count of the BLAS under UMFPACK and ARPACK.
#pragma once

namespace tessaline_core {

// UMFPACK's frontal matrices and ARPACK's m-column updates are small dense blocks
// on which OpenBLAS's thread pool costs far more than it gains, and on a machine
// shared with other work its spinning threads slow a solve down several times.
// Both backends therefore run BLAS on the calling thread only.
void use_single_threaded_blas();

}  // namespace tessaline_core

namespace tessaline_core {

// OpenBLAS takes the buffer of a level-3 call from its pool on first use and
// keeps it; when that first allocation fails it retries for ever. One small
// product at start-up makes the pool's buffer exist before memory is scarce.
void reserve_blas_buffers();

}  // namespace tessaline_core
