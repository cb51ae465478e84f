// The extension module tessaline._engine: the Python layer's road into the native
// mode solver. Arrays cross as buffers, a built problem keeps its operator and
// factors between requests, and the interpreter lock is released for the work.
#include <cstdint>
#include <optional>

#include "src/blas_threads.hpp"
#include "src/memory_budget.hpp"
#include "src/python_api/arpack_waiter.hpp"
#include "src/python_api/exit_gate.hpp"
#include "src/python_api/interpreter_guard.hpp"
#include "src/python_api/python_error.hpp"
#include "src/python_engine/boundary.hpp"
#include "src/python_engine/engine_arguments.hpp"
#include "src/python_engine/gil.hpp"
#include "src/python_engine/problem_type.hpp"

namespace tessaline_core::python_engine {

namespace {

using python_api::PyRef;

PyRef build(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ProblemArguments arguments = parse_problem_arguments(args, nargs, kwnames);
  std::optional<Result<ModeProblem>> built;
  {
    const GilReleased released;
    built.emplace(ModeProblem::build(std::move(arguments.solve), arguments.formulation));
  }
  if (!built->ok()) raise_value_error(built->message());
  return wrap_problem(std::move(*built).value());
}

PyObject* build_problem(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded_call([&] { return build(args, nargs, kwnames); });
}

PyObject* available_memory(PyObject*, PyObject*) noexcept {
  return guarded_call([] { return python_api::checked(PyFloat_FromDouble(available_memory_bytes())); });
}

// assembly_memory_estimate(cells, formulation): bytes that building such a problem takes at its peak.
PyObject* assembly_memory_estimate(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return guarded_call([&] {
    if (nargs != 2) {
      PyErr_Format(PyExc_TypeError, "assembly_memory_estimate() takes 2 positional arguments but %zd were given", nargs);
      python_api::throw_python_error();
    }
    const double cells = PyFloat_AsDouble(args[0]);
    if (cells == -1.0 && PyErr_Occurred()) python_api::throw_python_error();
    const int tensorial = PyObject_IsTrue(args[1]);
    if (tensorial < 0) python_api::throw_python_error();
    const double per_cell = assembly_bytes_estimate(1, tensorial ? Formulation::Tensorial : Formulation::Diagonal);
    return python_api::checked(PyFloat_FromDouble(per_cell * cells));
  });
}

PyCFunction as_cfunction(_PyCFunctionFast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

PyMethodDef ENGINE_FUNCTIONS[] = {
    BuildParameters::method<"build_problem">(build_problem),
    {"available_memory", available_memory, METH_NOARGS,
     "available_memory()\n--\n\nBytes this process can still allocate (inf when unknown)."},
    {"assembly_memory_estimate", as_cfunction(assembly_memory_estimate), METH_FASTCALL,
     "assembly_memory_estimate(cells, tensorial)\n--\n\nPeak bytes of building a problem of that many cells."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef ENGINE_MODULE = {
    PyModuleDef_HEAD_INIT, "_engine", "Native engine of the tessaline Python layer.", 0, ENGINE_FUNCTIONS,
    nullptr, nullptr, nullptr, nullptr,
};

struct ProcessState {
  std::int64_t interpreter_id = -1;
  PyObject* module = nullptr;
};

ProcessState& process_state() {
  static ProcessState state;
  return state;
}

PyObject* initialize_module() {
  ProcessState& state = process_state();
  if (python_api::refuse_other_interpreters(state.interpreter_id, "tessaline._engine")) return nullptr;
  if (state.module != nullptr) return Py_NewRef(state.module);
  if (fatal_error_class() == nullptr) return nullptr;
  python_api::install_arpack_waiter();
  if (!python_api::register_exit_gate()) return nullptr;
  return guarded_call([&] {
    PyTypeObject* type = problem_type();
    if (type == nullptr) python_api::throw_python_error();
    PyRef module = python_api::checked(PyModule_Create(&ENGINE_MODULE));
    if (PyModule_AddObjectRef(module.get(), "Problem", reinterpret_cast<PyObject*>(type)) < 0) {
      python_api::throw_python_error();
    }
    reserve_blas_buffers();
    state.module = Py_NewRef(module.get());
    return module;
  });
}

}  // namespace

}  // namespace tessaline_core::python_engine

PyMODINIT_FUNC PyInit__engine(void) { return tessaline_core::python_engine::initialize_module(); }
