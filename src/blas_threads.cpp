#include "src/blas_threads.hpp"

#include <complex>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);
extern "C" void zgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
                       const std::complex<double>* alpha, const std::complex<double>* a, const int* lda,
                       const std::complex<double>* b, const int* ldb, const std::complex<double>* beta,
                       std::complex<double>* c, const int* ldc);

namespace tessaline_core {

void use_single_threaded_blas() { openblas_set_num_threads(1); }

void reserve_blas_buffers() {
  use_single_threaded_blas();
  // Large enough that OpenBLAS takes its blocked path (and so its buffer).
  const int n = 64;
  const std::vector<std::complex<double>> a(n * n, {1.0, 0.0});
  std::vector<std::complex<double>> c(n * n);
  const std::complex<double> one(1.0, 0.0), zero(0.0, 0.0);
  zgemm_("N", "N", &n, &n, &n, &one, a.data(), &n, a.data(), &n, &zero, c.data(), &n);
}

}  // namespace tessaline_core
