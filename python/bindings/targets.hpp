#pragma once
// JointTargets and CartesianTargets: the Python handles of a running target control, each with a
// follow worker thread that posts the rows of a `follow` chunk at their due times.
#include <pybind11/pybind11.h>

#include "korvex/robot/target_control/mailbox.hpp"

namespace korvex::python {

namespace py = pybind11;

void add_targets(py::module_& m);  // CartesianTargets, JointTargets

//! A new JointTargets or CartesianTargets (by the control's kind) owning `control`, with its worker.
py::object wrap_targets(TargetControl control);

}  // namespace korvex::python
