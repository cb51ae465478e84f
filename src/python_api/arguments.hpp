// The 25 parameters shared by the two solve functions: their Python names and
// order, the SolveArguments member each fills, its conversion and the default
// the text signature shows (the member initialisers in SolveArguments are the
// values of omitted arguments and must agree with it).
#pragma once

#include "src/python_api/argument_table.hpp"
#include "src/python_api/conversions.hpp"
#include "src/solve_entry.hpp"

namespace tessaline_core::python_api {

inline constexpr Parameter<SolveArguments> SOLVE_PARAMETERS[] = {
    required<&SolveArguments::nx, to_size>("nx"),
    required<&SolveArguments::ny, to_size>("ny"),
    required<&SolveArguments::dlf_x, to_real_vector>("dlf_x"),
    required<&SolveArguments::dlf_y, to_real_vector>("dlf_y"),
    required<&SolveArguments::dlb_x, to_real_vector>("dlb_x"),
    required<&SolveArguments::dlb_y, to_real_vector>("dlb_y"),
    required<&SolveArguments::pmc_x, to_bool>("pmc_x"),
    required<&SolveArguments::pmc_y, to_bool>("pmc_y"),
    required<&SolveArguments::eps_tensor, to_complex_matrix>("eps_tensor"),
    required<&SolveArguments::mu_tensor, to_complex_matrix>("mu_tensor"),
    required<&SolveArguments::num_modes, to_size>("num_modes"),
    required<&SolveArguments::neff_guess, to_real>("neff_guess"),
    required<&SolveArguments::direction, to_text>("direction"),
    none_by_default<&SolveArguments::derivative_scale, to_real>("derivative_scale"),
    with_default<&SolveArguments::npml_x, to_size>("npml_x", "0"),
    with_default<&SolveArguments::npml_y, to_size>("npml_y", "0"),
    with_default<&SolveArguments::pml_sigma_max, to_real>("pml_sigma_max", "2.0"),
    with_default<&SolveArguments::pml_kappa_min, to_real>("pml_kappa_min", "1.0"),
    with_default<&SolveArguments::pml_kappa_max, to_real>("pml_kappa_max", "3.0"),
    with_default<&SolveArguments::pml_order, to_int32>("pml_order", "3"),
    with_default<&SolveArguments::dmin_pml_x, to_bool>("dmin_pml_x", "True"),
    with_default<&SolveArguments::dmin_pml_y, to_bool>("dmin_pml_y", "True"),
    none_by_default<&SolveArguments::omega, to_real>("omega"),
    with_default<&SolveArguments::krylov_dim, to_size>("krylov_dim", "32"),
    none_by_default<&SolveArguments::initial_vector, to_complex_vector>("initial_vector"),
};

// parse() binds and converts a solve call; method<name>() is its method-table entry.
using SolveParameters = ArgumentTable<SOLVE_PARAMETERS>;

}  // namespace tessaline_core::python_api
