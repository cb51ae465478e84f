// Messages of the status codes of UMFPACK and of the record layer over it.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline_core {

// Status codes of the record layer, beyond UMFPACK's own (0 is success).
inline constexpr std::int32_t UMFPACK_RECORD_NULL_POINTER = 100000;
inline constexpr std::int32_t UMFPACK_RECORD_MALLOC = 200000;
inline constexpr std::int32_t UMFPACK_RECORD_VERSION = 300000;
inline constexpr std::int32_t UMFPACK_RECORD_NOT_AVAILABLE = 400000;
inline constexpr std::int32_t UMFPACK_RECORD_NEED_INITIALIZATION = 500000;
inline constexpr std::int32_t UMFPACK_RECORD_NEED_FACTORIZATION = 600000;
inline constexpr std::int32_t UMFPACK_RECORD_ALREADY_INITIALIZED = 700000;

std::string handle_umfpack_error_code(std::int32_t code);

}  // namespace tessaline_core
