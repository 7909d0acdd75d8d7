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

//! The freeze limits of a control, against which posted targets are checked so that a target the
//! control would freeze on warns when it is posted.
struct TargetGuard {
  double max_deviation;          //!< [rad] for a joint control, [m] for a Cartesian one
  double max_angular_deviation;  //!< [rad], Cartesian only
};

//! As above; posting a target farther from the control's start than `guard` allows, or out of the
//! arm's reach, issues a UserWarning.
py::object wrap_targets(TargetControl control, const TargetGuard& guard);

}  // namespace korvex::python
