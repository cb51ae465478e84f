// Violated internal invariants: thrown by checks, caught only at the Python boundary,
// where they become the fatal-error exception.
#pragma once

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessaline_core {

class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InternalError(message) unless condition holds.
inline void require(bool condition, const char* message) {
  if (!condition) throw InternalError(message);
}

namespace detail {
template <class T>
void write_value(std::ostream& out, const T& value) {
  out << value;
}
template <class A, class B>
void write_value(std::ostream& out, const std::pair<A, B>& value) {
  out << '(' << value.first << ", " << value.second << ')';
}
}  // namespace detail

// The one form of an equality failure, naming both sides.
template <class L, class R>
[[noreturn]] void throw_equality_failure(const L& left, const R& right) {
  std::ostringstream out;
  out << "assertion `left == right` failed\n  left: ";
  detail::write_value(out, left);
  out << "\n right: ";
  detail::write_value(out, right);
  throw InternalError(out.str());
}

template <class L, class R>
void require_equal(const L& left, const R& right) {
  if (!(left == right)) throw_equality_failure(left, right);
}

// Bounds check for an index into a list of length len.
inline void require_index(std::size_t index, std::size_t len) {
  if (index >= len) {
    throw InternalError("index out of bounds: the len is " + std::to_string(len) +
                        " but the index is " + std::to_string(index));
  }
}

}  // namespace tessaline_core
