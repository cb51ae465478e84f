// Python value -> native value, with the messages Python callers of the solver expect.
#include "src/python_api/conversions.hpp"

#include <cstring>
#include <limits>

#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_api {

namespace {

// The type's qualified name, falling back to its C-level name if asking fails.
PyRef type_display_name(PyTypeObject* type) {
  PyObject* name = PyType_GetQualName(type);
  if (name == nullptr) {
    PyErr_Clear();
    name = PyUnicode_FromString(type->tp_name);
  }
  return checked(name);
}

// NumPy's boolean scalar, recognised by name since NumPy is not a dependency here.
bool is_numpy_bool_type(PyTypeObject* type) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

// Room worth reserving before reading a sequence: only a list or tuple knows its
// length for sure; anything else grows as items are actually read, so that a lying
// __len__ never decides an allocation.
std::size_t trusted_capacity(PyObject* sequence) {
  if (PyList_CheckExact(sequence)) return static_cast<std::size_t>(PyList_GET_SIZE(sequence));
  if (PyTuple_CheckExact(sequence)) return static_cast<std::size_t>(PyTuple_GET_SIZE(sequence));
  return 0;
}

// Reads every item of a sequence in iteration order, converting each one; the first
// failing item ends the read.
template <class Item, class Convert>
std::vector<Item> to_vector(PyObject* object, Convert convert) {
  if (PyUnicode_Check(object)) raise_type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) raise_conversion_type_error(object, "Sequence");
  std::vector<Item> items;
  items.reserve(trusted_capacity(object));
  PyRef iterator = checked(PyObject_GetIter(object));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    items.push_back(convert(item.get()));
  }
  if (PyErr_Occurred()) throw_python_error();
  return items;
}

}  // namespace

[[noreturn]] void raise_conversion_type_error(PyObject* object, const char* target) {
  PyRef name = type_display_name(Py_TYPE(object));
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
  throw_python_error();
}

std::uint64_t to_size(PyObject* object) {
  unsigned long long value = 0;
  if (PyLong_Check(object)) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    PyRef index = checked(PyNumber_Index(object));
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == std::numeric_limits<unsigned long long>::max() && PyErr_Occurred()) throw_python_error();
  return value;
}

std::int32_t to_int32(PyObject* object) {
  const long value = PyLong_AsLong(object);
  if (value == -1 && PyErr_Occurred()) throw_python_error();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw_python_error();
  }
  return static_cast<std::int32_t>(value);
}

double to_real(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw_python_error();
  return value;
}

bool to_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) raise_conversion_type_error(object, "PyBool");
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", type->tp_name);
    throw_python_error();
  }
  const int truth = type->tp_as_number->nb_bool(object);
  if (truth < 0) throw_python_error();
  return truth != 0;
}

std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_conversion_type_error(object, "PyString");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) throw_python_error();
  return std::string(utf8, static_cast<std::size_t>(size));
}

Complex to_complex(PyObject* object) {
  if (!PyTuple_Check(object)) raise_conversion_type_error(object, "PyTuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 2) {
    PyErr_Format(PyExc_TypeError, "expected tuple of length 2, but got tuple of length %zd", length);
    throw_python_error();
  }
  // A tuple never changes, so its borrowed items outlive the conversions.
  const double re = to_real(PyTuple_GET_ITEM(object, 0));
  const double im = to_real(PyTuple_GET_ITEM(object, 1));
  return {re, im};
}

RealVector to_real_vector(PyObject* object) { return to_vector<double>(object, to_real); }

ComplexVector to_complex_vector(PyObject* object) { return to_vector<Complex>(object, to_complex); }

std::vector<ComplexVector> to_complex_matrix(PyObject* object) {
  return to_vector<ComplexVector>(object, to_complex_vector);
}

}  // namespace tessaline_core::python_api
