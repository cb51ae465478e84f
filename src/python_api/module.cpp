// The extension module tessaline._core: initialisation, the function table and the
// boundary where every C++ failure becomes exactly one Python exception.
#include <cstdint>
#include <new>
#include <string>

#include "src/internal_error.hpp"
#include "src/python_api/arguments.hpp"
#include "src/python_api/arpack_waiter.hpp"
#include "src/python_api/exit_gate.hpp"
#include "src/python_api/interpreter_guard.hpp"
#include "src/python_api/py_ref.hpp"
#include "src/python_api/python_error.hpp"
#include "src/python_api/result_packing.hpp"
#include "src/solve_entry.hpp"

namespace tessaline_core::python_api {

namespace {

// Process-wide objects, created once under the interpreter lock and kept for the
// life of the process: the interpreter that first loaded the module, the module
// object itself (returned again when the import machinery re-runs the
// initialisation), and the class of fatal internal errors.
struct ProcessState {
  std::int64_t interpreter_id = -1;
  PyObject* module = nullptr;
  PyObject* fatal_error_class = nullptr;
};

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

// Derived from BaseException so that `except Exception` does not swallow a broken
// invariant of the solver.
PyObject* fatal_error_class() {
  ProcessState& state = process_state();
  if (state.fatal_error_class == nullptr) {
    state.fatal_error_class = PyErr_NewExceptionWithDoc(
        "pyo3_runtime.PanicException",
        "Raised when the native solver hits a violated internal invariant.\n\n"
        "Like SystemExit it derives from BaseException, so that it is not caught\n"
        "by handlers meant for ordinary errors.",
        PyExc_BaseException, nullptr);
  }
  return state.fatal_error_class;
}

PyObject* decoded_message(const char* message) {
  return PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(std::char_traits<char>::length(message)), "replace");
}

void raise_with_message(PyObject* exception_class, const char* message) {
  PyRef text = PyRef::steal(decoded_message(message));
  if (text) PyErr_SetObject(exception_class, text.get());
}

void raise_fatal_error(const char* message) {
  PyObject* exception_class = fatal_error_class();
  if (exception_class == nullptr) return;  // creating the class failed and left its exception set
  raise_with_message(exception_class, message);
}

// Runs a function body; whatever it throws is turned into a pending Python
// exception and NULL, so that no C++ exception reaches the interpreter.
template <class Body>
PyObject* guarded_call(Body body) noexcept {
  try {
    return body().release();
  } catch (const PythonErrorAlreadySet&) {
  } catch (const std::bad_alloc&) {
    // Not CPython's bare MemoryError(): a request the machine cannot meet (a
    // huge num_modes, say) leaves plenty of memory for building a message.
    raise_with_message(PyExc_MemoryError, "out of memory: the solve needs more memory than can be allocated");
  } catch (const std::exception& error) {
    raise_fatal_error(error.what());
  } catch (...) {
    raise_fatal_error("unknown native exception");
  }
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native call failed without an exception");
  return nullptr;
}

using SolveEntry = Result<SparseModeSolution> (*)(SolveArguments);

PyRef call_solve(const char* function_name, SolveEntry entry, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  SolveArguments arguments = SolveParameters::parse(function_name, args, nargs, kwnames);
  const Result<SparseModeSolution> solution = entry(std::move(arguments));
  if (!solution.ok()) {
    raise_with_message(PyExc_ValueError, solution.message().c_str());
    throw_python_error();
  }
  return pack_solution(solution.value());
}

// A solve function named Name: binds its arguments with the solve table, runs Entry.
template <FixedName Name, SolveEntry Entry>
PyObject* solve_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded_call([&] { return call_solve(Name.text, Entry, args, nargs, kwnames); });
}

template <FixedName Name, SolveEntry Entry>
PyMethodDef solve_method() {
  return SolveParameters::method<Name>(solve_function<Name, Entry>);
}

// UMFPACK is always linked in, so there is nothing to decide.
PyObject* has_umfpack_backend_py(PyObject*, PyObject*) noexcept { return Py_NewRef(Py_True); }

PyMethodDef CORE_FUNCTIONS[] = {
    solve_method<"solve_diagonal_sparse_py", solve_diagonal_sparse_entry>(),
    solve_method<"solve_tensorial_sparse_py", solve_tensorial_sparse_entry>(),
    {"has_umfpack_backend_py", has_umfpack_backend_py, METH_NOARGS, "has_umfpack_backend_py()\n--\n\n"},
};

// m_size 0 rather than -1: for a single-phase module with m_size -1 CPython's
// re-import after `del sys.modules[...]` builds a fresh module from a copy of the
// old dictionary, whereas with m_size >= 0 it calls PyInit__core again, which
// returns the cached object.
PyModuleDef CORE_MODULE = {
    PyModuleDef_HEAD_INIT, "_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Adds each function, bound to the module, as an attribute and lists its name in __all__.
void add_functions(PyObject* module) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  PyRef all = checked(PyList_New(0));
  for (PyMethodDef& def : CORE_FUNCTIONS) {
    PyRef function = checked(PyCFunction_NewEx(&def, module, module_name.get()));
    if (PyModule_AddObjectRef(module, def.ml_name, function.get()) < 0) throw_python_error();
    PyRef name = checked(PyUnicode_FromString(def.ml_name));
    if (PyList_Append(all.get(), name.get()) < 0) throw_python_error();
  }
  if (PyModule_AddObjectRef(module, "__all__", all.get()) < 0) throw_python_error();
}

PyRef create_module() {
  PyRef module = checked(PyModule_Create(&CORE_MODULE));
  add_functions(module.get());
  return module;
}

PyObject* initialize_module() {
  ProcessState& state = process_state();
  if (python_api::refuse_other_interpreters(state.interpreter_id, "tessaline._core")) return nullptr;
  if (state.module != nullptr) return Py_NewRef(state.module);
  if (fatal_error_class() == nullptr) return nullptr;
  install_arpack_waiter();
  if (!register_exit_gate()) return nullptr;
  return guarded_call([&] {
    PyRef module = create_module();
    state.module = Py_NewRef(module.get());
    return module;
  });
}

}  // namespace

}  // namespace tessaline_core::python_api

PyMODINIT_FUNC PyInit__core(void) { return tessaline_core::python_api::initialize_module(); }
