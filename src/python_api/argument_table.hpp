// Positional-or-keyword arguments of a METH_FASTCALL | METH_KEYWORDS function,
// described once as a table from which the binding, the conversion into a native
// argument struct and the docstring carrying the text signature are derived.
//
// A module declares its argument struct (the member initialisers are the values
// of omitted arguments) and, in Python parameter order, one entry per parameter:
// the Python name, the member it fills, the conversion and, after the required
// parameters, the default as the text signature shows it. A conversion is a
// function (or captureless lambda) `T (PyObject*)` or `T (PyObject*, const char*
// name)` that returns exactly the member's type (for None-accepting parameters,
// the type inside the member's std::optional), or sets a Python exception and
// throws PythonErrorAlreadySet; conversions.hpp has the common ones.
//
//   struct FitArguments {
//     std::uint64_t order = 0;
//     double weight = 1.0;
//     std::optional<double> limit;
//   };
//   inline constexpr Parameter<FitArguments> FIT_PARAMETERS[] = {
//       required<&FitArguments::order, to_size>("order"),
//       with_default<&FitArguments::weight, to_real>("weight", "1.0"),
//       none_by_default<&FitArguments::limit, to_real>("limit"),  // None or omitted: empty
//   };
//   using FitTable = ArgumentTable<FIT_PARAMETERS>;
//
// and binds with it, inside the function's try block (see guarded_call in module.cpp):
//
//   FitArguments a = FitTable::parse("fit", args, nargs, kwnames);
//
// with the method-table entry FitTable::method<"fit">(fit), whose docstring is
// "fit(order, weight=1.0, limit=None)\n--\n\n", a compile-time constant; a
// method of a type takes method<"fit", Receiver::instance>, shown as "($self, ...)".
//
// parse() binds with CPython's TypeError messages, then converts the given
// arguments in parameter order; the first failure throws PythonErrorAlreadySet
// with its exception pending. By default a TypeError (exactly that class) from a
// conversion is renamed "argument '<name>': <message>"; a table whose conversions
// name the argument themselves takes ArgumentTable<TABLE, TypeErrors::as_raised>.
// The table is checked at compile time: unique ASCII names, required parameters
// first, a shown default of None only where None is accepted, and each
// conversion's result type.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "src/python_api/py_ref.hpp"
#include "src/python_api/python_error.hpp"

namespace tessaline_core::python_api {

// Positional-or-keyword parameters; the first `required` have no default.
struct Signature {
  const char* function_name;
  std::span<const char* const> names;
  std::size_t required;
};

// Places each argument in the slot of its parameter (borrowed references, NULL
// where omitted), raising TypeError with CPython's wording when the call does
// not fit the signature.
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

// Replaces a pending TypeError (exactly that class) by one whose message names the
// argument, keeping the original's cause; any other pending exception is left alone.
void prefix_type_error(const char* name);

// One parameter; `store` converts a given value into its member of Args.
template <class Args>
struct Parameter {
  using arguments_type = Args;
  const char* name;
  void (*store)(PyObject* value, const char* name, Args& out);
  const char* default_text;  // as the text signature shows it; nullptr when required
  bool none_allowed;         // None empties the (optional) member instead of being converted
};

namespace argument_table_detail {

template <class MemberPointer>
struct MemberOf;
template <class Owner, class Type>
struct MemberOf<Type Owner::*> {
  using owner = Owner;
  using type = Type;
};
template <auto Member>
using Owner = typename MemberOf<decltype(Member)>::owner;
template <auto Member>
using MemberType = typename MemberOf<decltype(Member)>::type;

template <auto Convert>
auto converted(PyObject* value, const char* name) {
  if constexpr (std::is_invocable_v<decltype(Convert), PyObject*, const char*>) {
    return Convert(value, name);
  } else {
    return Convert(value);
  }
}
template <auto Convert>
using Converted = decltype(converted<Convert>(nullptr, nullptr));

template <auto Member, auto Convert>
void store_converted(PyObject* value, const char* name, Owner<Member>& out) {
  static_assert(std::is_same_v<Converted<Convert>, MemberType<Member>>, "conversion must return the member's type");
  out.*Member = converted<Convert>(value, name);
}

template <auto Member, auto Convert>
void store_unless_none(PyObject* value, const char* name, Owner<Member>& out) {
  static_assert(std::is_same_v<std::optional<Converted<Convert>>, MemberType<Member>>,
                "a parameter that accepts None fills a std::optional of the conversion's type");
  if (value == Py_None) {
    (out.*Member).reset();
  } else {
    out.*Member = converted<Convert>(value, name);
  }
}

}  // namespace argument_table_detail

template <auto Member, auto Convert>
consteval Parameter<argument_table_detail::Owner<Member>> required(const char* name) {
  return {name, &argument_table_detail::store_converted<Member, Convert>, nullptr, false};
}

template <auto Member, auto Convert>
consteval Parameter<argument_table_detail::Owner<Member>> with_default(const char* name, const char* default_text) {
  return {name, &argument_table_detail::store_converted<Member, Convert>, default_text, false};
}

// Default None; None, like an omitted argument, leaves the std::optional member empty.
template <auto Member, auto Convert>
consteval Parameter<argument_table_detail::Owner<Member>> none_by_default(const char* name) {
  return {name, &argument_table_detail::store_unless_none<Member, Convert>, "None", true};
}

// What parse() does with a TypeError raised by a conversion.
enum class TypeErrors { named, as_raised };
// Whom a method-table entry belongs to: a module function, or a method of a type
// (its text signature starts with $self, which inspect leaves out).
enum class Receiver { module, instance };

// A compile-time string usable as a template argument: ArgumentTable::method<"name">.
template <std::size_t N>
struct FixedName {
  char text[N]{};
  consteval FixedName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace argument_table_detail {

// Appends text to `out`, or only counts it when `out` is null.
struct TextWriter {
  char* out = nullptr;
  std::size_t length = 0;
  constexpr void put(std::string_view text) {
    for (const char c : text) {
      if (out != nullptr) out[length] = c;
      ++length;
    }
  }
};

// "name(a, b, c=1)\n--\n\n", the form from which CPython reads __text_signature__
// and after which nothing is left for __doc__; returns its length.
template <class Args>
constexpr std::size_t write_docstring(std::string_view name, Receiver receiver,
                                      std::span<const Parameter<Args>> table, char* out) {
  TextWriter writer{out};
  writer.put(name);
  writer.put(receiver == Receiver::instance ? "($self" : "(");
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i != 0 || receiver == Receiver::instance) writer.put(", ");
    writer.put(table[i].name);
    if (table[i].default_text != nullptr) {
      writer.put("=");
      writer.put(table[i].default_text);
    }
  }
  writer.put(")\n--\n\n");
  return writer.length;
}

template <class Args>
constexpr std::size_t leading_required(std::span<const Parameter<Args>> table) {
  std::size_t count = 0;
  while (count < table.size() && table[count].default_text == nullptr) ++count;
  return count;
}

// Keywords are matched as ASCII.
constexpr bool is_ascii_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char c : std::string_view(name)) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <class Args>
constexpr bool is_valid_table(std::span<const Parameter<Args>> table) {
  const std::size_t required = leading_required(table);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Parameter<Args>& p = table[i];
    if (!is_ascii_name(p.name)) return false;
    if (i >= required && p.default_text == nullptr) return false;
    if (p.default_text != nullptr && std::string_view(p.default_text) == "None" && !p.none_allowed) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (std::string_view(p.name) == table[j].name) return false;
    }
  }
  return true;
}

