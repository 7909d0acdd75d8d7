#pragma once
// Checks and shaping of every command a control callback returns, before it is sent.
#include <cstdint>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/lowpass.hpp"
#include "korvex/robot/rate_limiting.hpp"
#include "korvex/wire/robot/codec.hpp"

namespace korvex {

//! The shaping budget of a protocol version's arm model (5: ZK1, else ZK2).
const ShapingLimits& shaping_limits(std::uint16_t version);

//! The rotational limits are used at 99 % in the Cartesian limiter.
constexpr double kRotationalLimitFactor = 0.99;

//! Shaping state of one motion. Each `shape_*` returns the command part to send; `motion_finished`
//! passes through as the part's finished flag. Nothing here allocates unless it builds an error.
class CommandShaper {
 public:
  CommandShaper(std::uint16_t version, std::optional<JointVelocityLimits> velocity_limits, double cutoff_frequency,
                bool limit_rate);

  Result<ControllerCommand> shape_torques(const Torques& command, const RobotState& state);
  Result<MotionGeneratorCommand> shape_joint_positions(const JointPositions& command, const RobotState& state);
  Result<MotionGeneratorCommand> shape_joint_velocities(const JointVelocities& command, const RobotState& state);
  Result<MotionGeneratorCommand> shape_cartesian_pose(const CartesianPose& command, const RobotState& state);

  bool filtering() const { return cutoff_frequency_ < kMaxCutoffFrequency; }
  bool limit_rate() const { return limit_rate_; }

 private:
  //! Version 10: the first command of a motion is its own previous position, pose and elbow.
  bool against_itself() const { return first_ && version_ >= 10; }

  std::uint16_t version_;
  std::optional<JointVelocityLimits> velocity_limits_;
  double cutoff_frequency_;
  bool limit_rate_;
  const ShapingLimits& limits_;
  bool first_ = true;
};

}  // namespace korvex
