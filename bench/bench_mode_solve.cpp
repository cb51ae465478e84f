// Where the time and the memory of one mode solve go, on the silicon strip
// waveguide of the examples (core n = 3.48, 0.5 um x 0.22 um, in silica
// n = 1.444, 3 um x 3 um window, wavelength 1.55 um, the Python layer's default
// PML of 12 % of each axis, 8 to 24 cells), for several grid sizes. Each size
// runs in a forked child so that its peak resident memory is its own.
//
// Usage: bench_mode_solve [--modes N] [--tensorial-modes N] [--guess NEFF]
//                         [--diagonal 50,100,...] [--tensorial 50,100,...] [--export DIR]
//   --modes      modes asked of the diagonal operator (default 4)
//   --tensorial-modes
//                modes asked of the tensorial operator (default 2, TE0 and TM0,
//                what the Python layer asks for this guide: on the neff axis of
//                the first-order operator the radiation and PML modes crowd
//                together at similar distances from the shift, so a third and
//                fourth mode take thousands of ARPACK iterations)
//   --guess      effective index of the shift (default 2.46, just above TE0 at
//                2.45, where the Python layer puts it; a shift at the core
//                index 3.48 crowds the wanted Ritz values with the PML
//                continuum and needs thousands of iterations on fine grids)
//   --diagonal   grid sizes (cells per side) for the 2N x 2N operator of
//                diagonal materials (default 50,100,150,200,300)
//   --tensorial  sizes for the 4N x 4N operator of full tensors (default 50,100,150)
//   --export     also write, per size, the operator, the start vector and this
//                run's figures to DIR (read by bench_vs_scipy.py)
//
// Columns: the whole native solve as Python calls it, in wall and CPU time; its assembly (PML,
// derivative matrices, operator); the UMFPACK factorisation; the operator
// applications ARPACK asked for and the mean time of one; the whole ARPACK
// loop; everything else as a share of the solve; the peak resident memory the
// solve added; UMFPACK's own reported peak plus the operator, and the ratio of
// the two.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpack/arpack.h>
#include <umfpack.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "src/eigensolve.hpp"
#include "src/operators.hpp"
#include "src/solve_entry.hpp"
#include "umfpack_solver/umfpack_lu.hpp"

using namespace tessaline_core;

