#pragma once
// The C++ side of a Python Robot; other binding files add their methods to this class.
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "korvex/robot/connection.hpp"

namespace korvex::python {

namespace py = pybind11;

struct RobotHandle {
  std::string address;  //!< exactly as passed to the constructor
  std::shared_ptr<Connection> connection;  //!< empty once closed
  //! Weak references to the target objects this robot started (GIL held): close() stops them first.
  std::vector<py::object> targets;
};

//! The connection of an open robot; raises the "closed" KorvexError after close().
std::shared_ptr<Connection> open_connection(const RobotHandle& self);

}  // namespace korvex::python
