// ARPACK's implicitly restarted Arnoldi method in regular mode on OP = (A - sigma I)^-1,
// driven through its reverse-communication interface. The Ritz values mu of
// largest magnitude belong to the eigenvalues lambda = sigma + 1/mu of A
// nearest the shift.
#include "src/arpack_path.hpp"

#include <arpack/arpack.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "src/arpack_lock.hpp"
#include "src/blas_threads.hpp"
#include "src/memory_budget.hpp"
#include "src/shift_invert.hpp"

namespace tessaline_core {

static_assert(std::is_same_v<a_int, std::int32_t>, "ARPACK built with 32-bit integers");
// ARPACK takes C99 complex pointers; std::complex<double> has the same layout.
static_assert(sizeof(Complex) == sizeof(double _Complex) && alignof(Complex) == alignof(double _Complex));

namespace {

constexpr std::size_t ARPACK_INT_MAX = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Holds the process's ARPACK lock for its lifetime; a destruction during stack
// unwinding poisons it.
class ArpackLock {
 public:
  ArpackLock() : held_(arpack_lock_acquire()), exceptions_(std::uncaught_exceptions()) {}
  ~ArpackLock() {
    if (held_) arpack_lock_release(std::uncaught_exceptions() > exceptions_);
  }
  ArpackLock(const ArpackLock&) = delete;
  ArpackLock& operator=(const ArpackLock&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
  int exceptions_;
};

double _Complex* c99(ComplexVector& v) { return reinterpret_cast<double _Complex*>(v.data()); }

// Every array of one attempt, zero-filled, with ARPACK's control values.
struct ArpackWorkspace {
  ArpackWorkspace(std::size_t n, std::size_t nev, std::size_t m, ArpackStart start, std::int32_t max_iterations)
      : n(static_cast<std::int32_t>(n)),
        nev(static_cast<std::int32_t>(nev)),
        ncv(static_cast<std::int32_t>(m)),
        lworkl(static_cast<std::int32_t>(arpack_workl_length(m))),
        info(start.info),
        resid(std::move(start.resid)),
        v(n * m),
        workd(3 * n),
        workl(arpack_workl_length(m)),
        rwork(m),
        select(m),
        d(nev + 1),
        z(n * nev),
        workev(2 * m),
        x(n) {
    // Exact shifts, the iteration limit, block size 1, mode 1 (regular, OP applied by us).
    iparam[0] = 1;
    iparam[2] = max_iterations > 0 ? max_iterations : arpack_max_iterations(n);
    iparam[3] = 1;
    iparam[6] = 1;
  }