namespace {

// Phases are timed in CPU time of the calling thread, which does all the work
// (BLAS runs single-threaded), so that a loaded machine does not blur the shares.
struct CpuClock {
  using time_point = double;
  static double now() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
};
using Clock = CpuClock;
double seconds_since(double t0) { return Clock::now() - t0; }
double wall_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr double kPi = 3.141592653589793;
constexpr double kWavelength = 1.55;  // um
constexpr double kWindow = 3.0;       // um, square, centred on the strip
constexpr double kMiB = 1024.0 * 1024.0;

// Permittivity at (x, y) in um from the window centre.
double strip_eps(double x, double y) {
  const bool core = std::fabs(x) < 0.25 && std::fabs(y) < 0.11;
  return core ? 3.48 * 3.48 : 1.444 * 1.444;
}

// The Python layer's default PML: 12 % of the axis, at least 8 and at most 24 cells.
std::size_t default_pml(std::size_t cells) {
  const auto count = static_cast<std::size_t>(std::lround(0.12 * static_cast<double>(cells)));
  return std::clamp<std::size_t>(count, 8, 24);
}

SolveArguments strip_arguments(std::size_t cells, std::size_t num_modes, double neff_guess) {
  SolveArguments a;
  a.nx = a.ny = cells;
  const double step = kWindow / static_cast<double>(cells);
  a.dlf_x = a.dlb_x = a.dlf_y = a.dlb_y = RealVector(cells, step);
  const std::size_t n = cells * cells;
  const Complex zero(0, 0), one(1, 0);
  a.eps_tensor.assign(9, ComplexVector(n, zero));
  a.mu_tensor.assign(9, ComplexVector(n, zero));
  for (std::size_t ix = 0; ix < cells; ++ix) {
    for (std::size_t iy = 0; iy < cells; ++iy) {
      const std::size_t k = iy + cells * ix;  // iy fastest
      const double x = static_cast<double>(ix) * step - kWindow / 2;
      const double y = static_cast<double>(iy) * step - kWindow / 2;
      a.eps_tensor[0][k] = strip_eps(x + step / 2, y);  // Ex: cell centre along x, edge along y
      a.eps_tensor[4][k] = strip_eps(x, y + step / 2);  // Ey: edge along x, centre along y
      a.eps_tensor[8][k] = strip_eps(x, y);             // Ez: cell corner
      a.mu_tensor[0][k] = a.mu_tensor[4][k] = a.mu_tensor[8][k] = one;
    }
  }
  a.num_modes = num_modes;
  a.neff_guess = neff_guess;
  a.direction = "+";
  a.derivative_scale = kWavelength / (2 * kPi);  // 1/k0 in um: the core returns effective indices
  a.npml_x = a.npml_y = default_pml(cells);
  // The physical omega, raised as the Python layer does once the PML damping exponent passes 12.
  const double omega = 2 * kPi * 299792458.0 / (kWavelength * 1e-6);
  a.omega = omega * std::max(1.0, static_cast<double>(a.npml_x) / 12.0);
  return a;
}

// One fixed start vector, so that every run of a size does the same ARPACK work.
ComplexVector start_vector(std::size_t rows) {
  ComplexVector v(rows);
  for (std::size_t t = 0; t < rows; ++t) {
    const double u = static_cast<double>(t + 1);
    v[t] = Complex(std::sin(0.37 * u), std::cos(0.53 * u));
  }
  return v;
}

// What the interposed library entry points saw since the last reset.
struct LibraryProbe {
  double factor_s = 0;        // umfpack_zi_symbolic + umfpack_zi_numeric
  double solve_s = 0;         // umfpack_zi_solve
  std::size_t solves = 0;
  double refinements = 0;     // iterative-refinement steps UMFPACK attempted, summed over solves
  double arpack_begin = -1;   // CPU time at the first znaupd_c call
  double arpack_end = -1;     // CPU time at the return of zneupd_c
  double peak_bytes = 0;      // UMFPACK's reported peak of the last numeric factorisation
  double lu_nnz = 0;          // nonzeros of L and U of the last numeric factorisation
};
LibraryProbe probe;  // one solve at a time per process

// The library's own definition of name. When every use of a library is
// interposed, the linker drops it as not needed, so it is then opened here.
template <typename F>
F real_entry(const char* name, const char* library) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    if (void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL); handle != nullptr) f = dlsym(handle, name);
  }
  if (f == nullptr) {
    std::fprintf(stderr, "cannot find %s in the loaded libraries\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

// The interposed entry points: same names and types as the libraries' own.
extern "C" {

int umfpack_zi_symbolic(int n_row, int n_col, const int Ap[], const int Ai[], const double Ax[], const double Az[],
                        void** Symbolic, const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
  static const auto real = real_entry<decltype(&umfpack_zi_symbolic)>("umfpack_zi_symbolic", "libumfpack.so.5");
  const double t0 = Clock::now();
  const int status = real(n_row, n_col, Ap, Ai, Ax, Az, Symbolic, Control, Info);
  probe.factor_s += seconds_since(t0);
  return status;
}

int umfpack_zi_numeric(const int Ap[], const int Ai[], const double Ax[], const double Az[], void* Symbolic,
                       void** Numeric, const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
  static const auto real = real_entry<decltype(&umfpack_zi_numeric)>("umfpack_zi_numeric", "libumfpack.so.5");
  const double t0 = Clock::now();
  const int status = real(Ap, Ai, Ax, Az, Symbolic, Numeric, Control, Info);
  probe.factor_s += seconds_since(t0);
  probe.peak_bytes = Info[UMFPACK_PEAK_MEMORY] * Info[UMFPACK_SIZE_OF_UNIT];
  probe.lu_nnz = Info[UMFPACK_LNZ] + Info[UMFPACK_UNZ];
  return status;
}

int umfpack_zi_solve(int sys, const int Ap[], const int Ai[], const double Ax[], const double Az[], double Xx[],
                     double Xz[], const double Bx[], const double Bz[], void* Numeric,
                     const double Control[UMFPACK_CONTROL], double Info[UMFPACK_INFO]) {
  static const auto real = real_entry<decltype(&umfpack_zi_solve)>("umfpack_zi_solve", "libumfpack.so.5");
  const double t0 = Clock::now();
  const int status = real(sys, Ap, Ai, Ax, Az, Xx, Xz, Bx, Bz, Numeric, Control, Info);
  probe.solve_s += seconds_since(t0);
  ++probe.solves;
  probe.refinements += Info[UMFPACK_IR_ATTEMPTED];
  return status;
}

void znaupd_c(a_int* ido, char const* bmat, a_int n, char const* which, a_int nev, double tol,
              double _Complex* resid, a_int ncv, double _Complex* v, a_int ldv, a_int* iparam, a_int* ipntr,
              double _Complex* workd, double _Complex* workl, a_int lworkl, double* rwork, a_int* info) {
  static const auto real = real_entry<decltype(&znaupd_c)>("znaupd_c", "libarpack.so.2");
  if (probe.arpack_begin < 0) probe.arpack_begin = Clock::now();
  real(ido, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr, workd, workl, lworkl, rwork, info);
}

void zneupd_c(a_int rvec, char const* howmny, a_int const* select, double _Complex* d, double _Complex* z, a_int ldz,
              double _Complex sigma, double _Complex* workev, char const* bmat, a_int n, char const* which, a_int nev,
              double tol, double _Complex* resid, a_int ncv, double _Complex* v, a_int ldv, a_int* iparam,
              a_int* ipntr, double _Complex* workd, double _Complex* workl, a_int lworkl, double* rwork,
              a_int* info) {
  static const auto real = real_entry<decltype(&zneupd_c)>("zneupd_c", "libarpack.so.2");
  real(rvec, howmny, select, d, z, ldz, sigma, workev, bmat, n, which, nev, tol, resid, ncv, v, ldv, iparam, ipntr,
       workd, workl, lworkl, rwork, info);
  probe.arpack_end = Clock::now();
}

}  // extern "C"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Row {
  double wall_s = 0, entry_s = 0, assembly_s = 0, factor_s = 0, arpack_s = 0, solve_s = 0;
  std::size_t rows = 0, nnz = 0, applications = 0, modes = 0, krylov = 0;
  std::string backend;
  double added_mib = 0;        // peak resident memory the whole solve added
  double umfpack_peak_mib = 0;  // UMFPACK's own report of its peak, symbolic and numeric
  double operator_mib = 0;      // the assembled operator as stored
  double refinements = 0;      // refinement steps UMFPACK attempted per application
  double plain_solve_s = 0;    // best solve with the same factors and no refinement
  double lu_nnz = 0;           // nonzeros of L and U
  ComplexVector eigenvalues;    // of the operator itself, from the timed ARPACK run
  Complex shift;
};

// Best of ten solves with the factors of lu on one right-hand side and without
// iterative refinement: the triangular solves alone, which is what a shift-invert
// step needs at least (the best, because run-to-run noise on a shared machine is
// far larger than its spread).
double plain_solve_seconds(const UmfpackLu& lu, const ComplexVector& rhs) {
  const UmfpackRecord& record = lu.record();
  double control[UMFPACK_CONTROL];
  double info[UMFPACK_INFO];
  std::copy(record.control, record.control + UMFPACK_CONTROL_LENGTH, control);
  control[UMFPACK_IRSTEP] = 0;
  ComplexVector x(rhs.size());
  double best = 1e300;
  for (int r = 0; r < 10; ++r) {
    const double t0 = Clock::now();
    umfpack_zi_solve(UMFPACK_A, nullptr, nullptr, nullptr, nullptr, reinterpret_cast<double*>(x.data()), nullptr,
                     reinterpret_cast<const double*>(rhs.data()), nullptr, record.numeric, control, info);
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

double operator_mib(const SparseMatrix& m) {
  const double bytes = static_cast<double>(m.nnz()) * (sizeof(Complex) + sizeof(std::size_t)) +
                       static_cast<double>(m.cols() + 1) * sizeof(std::size_t);
  return bytes / kMiB;
}

void write_export(const std::string& dir, bool tensorial, std::size_t cells, const SparseMatrix& op,
                  const ComplexVector& start, const Row& r, double tolerance) {
  const std::string stem = dir + "/" + (tensorial ? "tensorial_" : "diagonal_") + std::to_string(cells);
  FILE* f = std::fopen((stem + ".op").c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s.op: %s\n", stem.c_str(), std::strerror(errno));
    std::exit(1);
  }
  // Layout: rows, cols, nnz as int64; column pointers and row indices as int64;
  // values and the start vector as complex128 (real, imaginary).
  const std::int64_t header[3] = {static_cast<std::int64_t>(op.rows()), static_cast<std::int64_t>(op.cols()),
                                  static_cast<std::int64_t>(op.nnz())};
  std::fwrite(header, sizeof header[0], 3, f);
  std::vector<std::int64_t> ptr(op.col_ptr().begin(), op.col_ptr().end());
  std::vector<std::int64_t> idx(op.row_indices().begin(), op.row_indices().end());
  std::fwrite(ptr.data(), sizeof(std::int64_t), ptr.size(), f);
  std::fwrite(idx.data(), sizeof(std::int64_t), idx.size(), f);
  std::fwrite(op.values().data(), sizeof(Complex), op.nnz(), f);
  std::fwrite(start.data(), sizeof(Complex), start.size(), f);
  std::fclose(f);

  FILE* meta = std::fopen((stem + ".meta").c_str(), "w");
  if (meta == nullptr) std::exit(1);
  std::fprintf(meta, "shift %.17g %.17g\nmodes %zu\nkrylov %zu\ntolerance %.17g\n", r.shift.real(), r.shift.imag(),
               r.modes, r.krylov, tolerance);
  std::fprintf(meta, "entry_s %.9g\nfactor_s %.9g\narpack_s %.9g\napplications %zu\nsolve_s %.9g\n", r.entry_s,
               r.factor_s, r.arpack_s, r.applications, r.solve_s);
  std::fprintf(meta, "refinements %.6g\nplain_solve_s %.9g\nlu_nnz %.17g\n", r.refinements, r.plain_solve_s,
               r.lu_nnz);
  std::fprintf(meta, "backend %s\n", r.backend.c_str());
  for (const Complex& lambda : r.eigenvalues) std::fprintf(meta, "eigenvalue %.17g %.17g\n", lambda.real(), lambda.imag());
  std::fclose(meta);
}

// Eigenvalues of the operator itself from the effective indices of a solution.
ComplexVector operator_eigenvalues(const ComplexVector& neffs, bool tensorial) {
  ComplexVector values;
  for (const Complex& neff : neffs) values.push_back(tensorial ? neff : -(neff * neff));
  return values;
}

Row measure(bool tensorial, std::size_t cells, std::size_t num_modes, double neff_guess, const std::string& export_dir) {
  Row row;
  SolveArguments args = strip_arguments(cells, num_modes, neff_guess);
  const std::size_t rows = (tensorial ? 4 : 2) * cells * cells;
  args.initial_vector = start_vector(rows);

  // The whole native solve, as the Python entry runs it (converted arguments moved
  // in), with its library calls timed inside.
  SolveArguments call = args;
  probe = LibraryProbe{};
  const long rss_before = peak_rss_kib();
  const double wall0 = wall_now();
  auto t0 = Clock::now();
  auto solution =
      tensorial ? solve_tensorial_sparse_entry(std::move(call)) : solve_diagonal_sparse_entry(std::move(call));
  row.entry_s = seconds_since(t0);
  row.wall_s = wall_now() - wall0;
  row.added_mib = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  if (!solution) {
    std::fprintf(stderr, "solve failed: %s\n", solution.message().c_str());
    std::exit(1);
  }
  const LibraryProbe seen = probe;
  row.backend = solution.value().backend;
  row.rows = solution.value().operator_rows;
  row.nnz = solution.value().operator_nnz;
  row.factor_s = seen.factor_s;
  row.applications = seen.solves;
  row.solve_s = seen.solve_s;
  row.refinements = seen.refinements / static_cast<double>(std::max<std::size_t>(seen.solves, 1));
  row.arpack_s = seen.arpack_begin < 0 ? 0.0 : seen.arpack_end - seen.arpack_begin;
  row.umfpack_peak_mib = seen.peak_bytes / kMiB;
  row.lu_nnz = seen.lu_nnz;
  row.modes = num_modes;
  row.krylov = krylov_dimension(num_modes, args.krylov_dim, row.rows);
  row.eigenvalues = operator_eigenvalues(solution.value().neffs, tensorial);
  solution = fail("released");  // its fields are not needed any more

  // The operator again, for its size, the export and a solve without refinement.
  auto eps = tensor_from_flat(args.eps_tensor, cells * cells).value();
  auto mu = tensor_from_flat(args.mu_tensor, cells * cells).value();
  t0 = Clock::now();
  auto d = sparse_derivative_matrices_for_solve(axes_from_arguments(args), eps, mu, PmlProfile{}, args.omega,
                                                args.derivative_scale)
               .value();
  const SparseMatrix op = tensorial ? assemble_sparse_tensorial_operator(eps, mu, d)
                                    : assemble_sparse_diagonal_operators(eps, mu, d).op;
  row.assembly_s = seconds_since(t0);
  row.operator_mib = operator_mib(op);
  row.shift = tensorial ? Complex(args.neff_guess, 0) : Complex(-args.neff_guess * args.neff_guess, 0);
  const UmfpackLu lu = UmfpackLu::factor(shifted_diagonal(op, row.shift)).value();
  row.plain_solve_s = plain_solve_seconds(lu, *args.initial_vector);
  if (!export_dir.empty()) write_export(export_dir, tensorial, cells, op, *args.initial_vector, row, SOLVE_TOLERANCE);
  return row;
}

void print_row(bool tensorial, std::size_t cells, const Row& r) {
  // Everything but factorisation and the ARPACK loop, as a share of the solve.
  const double other = r.entry_s - r.factor_s - r.arpack_s;
  const double reference = r.umfpack_peak_mib + r.operator_mib;
  char grid[32];
  std::snprintf(grid, sizeof grid, "%zux%zu", cells, cells);
  std::printf("%-9s %7s %7zu %8zu %-14s %8.3f %8.3f %8.3f %7.3f %6zu %8.2f %8.3f %6.1f%% %9.1f %9.1f %5.2f\n",
              tensorial ? "tensorial" : "diagonal", grid, r.rows, r.nnz, r.backend.c_str(), r.wall_s, r.entry_s, r.assembly_s,
              r.factor_s, r.applications, 1e3 * r.solve_s / static_cast<double>(std::max<std::size_t>(r.applications, 1)),
              r.arpack_s, 100.0 * other / r.entry_s, r.added_mib, reference, r.added_mib / reference);
  std::fflush(stdout);
}

std::vector<std::size_t> parse_sizes(const char* text) {
  std::vector<std::size_t> sizes;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (end == p || value == 0) {
      std::fprintf(stderr, "bad size list: %s\n", text);
      std::exit(2);
    }
    sizes.push_back(value);
    p = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t num_modes = 4, tensorial_modes = 2;
  double neff_guess = 2.46;
  std::vector<std::size_t> diagonal = {50, 100, 150, 200, 300}, tensorial = {50, 100, 150};
  std::string export_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", flag.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if (flag == "--modes") {
      num_modes = std::strtoul(value, nullptr, 10);
    } else if (flag == "--tensorial-modes") {
      tensorial_modes = std::strtoul(value, nullptr, 10);
    } else if (flag == "--guess") {
      neff_guess = std::strtod(value, nullptr);
    } else if (flag == "--diagonal") {
      diagonal = std::strcmp(value, "none") == 0 ? std::vector<std::size_t>{} : parse_sizes(value);
    } else if (flag == "--tensorial") {
      tensorial = std::strcmp(value, "none") == 0 ? std::vector<std::size_t>{} : parse_sizes(value);
    } else if (flag == "--export") {
      export_dir = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  std::printf("strip waveguide, %zu modes (tensorial: %zu) near neff %.3f; wall and CPU times in s (phases\n"
              "in CPU time), per.app in ms, memory in MiB\n",
              num_modes, tensorial_modes, neff_guess);
  std::printf("%-9s %7s %7s %8s %-14s %8s %8s %8s %7s %6s %8s %8s %7s %9s %9s %5s\n", "operator", "grid", "rows", "nnz",
              "backend", "wall", "cpu", "assembly", "factor", "apps", "per.app", "arpack", "other", "peak.add",
              "umf+op", "ratio");
  std::fflush(stdout);
  std::vector<std::pair<bool, std::size_t>> runs;
  for (std::size_t n : diagonal) runs.emplace_back(false, n);
  for (std::size_t n : tensorial) runs.emplace_back(true, n);
  for (const auto& [is_tensorial, cells] : runs) {
    const pid_t child = fork();
    if (child == 0) {
      const std::size_t modes = is_tensorial ? tensorial_modes : num_modes;
      print_row(is_tensorial, cells, measure(is_tensorial, cells, modes, neff_guess, export_dir));
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
