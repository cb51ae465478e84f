#include "src/python_engine/solution_packing.hpp"

#include <cstring>

#include "src/python_api/python_error.hpp"
#include "src/python_engine/buffers.hpp"

namespace tessaline_core::python_engine {

using python_api::checked;
using python_api::PyRef;

namespace {

void set_item(PyObject* dict, const char* key, PyRef value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) python_api::throw_python_error();
}

// All six components of all modes in one buffer, component-major.
PyRef fields_bytes(const FieldComponents& fields) {
  std::size_t bytes = 0;
  for (const auto& component : fields) {
    for (const ComplexVector& mode : component) bytes += mode.size() * sizeof(Complex);
  }
  PyRef out = checked(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
  char* cursor = PyByteArray_AS_STRING(out.get());
  for (const auto& component : fields) {
    for (const ComplexVector& mode : component) {
      if (mode.empty()) continue;
      std::memcpy(cursor, mode.data(), mode.size() * sizeof(Complex));
      cursor += mode.size() * sizeof(Complex);
    }
  }
  return out;
}

PyRef size_value(std::size_t value) { return checked(PyLong_FromSize_t(value)); }
PyRef real_value(double value) { return checked(PyFloat_FromDouble(value)); }

}  // namespace

PyRef pack_problem_solution(const ModeProblemSolution& solution) {
  const SparseModeSolution& m = solution.modes;
  const SolveStatistics& s = solution.statistics;
  PyRef dict = checked(PyDict_New());
  PyObject* d = dict.get();
  set_item(d, "neffs", bytes_of(std::span<const Complex>(m.neffs)));
  set_item(d, "fields", fields_bytes(m.fields));
  set_item(d, "residuals", bytes_of(std::span<const double>(m.residuals)));
  set_item(d, "power_magnitudes", bytes_of(std::span<const double>(m.diagnostics.power_magnitudes)));
  set_item(d, "self_overlaps", bytes_of(std::span<const Complex>(m.diagnostics.self_overlaps)));
  set_item(d, "max_cross_overlap", real_value(m.diagnostics.max_cross_overlap));
  set_item(d, "backend", checked(PyUnicode_FromString(m.backend.c_str())));
  set_item(d, "operator_rows", size_value(m.operator_rows));
  set_item(d, "operator_nnz", size_value(m.operator_nnz));
  set_item(d, "ritz_estimates", bytes_of(std::span<const Complex>(solution.ritz_estimates)));
  set_item(d, "ritz_bounds", bytes_of(std::span<const double>(solution.ritz_bounds)));
  set_item(d, "converged", size_value(s.converged));
  set_item(d, "iterations", size_value(s.iterations));
  set_item(d, "applications", size_value(s.applications));
  set_item(d, "factorised", PyRef::borrow(s.factorised ? Py_True : Py_False));
  set_item(d, "analysis_seconds", real_value(s.analysis_seconds));
  set_item(d, "factor_seconds", real_value(s.factor_seconds));
  set_item(d, "modes_seconds", real_value(s.modes_seconds));
  set_item(d, "eigen_seconds", real_value(s.eigen_seconds));
  set_item(d, "estimated_peak_bytes", real_value(s.estimated_peak_bytes));
  set_item(d, "factor_estimate_numeric_bytes", real_value(s.factor_estimate.numeric_bytes));
  set_item(d, "factor_estimate_peak_bytes", real_value(s.factor_estimate.peak_bytes));
  set_item(d, "factor_estimate_amd_lu_entries", real_value(s.factor_estimate.amd_lu_entries));
  set_item(d, "factor_peak_bytes", real_value(s.factor_usage.peak_bytes));
  set_item(d, "factor_numeric_bytes", real_value(s.factor_usage.numeric_bytes));
  set_item(d, "factor_lu_entries", real_value(s.factor_usage.lu_entries));
  return dict;
}

}  // namespace tessaline_core::python_engine