  std::int32_t n, nev, ncv, lworkl;
  std::int32_t ido = 0;
  std::int32_t info;
  std::int32_t ierr = 0;
  std::int32_t iparam[11] = {};
  std::int32_t ipntr[14] = {};
  ComplexVector resid, v, workd, workl;
  RealVector rwork;
  std::vector<std::int32_t> select;
  ComplexVector d, z, workev;
  ComplexVector x;  // right-hand side handed to the operator
};

Status check_arpack_ranges(std::size_t n, std::size_t nev, std::size_t m) {
  if (n > ARPACK_INT_MAX) return fail("matrix size exceeds ARPACK c_int");
  if (nev > ARPACK_INT_MAX) return fail("num_modes exceeds ARPACK c_int");
  if (m > ARPACK_INT_MAX) return fail("krylov_dim exceeds ARPACK c_int");
  if (arpack_workl_length(m) > ARPACK_INT_MAX) return fail("ARPACK workl exceeds c_int");
  return success();
}

// workd[out ... out+n-1] = OP workd[in ... in+n-1], at ARPACK's 1-based offsets ipntr[0], ipntr[1].
bool all_finite(std::span<const Complex> values) {
  return std::all_of(values.begin(), values.end(),
                     [](Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); });
}

Status apply_operator(ArpackWorkspace& w, const ShiftInvertSolve& op) {
  const auto n = static_cast<std::size_t>(w.n);
  const std::int64_t in = std::int64_t{w.ipntr[0]} - 1;
  if (in < 0) return fail("ARPACK returned invalid input pointer");
  const std::int64_t out = std::int64_t{w.ipntr[1]} - 1;
  if (out < 0) return fail("ARPACK returned invalid output pointer");
  const std::size_t in_start = static_cast<std::size_t>(in);
  const std::size_t out_start = static_cast<std::size_t>(out);
  if (in_start + n > w.workd.size() || out_start + n > w.workd.size()) {
    return fail("ARPACK work pointer out of bounds");
  }
  std::copy_n(w.workd.begin() + static_cast<std::ptrdiff_t>(in_start), n, w.x.begin());
  Result<ComplexVector> y = op.solve(w.x);
  if (!y) return y.failure();
  if (y.value().size() != n) return fail("ARPACK operator returned vector with wrong length");
  // A singular or NaN-holding A - sigma I gives non-finite solutions; LAPACK inside
  // ARPACK rejects such data through XERBLA (which may print or stop the process),
  // so the attempt ends here and the cascade moves on.
  if (!all_finite(y.value())) return fail("shift-invert solve returned non-finite values");
  std::copy(y.value().begin(), y.value().end(), w.workd.begin() + static_cast<std::ptrdiff_t>(out_start));
  return success();
}

// The reverse-communication loop of znaupd: ido = -1 or 1 asks for OP, 99 ends it.
// An interruption ends the loop between two requests; znaupd starts afresh from
// ido = 0 on the next run, so nothing of the abandoned iteration carries over.
Status run_znaupd(ArpackWorkspace& w, double tolerance, const ShiftInvertSolve& op, Interruption* interruption,
                  bool& interrupted) {
  for (;;) {
    znaupd_c(&w.ido, "I", w.n, "LM", w.nev, tolerance, c99(w.resid), w.ncv, c99(w.v), w.n, w.iparam, w.ipntr,
             c99(w.workd), c99(w.workl), w.lworkl, w.rwork.data(), &w.info);
    if (interruption != nullptr && w.ido != 99 && interruption->requested()) {
      interrupted = true;
      return success();
    }
    if (w.ido == -1 || w.ido == 1) {
      const Status applied = apply_operator(w, op);
      if (!applied) return applied;
      continue;
    }
    if (w.ido != 99) return fail("ARPACK returned unsupported ido=" + std::to_string(w.ido));
    // 0: converged; 1: iteration limit reached; 2: a code older ARPACK releases
    // used for information only. Unconverged Ritz values stay zero in d.
    if (w.info != 0 && w.info != 1 && w.info != 2) return fail("ARPACK znaupd failed with info=" + std::to_string(w.info));
    return success();
  }
}

// All Ritz vectors; the shift argument is zero because ARPACK worked on OP itself.
Status run_zneupd(ArpackWorkspace& w, double tolerance) {
  const double _Complex no_shift = 0.0;
  w.ierr = 0;
  zneupd_c(1, "A", w.select.data(), c99(w.d), c99(w.z), w.n, no_shift, c99(w.workev), "I", w.n, "LM", w.nev,
           tolerance, c99(w.resid), w.ncv, c99(w.v), w.n, w.iparam, w.ipntr, c99(w.workd), c99(w.workl), w.lworkl,
           w.rwork.data(), &w.ierr);
  if (w.ierr != 0) return fail("ARPACK zneupd failed with info=" + std::to_string(w.ierr));
  return success();
}

// ARPACK keeps the Ritz values and error bounds of its projected matrix in
// workl at the 1-based offsets ipntr(6) and ipntr(8), ncv of each, when znaupd
// returns; read before zneupd reuses workl.
void copy_sketch(const ArpackWorkspace& w, RitzPairs& ritz) {
  const auto ncv = static_cast<std::size_t>(w.ncv);
  const std::int64_t values = std::int64_t{w.ipntr[5]} - 1;
  const std::int64_t bounds = std::int64_t{w.ipntr[7]} - 1;
  if (values < 0 || bounds < 0 || static_cast<std::size_t>(values) + ncv > w.workl.size() ||
      static_cast<std::size_t>(bounds) + ncv > w.workl.size()) {
    return;
  }
  ritz.sketch.assign(w.workl.begin() + values, w.workl.begin() + values + static_cast<std::ptrdiff_t>(ncv));
  ritz.sketch_bounds.resize(ncv);
  for (std::size_t i = 0; i < ncv; ++i) ritz.sketch_bounds[i] = std::abs(w.workl[static_cast<std::size_t>(bounds) + i]);
}

RitzPairs copy_out(const ArpackWorkspace& w) {
  const auto n = static_cast<std::size_t>(w.n);
  const auto nev = static_cast<std::size_t>(w.nev);
  RitzPairs ritz;
  ritz.values.assign(w.d.begin(), w.d.begin() + static_cast<std::ptrdiff_t>(nev));
  ritz.converged = static_cast<std::size_t>(std::max(w.iparam[4], 0));
  ritz.iterations = static_cast<std::size_t>(std::max(w.iparam[2], 0));
  ritz.applications = static_cast<std::size_t>(std::max(w.iparam[8], 0));
  ritz.vectors.reserve(nev);
  for (std::size_t i = 0; i < nev; ++i) {
    const auto column = w.z.begin() + static_cast<std::ptrdiff_t>(i * n);
    ritz.vectors.emplace_back(column, column + static_cast<std::ptrdiff_t>(n));
  }
  return ritz;
}

// Written as num_modes <= n - 2 so that a num_modes near the largest size cannot wrap past the check.
Status check_arpack_problem(const SparseMatrix& a, std::size_t num_modes) {
  if (a.rows() != a.cols()) return fail("eigenvalue matrix must be square");
  if (num_modes == 0) return fail("num_modes must be positive");
  if (a.rows() < 2 || num_modes > a.rows() - 2) {
    return fail("krylov_dim must satisfy num_modes + 2 <= krylov_dim <= matrix size");
  }
  return success();
}

using Factorise = Result<std::unique_ptr<ShiftInvertSolve>> (*)(const SparseMatrix&, Complex);

// One backend alone: checks, factorisation, driver, and every pair required.
Result<std::vector<Eigenpair>> backend_candidates(const EigenRequest& r, Factorise factorise, const char* count_prefix) {
  if (Status posed = arpack_problem_posed(r); !posed) return posed.failure();
  Result<std::unique_ptr<ShiftInvertSolve>> lu = factorise(r.a, r.shift);
  if (!lu) return lu.failure();
  Result<std::vector<Eigenpair>> found = arpack_eigenpairs(r, *lu.value());
  if (!found) return found;
  if (found.value().size() != r.num_modes) {
    return fail(std::string(count_prefix) + " returned " + std::to_string(found.value().size()) +
                " usable eigenpairs, expected " + std::to_string(r.num_modes));
  }
  return found;
}

}  // namespace

std::int32_t arpack_max_iterations(std::size_t n) {
  if (n > ARPACK_INT_MAX / 10) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::max<std::size_t>(10 * n, 300));
}

