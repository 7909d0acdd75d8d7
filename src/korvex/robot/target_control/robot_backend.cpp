/*
 * Per-cycle callbacks that turn the robot's reported state into the next joint or Cartesian
 * command. Each cycle takes the commanded state as reference, hands it with a freeze flag to
 * follower_cycle, and sends the follower's positions, optionally rate-limited, falling back to the
 * last commanded state when limiting fails. The first cycle, while the follower has not started,
 * fixes the start against which deviation is measured. A deviation past the option's limit records
 * a freeze cause and freezes the follower.
 */
#include "korvex/robot/target_control/robot_backend.hpp"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>

#include "korvex/model/rotation.hpp"
#include "korvex/robot/rate_limiting.hpp"
#include "korvex/robot/shaping.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/cycle_record.hpp"

namespace korvex {
namespace {

// Pose holds a 4×4 matrix in Eigen's default column-major order, so the rotation is the top-left
// block and the translation sits at indices 12 to 14.
Eigen::Matrix3d rotation_of(const Pose& pose) {
  return Eigen::Map<const Eigen::Matrix4d>(pose.data()).topLeftCorner<3, 3>();
}

// The bottom row stays zero from value-initialisation except the corner set to 1, giving a
// homogeneous transform.
Pose pose_of(const Eigen::Vector3d& position, const Eigen::Matrix3d& rotation) {
  Pose out{};
  Eigen::Map<Eigen::Matrix4d> T(out.data());
  T.topLeftCorner<3, 3>() = rotation;
  T.block<3, 1>(0, 3) = position;
  T(3, 3) = 1.0;
  return out;
}

}  // namespace

// --- joint ---

Result<JointRobotBackend> JointRobotBackend::create(const std::array<OtgLimits, 7>& budget,
                                                    const JointTargetOptions& options, std::uint16_t version,
                                                    std::optional<JointVelocityLimits> velocity_limits,
                                                    TargetShared& shared, FirstCycleSender first_cycle) {
  auto follower = Follower<7>::create(budget, options.settle, shared, std::move(first_cycle));
  if (!follower) return fail(std::move(follower.error()));
  return JointRobotBackend(std::move(*follower), budget, options, version, std::move(velocity_limits));
}

JointRobotBackend::JointRobotBackend(Follower<7> follower, const std::array<OtgLimits, 7>& budget,
                                     const JointTargetOptions& options, std::uint16_t version,
                                     std::optional<JointVelocityLimits> velocity_limits)
    : follower_(std::move(follower)),
      max_deviation_(options.max_deviation),
      limit_rate_(options.limit_rate),
      version_(version),
      velocity_limits_(std::move(velocity_limits)),
      cycle_hook_(options.cycle_hook) {
  for (std::size_t j = 0; j < 7; ++j) {
    max_velocity_[j] = budget[j].max_velocity;
    max_acceleration_[j] = budget[j].max_acceleration;
    max_jerk_[j] = budget[j].max_jerk;
  }
}

JointPositions JointRobotBackend::operator()(const RobotState& state, std::uint64_t) {
  // The first cycle fixes the start at the commanded position; deviation is measured from it for
  // the whole motion.
  if (!follower_.started()) start_ = state.q_d;
  double deviation = 0;
  int farthest = 0;
  // Largest absolute offset of any joint from the start; `farthest` keeps the first joint reaching
  // it and stays 0 when nothing moved.
  for (std::size_t j = 0; j < 7; ++j) {
    if (std::abs(state.q[j] - start_[j]) > deviation) farthest = static_cast<int>(j);
    deviation = std::max(deviation, std::abs(state.q[j] - start_[j]));
  }
  if (deviation > max_deviation_)
    follower_.note_freeze_cause({deviation, max_deviation_, "max_deviation", "rad", farthest});

  // Version 10 reports q_d in single precision. Reset to that rounding every cycle, the generator never
  // comes to rest on a target (it chases a few 1e-8 rad with accelerations above the settle threshold),
  // so a desired position that is our last command as rounded on the wire stands for that command.
  Vec7 reference = state.q_d;
  // Example: after a command of 0.1 rad, a reported q_d equal to float(0.1) makes that joint's
  // reference the exact double 0.1; a joint whose q_d differs keeps q_d.
  if (version_ >= 10 && sent_) {
    for (std::size_t j = 0; j < 7; ++j)
      if (static_cast<double>(static_cast<float>(last_command_[j])) == state.q_d[j]) reference[j] = last_command_[j];
  }
  const FollowerOutput<7> out = follower_cycle(follower_, state, reference, deviation > max_deviation_, false);
  JointPositions command{out.positions, out.done};
  // Only while unfinished: the connection's velocity limits at the measured position are narrowed
  // to the generator's ±max_velocity, and when limit_joint_positions yields nothing the command
  // falls back to q_d, repeating the last commanded position.
  if (limit_rate_ && !out.finished) {
    Vec7 upper = upper_velocity_limits(version_, velocity_limits_, state.q);
    Vec7 lower = lower_velocity_limits(version_, velocity_limits_, state.q);
    for (std::size_t j = 0; j < 7; ++j) {
      upper[j] = std::min(upper[j], max_velocity_[j]);
      lower[j] = std::max(lower[j], -max_velocity_[j]);
    }
    auto limited = limit_joint_positions(command.q, state.q_d, state.dq_d, state.ddq_d, upper, lower,
                                         max_acceleration_, max_jerk_);
    command.q = limited ? *limited : state.q_d;
  }
  // Kept for the float-rounding match of the next cycle.
  last_command_ = command.q;
  sent_ = true;
  if (cycle_hook_) cycle_hook_(CycleRecord{state, command.q, command.motion_finished});
  return command;
}

// --- Cartesian ---

Result<CartesianRobotBackend> CartesianRobotBackend::create(const CartesianTargetOptions& options,
                                                            TargetShared& shared, FirstCycleSender first_cycle) {
  auto follower = Follower<6>::create(cartesian_axis_limits(options.limits, options.rotation_limits), options.settle,
                                      shared, std::move(first_cycle));
  if (!follower) return fail(std::move(follower.error()));
  return CartesianRobotBackend(std::move(*follower), options);
}

CartesianRobotBackend::CartesianRobotBackend(Follower<6> follower, const CartesianTargetOptions& options)
    : follower_(std::move(follower)),
      max_deviation_(options.max_deviation),
      max_angular_deviation_(options.max_angular_deviation),
      limit_rate_(options.limit_rate),
      translation_(options.limits),
      rotation_(options.rotation_limits),
      cycle_hook_(options.cycle_hook) {}

CartesianPose CartesianRobotBackend::operator()(const RobotState& state, std::uint64_t) {
  // Reference from the commanded pose; the quaternion is stored vector part first and scalar last,
  // as the Quaterniond(w, x, y, z) call below reads it.
  const Eigen::Vector3d p_ref(state.O_T_EE_c[12], state.O_T_EE_c[13], state.O_T_EE_c[14]);
  const Eigen::Vector4d q = model::quaternion_of(rotation_of(state.O_T_EE_c)).normalized();
  const TargetValues reference{p_ref[0], p_ref[1], p_ref[2], q[0], q[1], q[2], q[3]};
  // The unit quaternion's rotation, not the reported matrix: version 10 reports it rounded to floats,
  // and building on that matrix would carry its rounding from cycle to cycle until the pose is refused.
  const Eigen::Matrix3d R_ref = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
  if (!follower_.started()) {
    start_ = reference;
    start_rotation_ = R_ref;
  }

  const Eigen::Vector3d p_start(start_[0], start_[1], start_[2]);
  const Eigen::Vector3d p_measured(state.O_T_EE[12], state.O_T_EE[13], state.O_T_EE[14]);
  // Deviation uses the measured pose O_T_EE: the angle is the norm of the rotation vector from the
  // start rotation to the measured one.
  const double angle = model::log_rotation(rotation_of(state.O_T_EE) * start_rotation_.transpose()).norm();
  const double distance = (p_measured - p_start).norm();
  const bool freeze = distance > max_deviation_ || angle > max_angular_deviation_;
  // Either limit freezes, but only one cause is noted, the translational one when it is exceeded.
  if (distance > max_deviation_) follower_.note_freeze_cause({distance, max_deviation_, "max_deviation", "m"});
  else if (freeze) follower_.note_freeze_cause({angle, max_angular_deviation_, "max_angular_deviation", "rad"});

  const FollowerOutput<6> out = follower_cycle(follower_, state, reference, freeze, false);
  CartesianPose command;
  command.motion_finished = out.done;
  // Once finished, the commanded pose of the first finished cycle is sent every cycle after, as
  // held_ is set only once.
  if (out.finished) {
    if (!held_) held_ = state.O_T_EE_c;
    command.O_T_EE = *held_;
  } else {
    // The follower's last three axes form a rotation vector composed on the left of this cycle's
    // reference rotation R_ref.
    const Eigen::Vector3d omega(out.positions[3], out.positions[4], out.positions[5]);
    command.O_T_EE = pose_of({out.positions[0], out.positions[1], out.positions[2]},
                             model::exp_rotation(omega) * R_ref);
    if (limit_rate_) {
      // Rotational limits are scaled by kRotationalLimitFactor; if limit_cartesian_rate yields
      // nothing, the previous commanded pose is repeated.
      const CartesianRateLimits limits{translation_.max_velocity,
                                       translation_.max_acceleration,
                                       translation_.max_jerk,
                                       kRotationalLimitFactor * rotation_.max_velocity,
                                       kRotationalLimitFactor * rotation_.max_acceleration,
                                       kRotationalLimitFactor * rotation_.max_jerk};
      auto limited = limit_cartesian_rate(limits, command.O_T_EE, state.O_T_EE_c, velocity_, acceleration_);
      command.O_T_EE = limited ? *limited : state.O_T_EE_c;
    }
  }

  // The twist actually sent, by finite difference from this cycle's reference over kDeltaT, also
  // while holding; with its change it is the velocity and acceleration the limiter starts from
  // next cycle.
  const Eigen::Vector3d v = (Eigen::Vector3d(command.O_T_EE[12], command.O_T_EE[13], command.O_T_EE[14]) - p_ref) /
                            kDeltaT;
  const Eigen::Vector3d w = model::log_rotation(rotation_of(command.O_T_EE) * R_ref.transpose()) / kDeltaT;
  const Vec6 twist{v[0], v[1], v[2], w[0], w[1], w[2]};
  for (std::size_t i = 0; i < 6; ++i) {
    acceleration_[i] = (twist[i] - velocity_[i]) / kDeltaT;
    velocity_[i] = twist[i];
  }

  if (cycle_hook_) cycle_hook_(CycleRecord{state, command.O_T_EE, command.motion_finished});
  return command;
}

}  // namespace korvex
