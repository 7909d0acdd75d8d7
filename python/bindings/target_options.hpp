#pragma once
// Python values to targets and target-control options: the accepted forms, the checks and their
// ValueError messages, for `Robot.joint_targets`, `Robot.cartesian_targets` and the target objects.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "binding.hpp"
#include "convert.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/robot/target_control/mailbox.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex::python {

namespace py = pybind11;

struct CartesianTarget {
  std::array<double, 3> position;                 //!< [m]
  std::optional<std::array<double, 4>> quaternion;  //!< normalised (x, y, z, w)
};

struct CartesianDelta {
  std::array<double, 3> translation;            //!< [m]
  std::optional<std::array<double, 3>> rotation;  //!< rotation vector in the base frame [rad]
};

//! An array argument as a flat list of doubles. Up to `Numbers::kCapacity` values live in `numbers`,
//! longer lists in `spill`; the span points into one of them.
std::span<const double> read_list(const char* name, py::handle obj, Numbers& numbers, std::vector<double>& spill);

//! A two-dimensional array argument, row by row.
struct Chunk {
  std::vector<double> values;
  std::size_t rows = 0, cols = 0;
};
Chunk read_chunk(const char* name, py::handle obj);

TargetValues joint_target(std::span<const double> values);
CartesianTarget cartesian_target(std::span<const double> values);
CartesianDelta cartesian_delta(std::span<const double> values);

//! The target moved by `delta`: translation added, rotation applied on the left (base frame).
TargetValues apply_delta(const TargetValues& pose, const CartesianDelta& delta);

//! `q` divided by its length.
std::array<double, 4> normalised(const std::array<double, 4>& q);

inline constexpr Signature<13> kJointTargets{
    "joint_targets",
    {keyword_only(with_default("fraction", 0.2)), keyword_only(with_default("max_deviation", 1.0)),
     keyword_only(with_text("backend", "impedance")), keyword_only(or_none("joint_stiffness")),
     keyword_only(or_none("joint_damping")), keyword_only(or_none("torque_limits")),
     keyword_only(or_none("torque_cutoff")), keyword_only(or_none("velocity_feedforward")),
     keyword_only(or_none("leash")), keyword_only(with_flag("project_joint_gains", false)),
     keyword_only(with_text("controller_mode", "joint_impedance")), keyword_only(with_flag("limit_rate", true)),
     keyword_only(or_none("realtime_priority"))}};

inline constexpr Signature<22> kCartesianTargets{
    "cartesian_targets",
    {keyword_only(with_default("max_velocity", 0.3)), keyword_only(with_default("max_acceleration", 0.5)),
     keyword_only(with_default("max_jerk", 20.0)), keyword_only(with_default("max_deviation", 0.3, "0.30")),
     keyword_only(or_none("max_angular_velocity")), keyword_only(or_none("max_angular_acceleration")),
     keyword_only(or_none("max_angular_jerk")), keyword_only(or_none("max_angular_deviation")),
     keyword_only(with_text("backend", "impedance")), keyword_only(or_none("cartesian_stiffness")),
     keyword_only(or_none("cartesian_damping")), keyword_only(or_none("joint_stiffness")),
     keyword_only(or_none("joint_damping")), keyword_only(or_none("torque_limits")), keyword_only(or_none("posture")),
     keyword_only(or_none("torque_cutoff")), keyword_only(or_none("velocity_feedforward")),
     keyword_only(or_none("leash")), keyword_only(with_flag("project_joint_gains", false)),
     keyword_only(with_text("controller_mode", "cartesian_impedance")), keyword_only(with_flag("limit_rate", true)),
     keyword_only(or_none("realtime_priority"))}};

//! The options of a joint target control on an arm of `model`; raises before anything starts.
JointTargetOptions joint_options(const Arguments<13>& a, ArmModel model);
CartesianTargetOptions cartesian_options(const Arguments<22>& a);

}  // namespace korvex::python
