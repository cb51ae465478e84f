#include "src/blas_threads.hpp"

extern "C" void openblas_set_num_threads(int num_threads);

namespace tessaline_core {

void use_single_threaded_blas() { openblas_set_num_threads(1); }

}  // namespace tessaline_core