std::size_t arpack_workl_length(std::size_t m) {
  // 3 m^2 + 6 m stays below 2^64 for every m below 2^32.
  if (m > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::size_t>::max();
  return 3 * m * m + 6 * m;
}

Result<ArpackStart> arpack_start_vector(std::size_t n, const ComplexVector* initial_vector) {
  if (initial_vector == nullptr) return ArpackStart{ComplexVector(n, Complex(0.0, 0.0)), 0};
  if (initial_vector->size() != n) return fail("initial vector length does not match matrix size");
  if (!all_finite(*initial_vector)) return fail("initial vector must be finite");
  return ArpackStart{*initial_vector, 1};
}

Result<RitzPairs> arpack_shift_invert_vectors(std::size_t n, std::size_t nev, std::size_t m, double tolerance,
                                              const ComplexVector* initial_vector, const ShiftInvertSolve& op,
                                              const ArpackControls& controls) {
  const Status in_range = check_arpack_ranges(n, nev, m);
  if (!in_range) return in_range.failure();
  Result<ArpackStart> start = arpack_start_vector(n, initial_vector);
  if (!start) return start.failure();
  use_single_threaded_blas();
  // Complex basis v, Ritz vectors z, workl, workd, workev and resid, in bytes.
  const double dn = static_cast<double>(n), dm = static_cast<double>(m), dnev = static_cast<double>(nev);
  require_fits_in_memory(16.0 * (dn * dm + dn * dnev + 3.0 * dm * dm + 6.0 * dm + 4.0 * dn + 2.0 * dm));
  ArpackWorkspace work(n, nev, m, std::move(start).value(), controls.max_iterations);

  // Held from before the first znaupd call until d and z are copied out.
  const ArpackLock lock;
  if (!lock.held()) return fail("failed to lock ARPACK mutex");
  bool interrupted = false;
  const Status iterated = run_znaupd(work, tolerance, op, controls.interruption, interrupted);
  if (!iterated) return iterated.failure();
  if (interrupted) {
    RitzPairs none;
    none.interrupted = true;
    return none;
  }
  RitzPairs sketch;
  copy_sketch(work, sketch);
  if (controls.none_converged_is_empty && work.iparam[4] == 0) {
    sketch.iterations = static_cast<std::size_t>(std::max(work.iparam[2], 0));
    sketch.applications = static_cast<std::size_t>(std::max(work.iparam[8], 0));
    return sketch;
  }
  const Status extracted = run_zneupd(work, tolerance);
  if (!extracted) return extracted.failure();
  RitzPairs ritz = copy_out(work);
  ritz.sketch = std::move(sketch.sketch);
  ritz.sketch_bounds = std::move(sketch.sketch_bounds);
  return ritz;
}

Status arpack_problem_posed(const EigenRequest& request) { return check_arpack_problem(request.a, request.num_modes); }

// Ritz pairs to eigenpairs of A, nearest the shift first. A Ritz value with
// |mu| <= tolerance (an unconverged slot, or lambda farther than 1/tolerance
// from the shift) yields none.
Result<std::vector<Eigenpair>> arpack_eigenpairs(const EigenRequest& r, const ShiftInvertSolve& op) {
  const std::size_t n = r.a.rows();
  const std::size_t m = krylov_dimension(r.num_modes, r.krylov_dim, n);
  Result<RitzPairs> ritz = arpack_shift_invert_vectors(n, r.num_modes, m, r.tolerance, r.initial_vector, op);
  if (!ritz) return ritz.failure();
  RitzPairs& pairs = ritz.value();
  std::vector<Eigenpair> found;
  found.reserve(pairs.values.size());
  for (std::size_t i = 0; i < pairs.values.size(); ++i) {
    const Complex mu = pairs.values[i];
    if (std::hypot(mu.real(), mu.imag()) <= r.tolerance) continue;
    found.push_back(candidate_from_ritz(r.a, r.shift, mu, std::move(pairs.vectors[i])));
  }
  sort_and_cut_candidates(found, r.shift, r.num_modes);
  return found;
}

Result<std::vector<Eigenpair>> umfpack_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                         const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                         Complex shift, double tolerance) {
  const EigenRequest request{a, num_modes, initial_vector, krylov_dim, shift, tolerance};
  return backend_candidates(request, &umfpack_shift_invert, "UMFPACK/ARPACK");
}

Result<std::vector<Eigenpair>> native_arpack_candidates(const SparseMatrix& a, std::size_t num_modes,
                                                        const ComplexVector* initial_vector, std::size_t krylov_dim,
                                                        Complex shift, double tolerance) {
  const EigenRequest request{a, num_modes, initial_vector, krylov_dim, shift, tolerance};
  return backend_candidates(request, &native_shift_invert, "ARPACK");
}

}  // namespace tessaline_core
