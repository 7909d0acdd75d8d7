#pragma once
// Error values of the simulator to Python exceptions: InvalidArgument is a ValueError, the rest
// RuntimeError.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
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

//! A log sink of the simulators: one write per line, so lines of several threads never interleave.
//! Native, because it runs on the simulator's threads with its lock held, never holding the GIL.
inline void write_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace korvex_sim_py
