#include "src/python_engine/boundary.hpp"

#include <exception>
#include <new>
#include <string>

#include "src/memory_budget.hpp"
#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_engine {

namespace {

void raise_with_message(PyObject* exception_class, const char* message) {
  python_api::PyRef text = python_api::PyRef::steal(
      PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace"));
  if (text) PyErr_SetObject(exception_class, text.get());
}

}  // namespace

namespace {

bool has_text_attribute(PyObject* object, const char* name, const char* text) {
  python_api::PyRef value = python_api::PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(value.get()) && PyUnicode_CompareWithASCIIString(value.get(), text) == 0;
}

// The class the core module created when it was imported, found among
// BaseException's direct subclasses by its qualified name; NULL if there is none.
PyObject* existing_fatal_error_class() {
  python_api::PyRef subclasses = python_api::PyRef::steal(
      PyObject_CallMethod(PyExc_BaseException, "__subclasses__", nullptr));
  if (!subclasses || !PyList_Check(subclasses.get())) {
    PyErr_Clear();
    return nullptr;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses.get()); ++i) {
    PyObject* cls = PyList_GET_ITEM(subclasses.get(), i);
    if (has_text_attribute(cls, "__module__", "pyo3_runtime") &&
        has_text_attribute(cls, "__qualname__", "PanicException")) {
      return Py_NewRef(cls);
    }
  }
  return nullptr;
}

}  // namespace

// One class for the process: the core module's (imported first, so that it exists)
// when there is one, so that `except PanicException` catches both modules' errors.
PyObject* fatal_error_class() {
  static PyObject* cls = nullptr;  // lives for the process, like the module
  if (cls != nullptr) return cls;
  python_api::PyRef core = python_api::PyRef::steal(PyImport_ImportModule("tessaline._core"));
  if (!core) PyErr_Clear();
  cls = existing_fatal_error_class();
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException",
                                    "Raised when the native solver hits a violated internal invariant.\n\n"
                                    "Like SystemExit it derives from BaseException, so that it is not caught\n"
                                    "by handlers meant for ordinary errors.",
                                    PyExc_BaseException, nullptr);
  }
  return cls;
}

void raise_value_error(const std::string& message) {
  raise_with_message(PyExc_ValueError, message.c_str());
  python_api::throw_python_error();
}

// Called inside a catch block: maps the exception being handled.
void raise_for_current_exception() noexcept {
  try {
    throw;
  } catch (const python_api::PythonErrorAlreadySet&) {
  } catch (const MemoryShortage& shortage) {
    raise_with_message(PyExc_MemoryError, shortage.what());
  } catch (const std::bad_alloc&) {
    raise_with_message(PyExc_MemoryError, "out of memory: the solve needs more memory than can be allocated");
  } catch (const std::exception& error) {
    if (PyObject* cls = fatal_error_class()) raise_with_message(cls, error.what());
  } catch (...) {
    if (PyObject* cls = fatal_error_class()) raise_with_message(cls, "unknown native exception");
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native call failed without an exception");
}

}  // namespace tessaline_core::python_engine
