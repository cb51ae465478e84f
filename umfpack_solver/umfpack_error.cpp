#include "umfpack_solver/umfpack_error.hpp"

namespace tessaline_core {

std::string handle_umfpack_error_code(std::int32_t code) {
  switch (code) {
    // Positive UMFPACK codes are warnings, but each one leaves the factors unusable here.
    case 1: return "Error(1): Matrix is singular";
    case 2: return "Error(2): The determinant is nonzero, but smaller than allowed";
    case 3: return "Error(3): The determinant is larger than allowed";
    case -1: return "Error(-1): Not enough memory";
    case -3: return "Error(-3): Invalid numeric object";
    case -4: return "Error(-4): Invalid symbolic object";
    case -5: return "Error(-5): Argument missing";
    case -6: return "Error(-6): Nrow or ncol must be greater than zero";
    case -8: return "Error(-8): Invalid matrix";
    case -11: return "Error(-11): Different pattern";
    case -13: return "Error(-13): Invalid system";
    case -15: return "Error(-15): Invalid permutation";
    case -17: return "Error(-17): Failed to save/load file";
    case -18: return "Error(-18): Ordering method failed";
    case -911: return "Error(-911): An internal error has occurred";
    case UMFPACK_RECORD_NULL_POINTER: return "UMFPACK failed due to NULL POINTER error";
    case UMFPACK_RECORD_MALLOC: return "UMFPACK failed due to MALLOC error";
    case UMFPACK_RECORD_VERSION: return "UMFPACK failed due to VERSION error";
    case UMFPACK_RECORD_NOT_AVAILABLE: return "UMFPACK is not AVAILABLE";
    case UMFPACK_RECORD_NEED_INITIALIZATION: return "UMFPACK failed because INITIALIZATION is needed";
    case UMFPACK_RECORD_NEED_FACTORIZATION: return "UMFPACK failed because FACTORIZATION is needed";
    case UMFPACK_RECORD_ALREADY_INITIALIZED: return "UMFPACK failed because INITIALIZATION has been completed already";
    default: return "Error: unknown error returned by c-code (UMFPACK)";
  }
}

}  // namespace tessaline_core
