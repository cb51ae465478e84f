// Result-or-message: the return type of every operation that can fail on its input.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "src/internal_error.hpp"

namespace tessaline_core {

// A failure carries an English message that travels upwards unchanged and
// becomes a ValueError at the Python boundary.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check_ok();
    return std::get<0>(state_);
  }
  const T& value() const& {
    check_ok();
    return std::get<0>(state_);
  }
  T&& value() && {
    check_ok();
    return std::get<0>(std::move(state_));
  }
  const std::string& message() const {
    if (ok()) throw InternalError("result holds a value, not a failure");
    return std::get<1>(state_).message;
  }
  // The failure itself, for passing upwards into a Result of another type.
  Failure failure() const { return Failure{message()}; }

 private:
  void check_ok() const {
    if (!ok()) throw InternalError("result holds a failure: " + std::get<1>(state_).message);
  }
  std::variant<T, Failure> state_;
};

// Success without a value.
struct Unit {};
using Status = Result<Unit>;
inline Status success() { return Unit{}; }

}  // namespace tessaline_core
