# Finds the system libraries of the native core; a missing one stops the
# configure step naming the Debian package that provides it.
find_package(PkgConfig QUIET)

function(tessaline_missing what package)
  message(FATAL_ERROR "${what} not found: install the Debian package ${package} "
                      "(apt-get install ${package}), or run scripts/setup.sh")
endfunction()

# UMFPACK (SuiteSparse), complex double precision with 32-bit indices.
find_path(UMFPACK_INCLUDE_DIR umfpack.h PATH_SUFFIXES suitesparse)
find_library(UMFPACK_LIBRARY umfpack)
find_library(SUITESPARSE_CONFIG_LIBRARY suitesparseconfig)
if(NOT UMFPACK_INCLUDE_DIR OR NOT UMFPACK_LIBRARY)
  tessaline_missing("UMFPACK" "libsuitesparse-dev")
endif()
add_library(tessaline::umfpack INTERFACE IMPORTED)
target_include_directories(tessaline::umfpack INTERFACE ${UMFPACK_INCLUDE_DIR})
target_link_libraries(tessaline::umfpack INTERFACE ${UMFPACK_LIBRARY})
if(SUITESPARSE_CONFIG_LIBRARY)
  target_link_libraries(tessaline::umfpack INTERFACE ${SUITESPARSE_CONFIG_LIBRARY})
endif()

# ARPACK-NG with its ISO-C binding (znaupd_c, zneupd_c).
if(PkgConfig_FOUND)
  pkg_check_modules(ARPACK QUIET IMPORTED_TARGET arpack)
endif()
find_path(ARPACK_HEADER arpack.h PATHS ${ARPACK_INCLUDE_DIRS} PATH_SUFFIXES arpack)
if(NOT ARPACK_FOUND OR NOT ARPACK_HEADER)
  tessaline_missing("ARPACK-NG (pkg-config arpack, arpack/arpack.h)" "libarpack2-dev")
endif()
add_library(tessaline::arpack INTERFACE IMPORTED)
target_link_libraries(tessaline::arpack INTERFACE PkgConfig::ARPACK)

# OpenBLAS / LAPACK, needed by UMFPACK and ARPACK.
find_library(OPENBLAS_LIBRARY NAMES openblas)
set(BLA_VENDOR OpenBLAS)
find_package(BLAS QUIET)
find_package(LAPACK QUIET)
if(NOT OPENBLAS_LIBRARY OR NOT BLAS_FOUND OR NOT LAPACK_FOUND)
  tessaline_missing("OpenBLAS/LAPACK" "libopenblas-dev")
endif()
add_library(tessaline::blas INTERFACE IMPORTED)
target_link_libraries(tessaline::blas INTERFACE ${LAPACK_LIBRARIES} ${BLAS_LIBRARIES})

# Eigen 3.4: dense complex Schur and SVD on the small Krylov matrices.
find_package(Eigen3 3.4 QUIET NO_MODULE)
if(NOT Eigen3_FOUND)
  tessaline_missing("Eigen 3.4" "libeigen3-dev")
endif()

if(TESSALINE_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    tessaline_missing("GoogleTest" "libgtest-dev")
  endif()
endif()
