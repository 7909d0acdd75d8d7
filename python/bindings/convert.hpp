#pragma once
// The one argument converter: Python values to C++ numbers and texts. A value of the wrong kind raises
// TypeError "argument '{name}': {reason}"; a value of the right kind but the wrong size raises
// ValueError with the message its method documents.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>

#include "binding.hpp"

namespace korvex::python {

namespace py = pybind11;

//! The shape of an array argument and, when they fit, its values in C order.
struct Numbers {
  static constexpr std::size_t kCapacity = 16;
  static constexpr int kMaxDims = 64;

  int ndim = 0;
  std::array<Py_ssize_t, kMaxDims> dims;  // left uninitialised: filled up to ndim
  std::size_t size = 0;  //!< product of dims
  std::array<double, kCapacity> values;

  bool is_vector(std::size_t n) const { return ndim == 1 && size == n; }
  bool is_matrix(std::size_t rows, std::size_t cols) const {
    return ndim == 2 && static_cast<std::size_t>(dims[0]) == rows && static_cast<std::size_t>(dims[1]) == cols;
  }
};

//! Reads `obj` as an array of numbers: a numeric NumPy array or nested sequences; `depth` is 1 for a
//! vector argument, 2 for a matrix (the nesting of plain sequences it accepts).
void read_numbers(const char* name, py::handle obj, int depth, Numbers& out);

//! A float argument: anything with `__float__` or `__index__`, not an array.
double read_double(const char* name, py::handle obj);

//! Argument `i` as a float, or its parameter's default when omitted (None is not a number).
template <std::size_t N>
double read_double(const Arguments<N>& a, std::size_t i) {
  return a.given(i) ? read_double(a.name(i), a[i]) : a.default_number(i);
}

//! A str argument (bytes are not text here), as UTF-8.
std::string read_str(const char* name, py::handle obj);

//! A host address: a str without NUL characters (ValueError), which the resolver would cut.
std::string read_address(const char* name, py::handle obj);

//! A non-negative int argument; OverflowError naming it when negative.
std::size_t read_size(const char* name, py::handle obj);

//! TypeError "argument '{name}': {reason}", the form of every conversion failure.
[[noreturn]] void raise_conversion_error(const char* name, const std::string& reason);
//! TypeError "argument '{name}': '{type}' object cannot be converted to '{target}'".
[[noreturn]] void raise_wrong_type(const char* name, py::handle obj, const char* target);

//! "[6]", "[4, 3]".
std::string shape_text(const Numbers& numbers);

//! ValueError "korvex: {name} has {n} elements, got shape {shape}".
[[noreturn]] void raise_element_message(const char* name, std::size_t n, const Numbers& numbers);
//! ValueError "korvex: {name} has shape ({rows}, {cols}), got {shape}".
[[noreturn]] void raise_shape_message(const char* name, std::size_t rows, std::size_t cols, const Numbers& numbers);
//! ValueError "expected a sequence of length {expected} (got {actual})", with a note naming the argument.
[[noreturn]] void raise_length_message(const char* name, std::size_t expected, std::size_t actual);

//! The values of an n-vector, else the element message.
template <std::size_t N>
std::array<double, N> vector_values(const char* name, const Numbers& numbers) {
  if (!numbers.is_vector(N)) raise_element_message(name, N, numbers);
  std::array<double, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = numbers.values[i];
  return out;
}

//! The values of a (n, n) matrix stored column-major (element c * n + r is M[r, c]), else the shape
//! message.
template <std::size_t N>
std::array<double, N * N> column_major_values(const char* name, const Numbers& numbers) {
  if (!numbers.is_matrix(N, N)) raise_shape_message(name, N, N, numbers);
  std::array<double, N * N> out;
  for (std::size_t r = 0; r < N; ++r)
    for (std::size_t c = 0; c < N; ++c) out[c * N + r] = numbers.values[r * N + c];
  return out;
}

//! A sequence of exactly N numbers, else the length message; checked before anything is sent.
template <std::size_t N>
std::array<double, N> read_sequence(const char* name, py::handle obj) {
  Numbers numbers;
  read_numbers(name, obj, 1, numbers);
  if (numbers.ndim != 1) raise_conversion_error(name, "expected a sequence of numbers, got shape " + shape_text(numbers));
  if (numbers.size != N) raise_length_message(name, N, numbers.size);
  std::array<double, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = numbers.values[i];
  return out;
}

}  // namespace korvex::python
