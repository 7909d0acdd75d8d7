#pragma once
// Gripper: the Python handle of one gripper connection, also made by Robot.gripper().
#include <pybind11/pybind11.h>

#include "korvex/gripper/gripper.hpp"

namespace korvex::python {

namespace py = pybind11;

//! A new Python Gripper owning `gripper`.
py::object wrap_gripper(Gripper gripper);

}  // namespace korvex::python
