/*
 * Joint and Cartesian callbacks that each wrap a Follower, built through create so that a failing
 * Follower::create comes back as an error instead of a constructed object. Each keeps the start
 * captured on its first cycle and limits copied from its options for the per-cycle deviation check
 * and rate limiting.
 */
#pragma once
// The robot backend: the arm's internal impedance controller tracks the generator's positions or poses.
#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>

#include "korvex/error.hpp"
#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/target_control/follower.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

//! Joint callback of control_joint_positions.
class JointRobotBackend {
 public:
  //! `budget` is the generator's per-joint limits; `version` and `velocity_limits` are the connection's.
  static Result<JointRobotBackend> create(const std::array<OtgLimits, 7>& budget, const JointTargetOptions& options,
                                          std::uint16_t version, std::optional<JointVelocityLimits> velocity_limits,
                                          TargetShared& shared, FirstCycleSender first_cycle);

  // Called once per control cycle; elapsed_ms is not used.
  JointPositions operator()(const RobotState& state, std::uint64_t elapsed_ms);

  const Follower<7>& follower() const { return follower_; }

 private:
  JointRobotBackend(Follower<7> follower, const std::array<OtgLimits, 7>& budget, const JointTargetOptions& options,
                    std::uint16_t version, std::optional<JointVelocityLimits> velocity_limits);

  Follower<7> follower_;
  // Commanded joint positions of the first cycle, the origin of the deviation check.
  Vec7 start_{};
  // With sent_, lets a reported q_d equal to this command rounded to float stand for the exact
  // command.
  Vec7 last_command_{};
  bool sent_ = false;
  double max_deviation_;
  bool limit_rate_;
  // Per-joint generator limits copied from the budget, bounding the rate limiter.
  Vec7 max_velocity_{};
  Vec7 max_acceleration_{};
  Vec7 max_jerk_{};
  std::uint16_t version_;
  std::optional<JointVelocityLimits> velocity_limits_;
  CycleHook cycle_hook_;
};

//! Cartesian callback of control_cartesian_pose.
class CartesianRobotBackend {
 public:
  static Result<CartesianRobotBackend> create(const CartesianTargetOptions& options, TargetShared& shared,
                                              FirstCycleSender first_cycle);

  CartesianPose operator()(const RobotState& state, std::uint64_t elapsed_ms);

  const Follower<6>& follower() const { return follower_; }

 private:
  CartesianRobotBackend(Follower<6> follower, const CartesianTargetOptions& options);

  Follower<6> follower_;
  TargetValues start_{};  //!< position and quaternion
  // Identity until the first cycle sets it from the reference quaternion.
  Eigen::Matrix3d start_rotation_ = Eigen::Matrix3d::Identity();
  double max_deviation_;
  double max_angular_deviation_;
  bool limit_rate_;
  OtgLimits translation_;
  OtgLimits rotation_;
  Vec6 velocity_{};      //!< last commanded twist, by finite differences
  // Change of that twist per cycle, divided by kDeltaT.
  Vec6 acceleration_{};
  // Pose sent every cycle once the follower has finished; empty until then.
  std::optional<Pose> held_;
  CycleHook cycle_hook_;
};

}  // namespace korvex