// The method table stores every function as a PyCFunction; the flags tell
// CPython the real signature.
inline PyCFunction as_cfunction(_PyCFunctionFastWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace argument_table_detail

template <const auto& Table, TypeErrors Errors = TypeErrors::named>
class ArgumentTable {
 public:
  using Args = typename std::remove_cvref_t<decltype(Table[0])>::arguments_type;
  static constexpr std::span<const Parameter<Args>> parameters{Table};
  static_assert(argument_table_detail::is_valid_table(parameters),
                "parameter names must be unique and ASCII, required parameters come first, and a default "
                "shown as None needs a parameter that accepts None");

  static constexpr std::size_t count = parameters.size();
  static constexpr std::size_t required_count = argument_table_detail::leading_required(parameters);
  static constexpr std::array<const char*, count> names = [] {
    std::array<const char*, count> out{};
    for (std::size_t i = 0; i < count; ++i) out[i] = parameters[i].name;
    return out;
  }();

  template <FixedName Name, Receiver R = Receiver::module>
  static constexpr auto docstring = [] {
    using argument_table_detail::write_docstring;
    std::array<char, write_docstring(Name.view(), R, parameters, nullptr) + 1> text{};
    write_docstring(Name.view(), R, parameters, text.data());
    return text;
  }();

  // The method-table entry of a function named Name that binds with this table.
  template <FixedName Name, Receiver R = Receiver::module>
  static PyMethodDef method(_PyCFunctionFastWithKeywords function) {
    return {Name.text, argument_table_detail::as_cfunction(function), METH_FASTCALL | METH_KEYWORDS,
            docstring<Name, R>.data()};
  }

  static Args parse(const char* function_name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::array<PyObject*, count> slots{};
    bind_arguments(Signature{function_name, names, required_count}, args, nargs, kwnames, slots);
    Args out;
    for (std::size_t i = 0; i < count; ++i) convert(parameters[i], slots[i], out);
    return out;
  }

 private:
  // An omitted argument keeps the member's initial value.
  static void convert(const Parameter<Args>& parameter, PyObject* value, Args& out) {
    if (value == nullptr) return;
    try {
      parameter.store(value, parameter.name, out);
    } catch (const PythonErrorAlreadySet&) {
      if constexpr (Errors == TypeErrors::named) prefix_type_error(parameter.name);
      throw;
    }
  }
};

}  // namespace tessaline_core::python_api
