// The engine's arguments, each described once as a table (see argument_table.hpp)
// from which the binding, the conversion and the text signature are derived:
// buffers for arrays, checked scalars, CPython's binding messages.
#pragma once

#include <optional>
#include <string>

#include "src/mode_problem.hpp"
#include "src/python_api/argument_table.hpp"
#include "src/python_api/py_ref.hpp"

namespace tessaline_core::python_engine {

// build_problem's arguments as they arrive; the tensors are flat until their
// size is checked against the grid.
struct BuildArguments {
  Formulation formulation = Formulation::Diagonal;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
  RealVector dlf_x, dlf_y, dlb_x, dlb_y;  // micrometres
  bool pmc_x = false;
  bool pmc_y = false;
  ComplexVector eps, mu;  // (3, 3, nx, ny) in C order
  std::optional<double> derivative_scale;
  std::uint64_t npml_x = 0;
  std::uint64_t npml_y = 0;
  double pml_sigma_max = 2.0;
  double pml_kappa_min = 1.0;
  double pml_kappa_max = 3.0;
  std::int32_t pml_order = 3;
  bool dmin_pml_x = true;
  bool dmin_pml_y = true;
  std::optional<double> omega;  // rad/s
};

struct ProblemArguments {
  Formulation formulation = Formulation::Diagonal;
  SolveArguments solve;  // its request fields (num_modes, neff_guess, ...) are unused
};

// Converters, each naming its argument in its messages.
Formulation to_formulation(PyObject* object, const char* name);
std::uint64_t to_count(PyObject* object, const char* name);
std::int64_t to_limit(PyObject* object, const char* name);
double to_float(PyObject* object, const char* name);
bool to_flag(PyObject* object, const char* name);
std::string to_direction(PyObject* object, const char* name);
std::int32_t to_order(PyObject* object, const char* name);
RealVector to_steps(PyObject* object, const char* name);
ComplexVector to_complex_array(PyObject* object, const char* name);

inline constexpr python_api::Parameter<BuildArguments> BUILD_PARAMETERS[] = {
    python_api::required<&BuildArguments::formulation, to_formulation>("formulation"),
    python_api::required<&BuildArguments::nx, to_count>("nx"),
    python_api::required<&BuildArguments::ny, to_count>("ny"),
    python_api::required<&BuildArguments::dlf_x, to_steps>("dlf_x"),
    python_api::required<&BuildArguments::dlf_y, to_steps>("dlf_y"),
    python_api::required<&BuildArguments::dlb_x, to_steps>("dlb_x"),
    python_api::required<&BuildArguments::dlb_y, to_steps>("dlb_y"),
    python_api::required<&BuildArguments::pmc_x, to_flag>("pmc_x"),
    python_api::required<&BuildArguments::pmc_y, to_flag>("pmc_y"),
    python_api::required<&BuildArguments::eps, to_complex_array>("eps"),
    python_api::required<&BuildArguments::mu, to_complex_array>("mu"),
    python_api::none_by_default<&BuildArguments::derivative_scale, to_float>("derivative_scale"),
    python_api::with_default<&BuildArguments::npml_x, to_count>("npml_x", "0"),
    python_api::with_default<&BuildArguments::npml_y, to_count>("npml_y", "0"),
    python_api::with_default<&BuildArguments::pml_sigma_max, to_float>("pml_sigma_max", "2.0"),
    python_api::with_default<&BuildArguments::pml_kappa_min, to_float>("pml_kappa_min", "1.0"),
    python_api::with_default<&BuildArguments::pml_kappa_max, to_float>("pml_kappa_max", "3.0"),
    python_api::with_default<&BuildArguments::pml_order, to_order>("pml_order", "3"),
    python_api::with_default<&BuildArguments::dmin_pml_x, to_flag>("dmin_pml_x", "True"),
    python_api::with_default<&BuildArguments::dmin_pml_y, to_flag>("dmin_pml_y", "True"),
    python_api::none_by_default<&BuildArguments::omega, to_float>("omega"),
};
using BuildParameters = python_api::ArgumentTable<BUILD_PARAMETERS, python_api::TypeErrors::as_raised>;

inline constexpr python_api::Parameter<ModeRequest> REQUEST_PARAMETERS[] = {
    python_api::required<&ModeRequest::num_modes, to_count>("num_modes"),
    python_api::required<&ModeRequest::neff_guess, to_float>("neff_guess"),
    python_api::with_default<&ModeRequest::direction, to_direction>("direction", "'+'"),
    python_api::none_by_default<&ModeRequest::initial_vector, to_complex_array>("initial_vector"),
    python_api::with_default<&ModeRequest::krylov_dim, to_count>("krylov_dim", "32"),
    python_api::with_default<&ModeRequest::tolerance, to_float>("tolerance", "1e-10"),
    python_api::with_default<&ModeRequest::max_iterations, to_limit>("max_iterations", "0"),
    python_api::with_default<&ModeRequest::refinement_steps, to_limit>("refinement_steps", "0"),
};
using RequestParameters = python_api::ArgumentTable<REQUEST_PARAMETERS, python_api::TypeErrors::as_raised>;

// refine()'s arguments: the preconditioner arrives as a Problem object, kept
// referenced while it is used.
struct RefineArguments {
  ComplexVector start_vectors;
  double neff_guess = 0.0;
  python_api::PyRef preconditioner;
  double preconditioner_neff = 0.0;
  std::string direction = "+";
  double tolerance = 1e-11;
  std::uint64_t max_applications = 20;
};

// A tessaline._engine.Problem (a new reference), or TypeError.
python_api::PyRef to_problem(PyObject* object, const char* name);

inline constexpr python_api::Parameter<RefineArguments> REFINE_PARAMETERS[] = {
    python_api::required<&RefineArguments::start_vectors, to_complex_array>("start_vectors"),
    python_api::required<&RefineArguments::neff_guess, to_float>("neff_guess"),
    python_api::required<&RefineArguments::preconditioner, to_problem>("preconditioner"),
    python_api::required<&RefineArguments::preconditioner_neff, to_float>("preconditioner_neff"),
    python_api::with_default<&RefineArguments::direction, to_direction>("direction", "'+'"),
    python_api::with_default<&RefineArguments::tolerance, to_float>("tolerance", "1e-11"),
    python_api::with_default<&RefineArguments::max_applications, to_count>("max_applications", "20"),
};
using RefineParameters = python_api::ArgumentTable<REFINE_PARAMETERS, python_api::TypeErrors::as_raised>;

ProblemArguments parse_problem_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
ModeRequest parse_mode_request(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tessaline_core::python_engine
