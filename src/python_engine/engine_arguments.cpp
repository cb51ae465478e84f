#include "src/python_engine/engine_arguments.hpp"

#include <array>
#include <limits>
#include <optional>

#include "src/python_api/argument_table.hpp"
#include "src/python_api/conversions.hpp"
#include "src/python_api/python_error.hpp"
#include "src/python_engine/buffers.hpp"

namespace tessaline_core::python_engine {

using python_api::PyRef;
using python_api::throw_python_error;

namespace {

constexpr std::array<const char*, 21> PROBLEM_NAMES = {
    "formulation", "nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps", "mu",
    "derivative_scale", "npml_x", "npml_y", "pml_sigma_max", "pml_kappa_min", "pml_kappa_max", "pml_order",
    "dmin_pml_x", "dmin_pml_y", "omega"};
constexpr std::size_t PROBLEM_REQUIRED = 11;

constexpr std::array<const char*, 8> REQUEST_NAMES = {"num_modes",  "neff_guess", "direction",      "initial_vector",
                                                      "krylov_dim", "tolerance",  "max_iterations", "refinement_steps"};
constexpr std::size_t REQUEST_REQUIRED = 2;

// A non-negative Python int (or an object with __index__), at most 2^63 - 1.
std::int64_t to_count(PyObject* object, const char* name) {
  if (PyBool_Check(object) || !PyIndex_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.200s", name, Py_TYPE(object)->tp_name);
    throw_python_error();
  }
  PyRef index = python_api::checked(PyNumber_Index(object));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  if (overflow > 0) {
    PyErr_Format(PyExc_ValueError, "%s = %S is too large", name, index.get());
    throw_python_error();
  }
  if (overflow < 0 || value < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be non-negative, got %S", name, index.get());
    throw_python_error();
  }
  return value;
}

double to_float(PyObject* object, const char* name) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a real number, got %.200s", name, Py_TYPE(object)->tp_name);
    throw_python_error();
  }
  return value;
}

bool to_flag(PyObject* object, const char* name) {
  if (!PyBool_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be True or False, got %.200s", name, Py_TYPE(object)->tp_name);
    throw_python_error();
  }
  return object == Py_True;
}

std::string to_str(PyObject* object, const char* name) {
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, got %.200s", name, Py_TYPE(object)->tp_name);
    throw_python_error();
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw_python_error();
  return std::string(text, static_cast<std::size_t>(size));
}

Formulation to_formulation(PyObject* object) {
  const std::string text = to_str(object, "formulation");
  if (text == "diagonal") return Formulation::Diagonal;
  if (text == "tensorial") return Formulation::Tensorial;
  PyErr_Format(PyExc_ValueError, "formulation must be 'diagonal' or 'tensorial', got %R", object);
  throw_python_error();
}

bool given(PyObject* object) { return object != nullptr && object != Py_None; }

// Nine row-major components over the cells, from one complex128 buffer shaped (3, 3, nx, ny).
std::vector<ComplexVector> to_tensor(PyObject* object, const char* name, std::uint64_t cells) {
  ComplexVector flat = read_complex128(object, name);
  if (cells > std::numeric_limits<std::size_t>::max() / 9 || flat.size() != 9 * cells) {
    PyErr_Format(PyExc_ValueError, "%s must hold 9 * nx * ny = 9 * %llu complex values (shape (3, 3, nx, ny)), got %zu",
                 name, static_cast<unsigned long long>(cells), flat.size());
    throw_python_error();
  }
  std::vector<ComplexVector> components(9);
  for (std::size_t c = 0; c < 9; ++c) {
    const auto begin = flat.begin() + static_cast<std::ptrdiff_t>(c * cells);
    components[c].assign(begin, begin + static_cast<std::ptrdiff_t>(cells));
  }
  return components;
}

std::uint64_t cell_count(std::uint64_t nx, std::uint64_t ny) {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(nx, ny, &cells)) {
    PyErr_SetString(PyExc_ValueError, "nx * ny is too large");
    throw_python_error();
  }
  return cells;
}

