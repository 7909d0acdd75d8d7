#pragma once
// C++ results as Python values: new float64 arrays, texts and flag names.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

#include "korvex/wire/robot/state.hpp"

namespace korvex::python {

namespace py = pybind11;

//! A new C-contiguous float64 array of the given shape (1 to 3 dimensions).
py::array new_array(std::initializer_list<Py_intptr_t> shape);
double* array_data(py::array& a);

//! (n,) copy of n doubles.
py::array vector(const double* data, std::size_t n);
template <std::size_t N>
py::array vector(const std::array<double, N>& v) {
  return vector(v.data(), N);
}
//! (n, n) matrix of n*n doubles stored column-major: M[r, c] = data[c * n + r].
py::array column_major(const double* data, std::size_t n);
//! (rows, cols) matrix of doubles stored row by row.
py::array row_major(const double* data, std::size_t rows, std::size_t cols);

//! Names of the set flags, in the record's order.
py::list flag_names(const Errors& errors);

//! A Python text in UTF-8, invalid bytes replaced.
py::str text(const std::string& s);

//! `x` with exactly `decimals` decimals, every digit kept; NaN, inf and -inf spelled as in messages.
std::string fixed(double x, int decimals);

}  // namespace korvex::python
