// One owner per Python reference: a move-only holder of an owned PyObject*.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tessaline_core::python_api {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (possibly NULL, as returned by a failing C API call).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference of its own to a borrowed one.
  static PyRef borrow(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller (for functions that steal or return it).
  [[nodiscard]] PyObject* release() {
    return std::exchange(object_, nullptr);
  }
  // Drops the held reference, then owns the given new reference. The old object is
  // released last, because its deallocation may run arbitrary Python code.
  void reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tessaline_core::python_api
