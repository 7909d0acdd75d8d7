#pragma once
// Error values of the simulator to Python exceptions: InvalidArgument is a ValueError, the rest
// RuntimeError.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

#include "korvex/error.hpp"

namespace korvex_sim_py {

[[noreturn]] inline void raise_error(const korvex::Error& e) {
  if (e.kind() == korvex::ErrorKind::InvalidArgument) throw pybind11::value_error(e.message());
  throw std::runtime_error(e.message());
}

inline void check(const korvex::Status& s) {
  if (!s) raise_error(s.error());
}

template <class T>
T value(korvex::Result<T>&& r) {
  if (!r) raise_error(r.error());
  return std::move(*r);
}

}  // namespace korvex_sim_py
