// Builds the solve result from fresh Python objects: one tuple per complex value,
// a new list for every list.
#include "src/python_api/result_packing.hpp"

#include <span>

#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_api {

namespace {

PyRef complex_pair(Complex value) {
  PyRef re = checked(PyFloat_FromDouble(value.real()));
  PyRef im = checked(PyFloat_FromDouble(value.imag()));
  PyRef pair = checked(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, re.release());
  PyTuple_SET_ITEM(pair.get(), 1, im.release());
  return pair;
}

PyRef real_number(double value) { return checked(PyFloat_FromDouble(value)); }

// A new list holding make(item) for every item; PyList_SET_ITEM steals each one.
template <class Item, class Make>
PyRef list_of(std::span<const Item> items, Make make) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(items[i]).release());
  }
  return list;
}

PyRef complex_list(std::span<const Complex> values) { return list_of(values, complex_pair); }

PyRef real_list(std::span<const double> values) { return list_of(values, real_number); }

// For one field component: a list over the modes of that mode's values in cell order.
PyRef component_list(std::span<const ComplexVector> modes) {
  return list_of(modes, [](const ComplexVector& values) { return complex_list(values); });
}

}  // namespace

PyRef pack_solution(const SparseModeSolution& solution) {
  const auto& components = solution.fields;  // Ex, Ey, Ez, Hx, Hy, Hz
  PyRef fields = list_of(std::span<const std::vector<ComplexVector>>(components),
                         [](const std::vector<ComplexVector>& modes) { return component_list(modes); });
  PyRef items[9] = {
      complex_list(solution.neffs),
      std::move(fields),
      real_list(solution.residuals),
      real_list(solution.diagnostics.power_magnitudes),
      complex_list(solution.diagnostics.self_overlaps),
      real_number(solution.diagnostics.max_cross_overlap),
      checked(PyUnicode_DecodeUTF8(solution.backend.data(), static_cast<Py_ssize_t>(solution.backend.size()),
                                   "replace")),
      checked(PyLong_FromSize_t(solution.operator_rows)),
      checked(PyLong_FromSize_t(solution.operator_nnz)),
  };
  PyRef tuple = checked(PyTuple_New(9));
  for (Py_ssize_t i = 0; i < 9; ++i) PyTuple_SET_ITEM(tuple.get(), i, items[i].release());
  return tuple;
}

}  // namespace tessaline_core::python_api
