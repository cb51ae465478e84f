// Argument binding with CPython's messages, and the argument name on conversion errors.
#include "src/python_api/argument_table.hpp"

#include <string>
#include <vector>

namespace tessaline_core::python_api {

namespace {

constexpr std::size_t NOT_A_PARAMETER = static_cast<std::size_t>(-1);

std::size_t parameter_index(const Signature& signature, PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return NOT_A_PARAMETER;
  for (std::size_t i = 0; i < signature.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) == 0) return i;
  }
  return NOT_A_PARAMETER;
}

[[noreturn]] void raise_too_many_positional(const Signature& signature, Py_ssize_t given) {
  const std::size_t total = signature.names.size();
  if (signature.required == total) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given", signature.function_name,
                 total, given, given == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 signature.function_name, signature.required, total, given, given == 1 ? "was" : "were");
  }
  throw_python_error();
}

// CPython's list form: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) text += ',';
      text += i + 1 == names.size() ? " and " : " ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

void check_required_present(const Signature& signature, std::span<PyObject* const> slots) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (missing.empty()) return;
  const std::string message = std::string(signature.function_name) + "() missing " +
                              std::to_string(missing.size()) + " required positional " +
                              (missing.size() == 1 ? "argument: " : "arguments: ") + quoted_name_list(missing);
  raise_type_error(message.c_str());
}

}  // namespace

void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  const std::size_t total = signature.names.size();
  if (nargs > static_cast<Py_ssize_t>(total)) raise_too_many_positional(signature, nargs);
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    const std::size_t index = parameter_index(signature, keyword);
    if (index == NOT_A_PARAMETER) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", signature.function_name,
                   keyword);
      throw_python_error();
    }
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", signature.function_name,
                   signature.names[index]);
      throw_python_error();
    }
    slots[index] = args[nargs + k];
  }
  check_required_present(signature, slots);
}

void prefix_type_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);
  if (type.get() != PyExc_TypeError || !value) {
    PyErr_Restore(type.release(), value.release(), traceback.release());
    return;
  }
  PyRef text = PyRef::steal(PyObject_Str(value.get()));
  if (!text) {
    PyErr_Clear();
    text = PyRef::steal(PyUnicode_FromString("<unprintable object>"));
    if (!text) return;
  }
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  PyRef renamed = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!renamed) return;
  if (PyObject* cause = PyException_GetCause(value.get())) PyException_SetCause(renamed.get(), cause);
  PyErr_SetObject(PyExc_TypeError, renamed.get());
}

}  // namespace tessaline_core::python_api
