#pragma once
// What a controller hands to the optional cycle hook once per cycle.
#include <span>

#include "korvex/wire/robot/state.hpp"

namespace korvex {

struct JointCycleTerms;
struct PoseCycleTerms;

struct CycleRecord {
  const RobotState& state;
  //! 7 joint positions [rad], a column-major pose (16), or 7 torques [Nm], as the controller sends it.
  std::span<const double> command;
  bool motion_finished = false;
  //! The joint impedance controller's goal, torque terms, scale and limit codes; null elsewhere.
  const JointCycleTerms* joint_terms = nullptr;
  //! The Cartesian impedance controller's poses, joint goal, torque terms, IK report and restart flags.
  const PoseCycleTerms* pose_terms = nullptr;
};

}  // namespace korvex
