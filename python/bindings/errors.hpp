#pragma once
// Library errors as Python exceptions, and the interpreter lock around blocking calls.
#include <pybind11/pybind11.h>

#include <utility>

#include "korvex/error.hpp"

namespace korvex::python {

namespace py = pybind11;

//! The one conversion of an error value into a Python exception; always throws.
[[noreturn]] void raise_error(Error error);

template <class T>
T unwrap(Result<T>&& result) {
  if (!result) raise_error(std::move(result.error()));
  return std::move(*result);
}

inline void unwrap(Status&& status) {
  if (!status) raise_error(std::move(status.error()));
}

//! Runs `f` with the interpreter lock released; the lock is back before the result is used.
template <class F>
auto without_gil(F&& f) {
  py::gil_scoped_release release;
  return std::forward<F>(f)();
}

}  // namespace korvex::python
