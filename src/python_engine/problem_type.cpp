#include "src/python_engine/problem_type.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "src/arpack_lock.hpp"
#include "src/internal_error.hpp"
#include "src/python_api/python_error.hpp"
#include "src/python_engine/boundary.hpp"
#include "src/python_engine/buffers.hpp"
#include "src/python_engine/engine_arguments.hpp"
#include "src/python_engine/gil.hpp"
#include "src/python_engine/solution_packing.hpp"

namespace tessaline_core::python_engine {

using python_api::PyRef;

namespace {

// The native problem and what serialises its use: solves and releases from
// several Python threads take turns; the same thread coming back in (from a
// signal handler during its own solve) is refused instead of deadlocking.
struct ProblemState {
  explicit ProblemState(ModeProblem p) : problem(std::move(p)) {}
  ModeProblem problem;
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
};

struct ProblemObject {
  PyObject_HEAD
  ProblemState* state;
};

ProblemState& state_of(PyObject* self) { return *reinterpret_cast<ProblemObject*>(self)->state; }

// Holds the problem's mutex; waits for it with the interpreter lock released.
class ProblemLock {
 public:
  explicit ProblemLock(ProblemState& state) : state_(&state) {
    if (state.owner.load() == std::this_thread::get_id()) {
      PyErr_SetString(PyExc_RuntimeError,
                      "this Problem is already in use on this thread (re-entered from a signal handler?)");
      python_api::throw_python_error();
    }
    {
      const GilReleased released;
      state.mutex.lock();
    }
    state.owner.store(std::this_thread::get_id());
  }
  ~ProblemLock() {
    state_->owner.store(std::thread::id{});
    state_->mutex.unlock();
  }
  ProblemLock(const ProblemLock&) = delete;
  ProblemLock& operator=(const ProblemLock&) = delete;

 private:
  ProblemState* state_;
};

// Runs `work` (a native request taking the Interruption) with the interpreter
// lock released, under the lock `hold()` takes first with it held; then raises
// the exception a signal handler left, or the request's failure as a
// ValueError, or packs its solution.
template <class Hold, class Work>
PyRef released_request(Hold hold, Work work) {
  std::optional<Result<ModeProblemSolution>> result;
  SignalCheck check;  // outlives the released section: it may hold a Python exception
  {
    const auto lock = hold();
    GilReleased released;
    check.attach(&released);
    result.emplace(work(&check));
    check.attach(nullptr);
  }
  if (check.restore_exception()) python_api::throw_python_error();
  if (!result->ok()) raise_value_error(result->message());
  // The check reports an interruption only with the handler's exception kept, so
  // an interrupted request has always raised above.
  if (result->value().interrupted) throw InternalError("interrupted request without a pending exception");
  return pack_problem_solution(result->value());
}

// A signal handler that starts a solve while this thread is inside another one's
// eigen iteration: ARPACK runs one iteration at a time, so it cannot be served.
void refuse_nested_eigen_iteration() {
  if (!arpack_lock_held_by_this_thread()) return;
  PyErr_SetString(PyExc_RuntimeError,
                  "cannot start a solve while this thread is inside another one (re-entered from a signal "
                  "handler?): the eigen iteration runs one at a time; start it after the interrupted solve returns");
  python_api::throw_python_error();
}

PyRef solve_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const ModeRequest request = parse_mode_request(args, nargs, kwnames);
  refuse_nested_eigen_iteration();
  ProblemState& state = state_of(self);
  return released_request([&] { return ProblemLock(state); },
                          [&](Interruption* check) { return state.problem.solve(request, check); });
}

// Both problems' mutexes, the lower address first so that two threads refining
// each with the other's problem as preconditioner cannot deadlock; one lock
// when they are the same problem.
class PairLock {
 public:
  PairLock(ProblemState& a, ProblemState& b) {
    const bool a_first = std::less<const ProblemState*>()(&a, &b);
    first_.emplace(a_first ? a : b);
    if (&a != &b) second_.emplace(a_first ? b : a);
  }

 private:
  std::optional<ProblemLock> first_;
  std::optional<ProblemLock> second_;  // released before first_
};

PyRef refine_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  RefineArguments a = RefineParameters::parse("refine", args, nargs, kwnames);
  RefineRequest request;
  request.start_vectors = std::move(a.start_vectors);
  request.neff_guess = a.neff_guess;
  request.preconditioner_neff = a.preconditioner_neff;
  request.direction = std::move(a.direction);
  request.tolerance = a.tolerance;
  request.max_applications = a.max_applications;
  ProblemState& state = state_of(self);
  ProblemState& preconditioner = state_of(a.preconditioner.get());
  return released_request([&] { return PairLock(state, preconditioner); }, [&](Interruption* check) {
    return state.problem.refine(request, preconditioner.problem, check);
  });
}

PyObject* problem_refine(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded_call([&] { return refine_request(self, args, nargs, kwnames); });
}

PyObject* problem_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded_call([&] { return solve_request(self, args, nargs, kwnames); });
}

PyObject* problem_release(PyObject* self, PyObject*) noexcept {
  return guarded_call([&] {
    ProblemState& state = state_of(self);
    const ProblemLock lock(state);
    state.problem.release_factors();
    return PyRef::borrow(Py_None);
  });
}