void fill_pml(SolveArguments& s, std::span<PyObject* const> slot) {
  if (given(slot[11])) s.derivative_scale = to_float(slot[11], "derivative_scale");
  if (slot[12] != nullptr) s.npml_x = static_cast<std::uint64_t>(to_count(slot[12], "npml_x"));
  if (slot[13] != nullptr) s.npml_y = static_cast<std::uint64_t>(to_count(slot[13], "npml_y"));
  if (slot[14] != nullptr) s.pml_sigma_max = to_float(slot[14], "pml_sigma_max");
  if (slot[15] != nullptr) s.pml_kappa_min = to_float(slot[15], "pml_kappa_min");
  if (slot[16] != nullptr) s.pml_kappa_max = to_float(slot[16], "pml_kappa_max");
  if (slot[17] != nullptr) {
    const std::int64_t order = to_count(slot[17], "pml_order");
    if (order > 64) {
      PyErr_Format(PyExc_ValueError, "pml_order must be at most 64, got %lld", static_cast<long long>(order));
      throw_python_error();
    }
    s.pml_order = static_cast<std::int32_t>(order);
  }
  if (slot[18] != nullptr) s.dmin_pml_x = to_flag(slot[18], "dmin_pml_x");
  if (slot[19] != nullptr) s.dmin_pml_y = to_flag(slot[19], "dmin_pml_y");
  if (given(slot[20])) s.omega = to_float(slot[20], "omega");
}

}  // namespace

ProblemArguments parse_problem_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const python_api::Signature signature{"build_problem", PROBLEM_NAMES, PROBLEM_REQUIRED};
  std::array<PyObject*, PROBLEM_NAMES.size()> slot{};
  python_api::bind_arguments(signature, args, nargs, kwnames, slot);
  ProblemArguments out;
  out.formulation = to_formulation(slot[0]);
  SolveArguments& s = out.solve;
  s.nx = static_cast<std::uint64_t>(to_count(slot[1], "nx"));
  s.ny = static_cast<std::uint64_t>(to_count(slot[2], "ny"));
  const std::uint64_t cells = cell_count(s.nx, s.ny);
  s.dlf_x = read_float64(slot[3], "dlf_x");
  s.dlf_y = read_float64(slot[4], "dlf_y");
  s.dlb_x = read_float64(slot[5], "dlb_x");
  s.dlb_y = read_float64(slot[6], "dlb_y");
  s.pmc_x = to_flag(slot[7], "pmc_x");
  s.pmc_y = to_flag(slot[8], "pmc_y");
  s.eps_tensor = to_tensor(slot[9], "eps", cells);
  s.mu_tensor = to_tensor(slot[10], "mu", cells);
  fill_pml(s, slot);
  return out;
}

ModeRequest parse_mode_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const python_api::Signature signature{"solve", REQUEST_NAMES, REQUEST_REQUIRED};
  std::array<PyObject*, REQUEST_NAMES.size()> slot{};
  python_api::bind_arguments(signature, args, nargs, kwnames, slot);
  ModeRequest r;
  r.num_modes = static_cast<std::uint64_t>(to_count(slot[0], "num_modes"));
  r.neff_guess = to_float(slot[1], "neff_guess");
  if (slot[2] != nullptr) r.direction = to_str(slot[2], "direction");
  if (r.direction != "+" && r.direction != "-") {
    PyErr_Format(PyExc_ValueError, "direction must be '+' or '-', got %R", slot[2]);
    throw_python_error();
  }
  if (given(slot[3])) r.initial_vector = read_complex128(slot[3], "initial_vector");
  if (slot[4] != nullptr) r.krylov_dim = static_cast<std::uint64_t>(to_count(slot[4], "krylov_dim"));
  if (slot[5] != nullptr) r.tolerance = to_float(slot[5], "tolerance");
  if (slot[6] != nullptr) r.max_iterations = to_count(slot[6], "max_iterations");
  if (slot[7] != nullptr) r.refinement_steps = to_count(slot[7], "refinement_steps");
  return r;
}

}  // namespace tessaline_core::python_engine
