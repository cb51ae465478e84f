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

std::int64_t checked_int(PyObject* object, const char* name) {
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

// Nine row-major components over the cells, from the flat (3, 3, nx, ny) values.
std::vector<ComplexVector> split_tensor(const ComplexVector& flat, const char* name, std::uint64_t cells) {
  if (cells > std::numeric_limits<std::size_t>::max() / 9 || flat.size() != 9 * cells) {
    PyErr_Format(PyExc_ValueError,
                 "%s must hold 9 * nx * ny = 9 * %llu complex values (shape (3, 3, nx, ny)), got %zu", name,
                 static_cast<unsigned long long>(cells), flat.size());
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

}  // namespace

std::uint64_t to_count(PyObject* object, const char* name) {
  return static_cast<std::uint64_t>(checked_int(object, name));
}

std::int64_t to_limit(PyObject* object, const char* name) { return checked_int(object, name); }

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

namespace {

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

}  // namespace

std::string to_direction(PyObject* object, const char* name) {
  std::string direction = to_str(object, name);
  if (direction != "+" && direction != "-") {
    PyErr_Format(PyExc_ValueError, "%s must be '+' or '-', got %R", name, object);
    throw_python_error();
  }
  return direction;
}

Formulation to_formulation(PyObject* object, const char* name) {
  const std::string text = to_str(object, name);
  if (text == "diagonal") return Formulation::Diagonal;
  if (text == "tensorial") return Formulation::Tensorial;
  PyErr_Format(PyExc_ValueError, "%s must be 'diagonal' or 'tensorial', got %R", name, object);
  throw_python_error();
}

std::int32_t to_order(PyObject* object, const char* name) {
  const std::int64_t order = checked_int(object, name);
  if (order > 64) {
    PyErr_Format(PyExc_ValueError, "%s must be at most 64, got %lld", name, static_cast<long long>(order));
    throw_python_error();
  }
  return static_cast<std::int32_t>(order);
}

RealVector to_steps(PyObject* object, const char* name) { return read_float64(object, name); }

ComplexVector to_complex_array(PyObject* object, const char* name) { return read_complex128(object, name); }

ProblemArguments parse_problem_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BuildArguments a = BuildParameters::parse("build_problem", args, nargs, kwnames);
  const std::uint64_t cells = cell_count(a.nx, a.ny);
  ProblemArguments out;
  out.formulation = a.formulation;
  SolveArguments& s = out.solve;
  s.nx = a.nx;
  s.ny = a.ny;
  s.dlf_x = std::move(a.dlf_x);
  s.dlf_y = std::move(a.dlf_y);
  s.dlb_x = std::move(a.dlb_x);
  s.dlb_y = std::move(a.dlb_y);
  s.pmc_x = a.pmc_x;
  s.pmc_y = a.pmc_y;
  s.eps_tensor = split_tensor(a.eps, "eps", cells);
  s.mu_tensor = split_tensor(a.mu, "mu", cells);
  s.derivative_scale = a.derivative_scale;
  s.npml_x = a.npml_x;
  s.npml_y = a.npml_y;
  s.pml_sigma_max = a.pml_sigma_max;
  s.pml_kappa_min = a.pml_kappa_min;
  s.pml_kappa_max = a.pml_kappa_max;
  s.pml_order = a.pml_order;
  s.dmin_pml_x = a.dmin_pml_x;
  s.dmin_pml_y = a.dmin_pml_y;
  s.omega = a.omega;
  return out;
}

ModeRequest parse_mode_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return RequestParameters::parse("solve", args, nargs, kwnames);
}

}  // namespace tessaline_core::python_engine
