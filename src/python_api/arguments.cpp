// Argument binding with CPython's messages, and conversion of the solve arguments.
#include "src/python_api/arguments.hpp"

#include <optional>
#include <string>

#include "src/python_api/conversions.hpp"
#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_api {

// Python parameter order; the first SOLVE_REQUIRED_COUNT have no default.
const std::array<const char*, SOLVE_PARAMETER_COUNT> SOLVE_PARAMETER_NAMES = {
    "nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps_tensor", "mu_tensor",
    "num_modes", "neff_guess", "direction",
    "derivative_scale", "npml_x", "npml_y", "pml_sigma_max", "pml_kappa_min", "pml_kappa_max",
    "pml_order", "dmin_pml_x", "dmin_pml_y", "omega", "krylov_dim", "initial_vector"};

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

// A TypeError raised while converting an argument is replaced by one whose message
// names the argument (keeping the original's cause); any other exception class is
// left exactly as raised.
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

// Converts one bound argument into its native slot; an omitted argument keeps the
// default already held there.
template <class T, class Convert>
void convert_argument(PyObject* value, const char* name, T& out, Convert convert) {
  if (value == nullptr) return;
  try {
    out = convert(value);
  } catch (const PythonErrorAlreadySet&) {
    prefix_type_error(name);
    throw;
  }
}

// As convert_argument, for the parameters where None means "not given".
template <class T, class Convert>
void convert_optional_argument(PyObject* value, const char* name, std::optional<T>& out, Convert convert) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return;
  }
  convert_argument(value, name, out, convert);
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

SolveArguments parse_solve_arguments(const char* function_name, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  const Signature signature{function_name, SOLVE_PARAMETER_NAMES, SOLVE_REQUIRED_COUNT};
  std::array<PyObject*, SOLVE_PARAMETER_COUNT> slot{};
  bind_arguments(signature, args, nargs, kwnames, slot);

  const auto& name = SOLVE_PARAMETER_NAMES;
  SolveArguments out;
  convert_argument(slot[0], name[0], out.nx, to_size);
  convert_argument(slot[1], name[1], out.ny, to_size);
  convert_argument(slot[2], name[2], out.dlf_x, to_real_vector);
  convert_argument(slot[3], name[3], out.dlf_y, to_real_vector);
  convert_argument(slot[4], name[4], out.dlb_x, to_real_vector);
  convert_argument(slot[5], name[5], out.dlb_y, to_real_vector);
  convert_argument(slot[6], name[6], out.pmc_x, to_bool);
  convert_argument(slot[7], name[7], out.pmc_y, to_bool);
  convert_argument(slot[8], name[8], out.eps_tensor, to_complex_matrix);
  convert_argument(slot[9], name[9], out.mu_tensor, to_complex_matrix);
  convert_argument(slot[10], name[10], out.num_modes, to_size);
  convert_argument(slot[11], name[11], out.neff_guess, to_real);
  convert_argument(slot[12], name[12], out.direction, to_text);
  convert_optional_argument(slot[13], name[13], out.derivative_scale, to_real);
  convert_argument(slot[14], name[14], out.npml_x, to_size);
  convert_argument(slot[15], name[15], out.npml_y, to_size);
  convert_argument(slot[16], name[16], out.pml_sigma_max, to_real);
  convert_argument(slot[17], name[17], out.pml_kappa_min, to_real);
  convert_argument(slot[18], name[18], out.pml_kappa_max, to_real);
  convert_argument(slot[19], name[19], out.pml_order, to_int32);
  convert_argument(slot[20], name[20], out.dmin_pml_x, to_bool);
  convert_argument(slot[21], name[21], out.dmin_pml_y, to_bool);
  convert_optional_argument(slot[22], name[22], out.omega, to_real);
  convert_argument(slot[23], name[23], out.krylov_dim, to_size);
  convert_optional_argument(slot[24], name[24], out.initial_vector, to_complex_vector);
  return out;
}

}  // namespace tessaline_core::python_api
