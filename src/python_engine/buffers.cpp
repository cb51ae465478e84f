#include "src/python_engine/buffers.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_engine {

using python_api::PyRef;

namespace {

// Holds a buffer view for its lifetime.
class BufferView {
 public:
  BufferView(PyObject* object, const char* name, const char* dtype) {
    if (!PyObject_CheckBuffer(object)) raise_not_an_array(object, name, dtype);
    if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      raise_not_an_array(object, name, dtype);
    }
  }
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  const Py_buffer& view() const { return view_; }

  [[noreturn]] static void raise_not_an_array(PyObject* object, const char* name, const char* dtype) {
    PyErr_Format(PyExc_TypeError, "%s must be a C-contiguous %s array, got %.200s; pass numpy.ascontiguousarray(%s, dtype=numpy.%s)",
                 name, dtype, Py_TYPE(object)->tp_name, name, dtype);
    python_api::throw_python_error();
  }

 private:
  Py_buffer view_{};
};

// Native-order format codes of one item: "d" for float64, "Zd" for complex128.
bool has_format(const Py_buffer& view, const char* code) {
  if (view.format == nullptr) return false;
  const char* f = view.format;
  if (*f == '@' || *f == '=' || *f == '<') ++f;  // little-endian native order is all this builds for
  return std::strcmp(f, code) == 0;
}

template <class T>
std::vector<T> read_items(PyObject* object, const char* name, const char* dtype, const char* code) {
  BufferView buffer(object, name, dtype);
  const Py_buffer& view = buffer.view();
  if (view.itemsize != static_cast<Py_ssize_t>(sizeof(T)) || !has_format(view, code)) {
    PyErr_Format(PyExc_TypeError, "%s must be a %s array, got items of format '%s'", name, dtype,
                 view.format != nullptr ? view.format : "B");
    python_api::throw_python_error();
  }
  std::vector<T> values(static_cast<std::size_t>(view.len) / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), view.buf, values.size() * sizeof(T));
  return values;
}

PyRef bytes_of_raw(const void* data, std::size_t bytes) {
  return python_api::checked(
      PyByteArray_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(bytes)));
}

}  // namespace

RealVector read_float64(PyObject* object, const char* name) {
  return read_items<double>(object, name, "float64", "d");
}

ComplexVector read_complex128(PyObject* object, const char* name) {
  return read_items<Complex>(object, name, "complex128", "Zd");
}

PyRef bytes_of(std::span<const double> values) { return bytes_of_raw(values.data(), values.size_bytes()); }

PyRef bytes_of(std::span<const Complex> values) { return bytes_of_raw(values.data(), values.size_bytes()); }

PyRef int64_bytes_of(std::span<const std::size_t> values) {
  static_assert(sizeof(std::size_t) == sizeof(std::int64_t));
  // Every index is below the matrix size, itself far below 2^63.
  return bytes_of_raw(values.data(), values.size_bytes());
}

}  // namespace tessaline_core::python_engine