// The operator as compressed-sparse-column arrays: {"shape", "col_ptr", "row_indices", "values"}.
PyObject* problem_operator(PyObject* self, PyObject*) noexcept {
  return guarded_call([&] {
    ProblemState& state = state_of(self);
    const ProblemLock lock(state);
    const SparseMatrix& op = state.problem.eigen_operator();
    PyRef dict = python_api::checked(PyDict_New());
    PyRef shape = python_api::checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(op.rows()),
                                                    static_cast<Py_ssize_t>(op.cols())));
    const std::pair<const char*, PyRef> items[] = {
        {"shape", std::move(shape)},
        {"col_ptr", int64_bytes_of(op.col_ptr())},
        {"row_indices", int64_bytes_of(op.row_indices())},
        {"values", bytes_of(std::span<const Complex>(op.values()))},
    };
    for (const auto& [key, value] : items) {
      if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) python_api::throw_python_error();
    }
    return dict;
  });
}

PyObject* problem_enter(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

PyObject* problem_exit(PyObject* self, PyObject* const*, Py_ssize_t) noexcept {
  PyObject* none = problem_release(self, nullptr);
  if (none == nullptr) return nullptr;
  Py_DECREF(none);
  return Py_NewRef(Py_False);
}

PyObject* get_unknowns(PyObject* self, void*) noexcept { return PyLong_FromSize_t(state_of(self).problem.unknowns()); }
PyObject* get_nnz(PyObject* self, void*) noexcept { return PyLong_FromSize_t(state_of(self).problem.operator_nnz()); }
PyObject* get_formulation(PyObject* self, void*) noexcept {
  return PyUnicode_FromString(state_of(self).problem.formulation() == Formulation::Diagonal ? "diagonal"
                                                                                            : "tensorial");
}
// Read without waiting for the problem's lock: while another thread is solving
// or releasing, the answer is True (the factors exist, or are about to).
PyObject* get_has_factors(PyObject* self, void*) noexcept {
  ProblemState& state = state_of(self);
  if (state.owner.load() == std::this_thread::get_id() || !state.mutex.try_lock()) return Py_NewRef(Py_True);
  const bool has = state.problem.has_factors();
  state.mutex.unlock();
  return PyBool_FromLong(has ? 1 : 0);
}

// A heap type: each instance holds a reference to its type.
void problem_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ProblemObject*>(self)->state;
  type->tp_free(self);
  Py_DECREF(type);
}

PyCFunction as_cfunction(_PyCFunctionFast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// The keys of the dict solve() returns are described in solution_packing.hpp and
// tessaline/engine.py; its text signature comes from the request's argument table.
PyMethodDef PROBLEM_METHODS[] = {
    RequestParameters::method<"solve", python_api::Receiver::instance>(problem_solve),
    RefineParameters::method<"refine", python_api::Receiver::instance>(problem_refine),
    {"release", problem_release, METH_NOARGS,
     "release($self)\n--\n\nFree the LU factors now; a later solve factorises again."},
    {"operator", problem_operator, METH_NOARGS,
     "operator($self)\n--\n\nThe eigen operator as compressed-sparse-column arrays (int64 indices, complex128 "
     "values)."},
    {"__enter__", problem_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_cfunction(problem_exit), METH_FASTCALL, "__exit__($self, *exc_info)\n--\n\nRelease the factors."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef PROBLEM_GETSET[] = {
    {"unknowns", get_unknowns, nullptr, "Order of the eigenproblem operator.", nullptr},
    {"nnz", get_nnz, nullptr, "Stored entries of the operator.", nullptr},
    {"formulation", get_formulation, nullptr, "'diagonal' or 'tensorial'.", nullptr},
    {"has_factors", get_has_factors, nullptr,
     "Whether LU factors are held (True while another thread is using the problem).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot PROBLEM_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(problem_dealloc)},
    {Py_tp_doc, const_cast<char*>("An assembled waveguide eigenproblem; build one with build_problem().")},
    {Py_tp_methods, PROBLEM_METHODS},
    {Py_tp_getset, PROBLEM_GETSET},
    {0, nullptr},
};

PyType_Spec PROBLEM_SPEC = {"tessaline._engine.Problem", sizeof(ProblemObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, PROBLEM_SLOTS};

}  // namespace

// Created once and kept for the process, like the module that exposes it.
PyTypeObject* problem_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&PROBLEM_SPEC);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyRef to_problem(PyObject* object, const char* name) {
  PyTypeObject* type = problem_type();
  if (type == nullptr) python_api::throw_python_error();
  if (!PyObject_TypeCheck(object, type)) {
    PyErr_Format(PyExc_TypeError, "%s must be a tessaline._engine.Problem, got %.200s", name,
                 Py_TYPE(object)->tp_name);
    python_api::throw_python_error();
  }
  return PyRef::borrow(object);
}

PyRef wrap_problem(ModeProblem problem) {
  PyTypeObject* type = problem_type();
  if (type == nullptr) python_api::throw_python_error();
  auto state = std::make_unique<ProblemState>(std::move(problem));
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) python_api::throw_python_error();
  reinterpret_cast<ProblemObject*>(object)->state = state.release();
  return PyRef::steal(object);
}

}  // namespace tessaline_core::python_engine
