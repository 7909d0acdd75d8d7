#pragma once
// Error values of the simulator to Python exceptions: InvalidArgument is a ValueError, the rest
// RuntimeError.
#include <pybind11/pybind11.h>

#include <poll.h>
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
//! Native, because it runs on the simulator's threads with its lock held, never holding the GIL; and
//! it never waits: a reader that stops reading loses lines instead of stalling the simulated arm.
inline void write_line(std::string_view line) {
  pollfd out_fd{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out_fd, 1, 0) != 1 || !(out_fd.revents & POLLOUT)) return;
  std::string out(line);
  out.push_back('\n');
  [[maybe_unused]] auto written = ::write(STDOUT_FILENO, out.data(), out.size());
}

}  // namespace korvex_sim_py
