/*
 * Judges each commanded motion against the arm's limits, using finite differences over a fixed 1
 * ms step. Each judge first completes the command into a full motion against the previous
 * commanded motion: positions, rates and accelerations. Shared helpers then compare velocity,
 * acceleration and jerk with the ArmSpec limits, each widened by kJudgeTolerance, and set named
 * Errors flags. A non-finite command returns the previous motion with one flag set. The start
 * checks compare a first command with the commanded position within kStartTolerance. The returned
 * motion carries the derivatives that the next step differences against.
 */
#include "sim/command_judge.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "korvex/model/rotation.hpp"

namespace korvex::sim {
namespace {

// One control tick. Each rate is a difference divided by it, so a step of 0.001 rad per tick is 1
// rad/s.
constexpr double kDt = 0.001;  // [s]
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets every flag whose name matches. A name that is not in Errors::kNames sets nothing.
void set_flag(Errors& e, std::string_view name) {
  for (std::size_t i = 0; i < Errors::kCount; ++i)
    if (Errors::kNames[i] == name) e.flags[i] = true;
}

bool finite(std::span<const double> xs) {
  return std::all_of(xs.begin(), xs.end(), [](double x) { return std::isfinite(x); });
}

// The limit is widened by the tolerance share. With a limit of 2.0, the value 2.0019 passes and
// 2.0021 is flagged. A NaN value compares false, so it is not flagged here.
bool beyond(double value, double limit) { return std::fabs(value) > limit * (1 + kJudgeTolerance); }

// Velocity, acceleration and jerk of joints moving at `dq` after `previous`.
Judged<JointMotion> joint_rates(const ArmSpec& spec, const Vec7& q, const Vec7& dq, const JointMotion& previous) {
  Judged<JointMotion> out;
  // The velocity bounds are taken at the previous position, not at the commanded one.
  const Vec7 upper = upper_joint_velocity(spec, previous.q);
  const Vec7 lower = lower_joint_velocity(spec, previous.q);
  out.motion.q = q;
  out.motion.dq = dq;
  for (std::size_t j = 0; j < 7; ++j) {
    // The slack is a share of the constant velocity limit, not of the position-based bound. At a
    // limit where `upper` is 0, a dq of up to 1e-3 times the velocity limit still passes.
    const double slack = kJudgeTolerance * spec.joint_limits.velocity[j];
    if (dq[j] > upper[j] + slack || dq[j] < lower[j] - slack)
      set_flag(out.errors, "joint_motion_generator_velocity_limits_violation");
    // This uses the previous motion's dq, which is itself a difference. A dq going from 0 to 0.01
    // rad/s gives ddq = 10 rad/s^2.
    out.motion.ddq[j] = (dq[j] - previous.dq[j]) / kDt;
    if (beyond(out.motion.ddq[j], spec.joint_limits.acceleration[j]))
      set_flag(out.errors, "joint_motion_generator_velocity_discontinuity");
    // Jerk is the change of ddq per tick, judged against the jerk limit.
    if (beyond((out.motion.ddq[j] - previous.ddq[j]) / kDt, spec.joint_limits.jerk[j]))
      set_flag(out.errors, "joint_motion_generator_acceleration_discontinuity");
  }
  return out;
}

// Euclidean norm of three entries starting at `first`: 0 selects translation and 3 selects
// rotation.
double norm3(const Vec6& v, std::size_t first) { return std::hypot(v[first], v[first + 1], v[first + 2]); }

// Speed, acceleration and jerk of a twist after `previous`, translation and rotation each as a norm.
Judged<CartesianMotion> cartesian_rates(const ArmSpec& spec, const Pose& pose, const Vec6& twist,
                                        const CartesianMotion& previous) {
  Judged<CartesianMotion> out;
  out.motion.pose = pose;
  out.motion.twist = twist;
  Vec6 jerk{};
  for (std::size_t i = 0; i < 6; ++i) {
    // Derivatives are taken per component; the limits apply below to the norms of each half.
    out.motion.acceleration[i] = (twist[i] - previous.twist[i]) / kDt;
    jerk[i] = (out.motion.acceleration[i] - previous.acceleration[i]) / kDt;
  }
  // The first three twist entries are judged against spec.translation and the last three against
  // spec.rotation.
  const std::pair<std::size_t, RateLimits> parts[] = {{0, spec.translation}, {3, spec.rotation}};
  for (const auto& [first, limits] : parts) {
    if (beyond(norm3(twist, first), limits.velocity))
      set_flag(out.errors, "cartesian_motion_generator_velocity_limits_violation");
    if (beyond(norm3(out.motion.acceleration, first), limits.acceleration))
      set_flag(out.errors, "cartesian_motion_generator_velocity_discontinuity");
    if (beyond(norm3(jerk, first), limits.jerk))
      set_flag(out.errors, "cartesian_motion_generator_acceleration_discontinuity");
  }
  return out;
}

// The pose is a column-major 4x4 matrix: entry c*4+r is row r, column c, and entries 12 to 14 hold
// the translation.
Eigen::Matrix3d rotation(const Pose& p) {
  Eigen::Matrix3d R;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) R(r, c) = p[c * 4 + r];
  return R;
}

// Braking speed of a joint `distance` from its limit [rad/s].
double braking_speed(const PositionBasedLimit& l, double distance) {
  // The speed is sqrt(2*deceleration*distance) - offset, clamped at 0 and capped at the velocity
  // limit. With deceleration 10, distance 0.05 and offset 0.1, this gives 1 - 0.1 = 0.9 rad/s. A
  // negative distance, meaning past the limit, gives 0.
  const double braking = std::max(std::sqrt(std::max(2 * l.deceleration * distance, 0.0)) - l.offset, 0.0);
  return std::min(l.velocity, braking);
}

}  // namespace

// Without position-based limits the bound is the constant velocity limit. With them, it is the
// braking speed toward the upper limit.
Vec7 upper_joint_velocity(const ArmSpec& spec, const Vec7& q) {
  Vec7 out = spec.joint_limits.velocity;
  if (spec.has_position_based_limits)
    for (std::size_t j = 0; j < 7; ++j)
      out[j] = braking_speed(spec.position_based_limits[j], spec.position_based_limits[j].upper - q[j]);
  return out;
}

// Mirrors the upper bound: braking speed from the lower limit, negated, or the negated constant
// limit.
Vec7 lower_joint_velocity(const ArmSpec& spec, const Vec7& q) {
  Vec7 out{};
  for (std::size_t j = 0; j < 7; ++j)
    out[j] = spec.has_position_based_limits
                 ? -braking_speed(spec.position_based_limits[j], q[j] - spec.position_based_limits[j].lower)
                 : -spec.joint_limits.velocity[j];
  return out;
}

Judged<JointMotion> judge_joint_positions(const ArmSpec& spec, const Vec7& q_c, const JointMotion& previous) {
  // A non-finite command keeps `previous` as the motion, so later differences are taken against
  // the last finite one.
  if (!finite(q_c)) {
    Judged<JointMotion> out{{}, previous};
    set_flag(out.errors, "joint_motion_generator_position_limits_violation");
    return out;
  }
  Vec7 dq{};
  // Velocity from one position step: a change of 0.002 rad gives 2 rad/s.
  for (std::size_t j = 0; j < 7; ++j) dq[j] = (q_c[j] - previous.q[j]) / kDt;
  Judged<JointMotion> out = joint_rates(spec, q_c, dq, previous);
  // The position range is checked without tolerance.
  for (std::size_t j = 0; j < 7; ++j)
    if (q_c[j] < spec.joint_range.lower[j] || q_c[j] > spec.joint_range.upper[j])
      set_flag(out.errors, "joint_motion_generator_position_limits_violation");
  return out;
}

Judged<JointMotion> judge_joint_velocities(const ArmSpec& spec, const Vec7& dq_c, const JointMotion& previous) {
  if (!finite(dq_c)) {
    Judged<JointMotion> out{{}, previous};
    set_flag(out.errors, "joint_motion_generator_velocity_limits_violation");
    return out;
  }
  Vec7 q = previous.q;
  // The position is integrated over one tick. Only rates are judged for a velocity command, not
  // the position range.
  for (std::size_t j = 0; j < 7; ++j) q[j] += dq_c[j] * kDt;
  return joint_rates(spec, q, dq_c, previous);
}

Judged<CartesianMotion> judge_cartesian_pose(const ArmSpec& spec, const Pose& pose_c,
                                             const CartesianMotion& previous) {
  if (!finite(pose_c)) {
    Judged<CartesianMotion> out{{}, previous};
    set_flag(out.errors, "cartesian_motion_generator_velocity_limits_violation");
    return out;
  }
  Vec6 twist{};
  // Translational velocity is the change of the translation column per tick.
  for (std::size_t i = 0; i < 3; ++i) twist[i] = (pose_c[12 + i] - previous.pose[12 + i]) / kDt;
  // Both orientations as the nearest rotations, as the client's shaping takes them.
  const Eigen::Vector3d w = model::log_rotation(model::nearest_rotation(rotation(pose_c)) *
                                                model::nearest_rotation(rotation(previous.pose)).transpose()) /
                            kDt;
  // The relative rotation vector per tick becomes the angular part of the twist.
  for (std::size_t i = 0; i < 3; ++i) twist[3 + i] = w[static_cast<int>(i)];
  return cartesian_rates(spec, pose_c, twist, previous);
}

Judged<CartesianMotion> judge_cartesian_velocity(const ArmSpec& spec, const Vec6& twist_c,
                                                 const CartesianMotion& previous) {
  if (!finite(twist_c)) {
    Judged<CartesianMotion> out{{}, previous};
    set_flag(out.errors, "cartesian_motion_generator_velocity_limits_violation");
    return out;
  }
  Pose pose = previous.pose;
  for (std::size_t i = 0; i < 3; ++i) pose[12 + i] += twist_c[i] * kDt;
  // The orientation is integrated by left-multiplying exp(omega*dt), so omega is expressed in the
  // base frame as the pose judge derives it.
  const Eigen::Matrix3d R =
      model::exp_rotation(Eigen::Vector3d(twist_c[3], twist_c[4], twist_c[5]) * kDt) * rotation(previous.pose);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) pose[c * 4 + r] = R(r, c);
  return cartesian_rates(spec, pose, twist_c, previous);
}

Judged<ElbowMotion> judge_elbow(const ArmSpec& spec, const Vec2& elbow_c, const ElbowMotion& previous) {
  // `out` starts as `previous`, so a non-finite elbow returns the previous motion with a flag.
  Judged<ElbowMotion> out{{}, previous};
  // The sign must be exactly +1 or -1 and must equal the previous sign, which starts at -1.
  if (elbow_c[1] != previous.sign || (elbow_c[1] != 1.0 && elbow_c[1] != -1.0))
    set_flag(out.errors, "cartesian_motion_generator_elbow_sign_inconsistent");
  const double q = elbow_c[0];
  if (!std::isfinite(q)) {
    set_flag(out.errors, "cartesian_motion_generator_elbow_limit_violation");
    return out;
  }
  const double dq = (q - previous.q) / kDt;
  const double ddq = (dq - previous.dq) / kDt;
  // The range uses joint 3 (index 2) without tolerance, while speed is compared with tolerance.
  if (q < spec.joint_range.lower[2] || q > spec.joint_range.upper[2] || beyond(dq, spec.elbow.velocity))
    set_flag(out.errors, "cartesian_motion_generator_elbow_limit_violation");
  // The elbow is joint 3's position: its jumps are joint discontinuities of the Cartesian generator.
  if (beyond(ddq, spec.elbow.acceleration))
    set_flag(out.errors, "cartesian_motion_generator_joint_velocity_discontinuity");
  if (beyond((ddq - previous.ddq) / kDt, spec.elbow.jerk))
    set_flag(out.errors, "cartesian_motion_generator_joint_acceleration_discontinuity");
  // The new elbow is recorded even when flags are set.
  out.motion = {q, dq, ddq, elbow_c[1]};
  return out;
}

Errors judge_joint_start(const Vec7& q_c, const Vec7& q_d) {
  Errors out{};
  // The comparison is negated, so a NaN difference also sets the flag.
  for (std::size_t j = 0; j < 7; ++j)
    if (!(std::fabs(q_c[j] - q_d[j]) <= kStartTolerance))
      set_flag(out, "joint_position_motion_generator_start_pose_invalid");
  return out;
}

Errors judge_cartesian_start(const Pose& pose_c, const Pose& pose_d) {
  Errors out{};
  const double distance = std::hypot(pose_c[12] - pose_d[12], pose_c[13] - pose_d[13], pose_c[14] - pose_d[14]);
  // A non-finite pose skips the rotation math and yields NaN, which then fails the check below.
  const double angle = finite(pose_c) ? model::log_rotation(model::nearest_rotation(rotation(pose_c)) *
                                                            model::nearest_rotation(rotation(pose_d)).transpose())
                                            .norm()
                                      : kNaN;
  // A NaN distance or angle fails this negated test and sets the flag.
  if (!(distance <= kStartTolerance && angle <= kStartTolerance))
    set_flag(out, "cartesian_position_motion_generator_start_pose_invalid");
  return out;
}

Errors judge_elbow_start(const Vec2& elbow_c, double elbow_d) {
  Errors out{};
  if (!(std::fabs(elbow_c[0] - elbow_d) <= kStartTolerance))
    set_flag(out, "cartesian_motion_generator_start_elbow_invalid");
  return out;
}

Errors judge_torques(const ArmSpec& spec, const Vec7& tau_c, const Vec7& previous) {
  Errors out{};
  for (std::size_t j = 0; j < 7; ++j) {
    // A torque that is out of range or non-finite sets the range flag and skips the rate check for
    // that joint. In the rate check, a change of 0.01 Nm per tick is 10 Nm/s.
    if (!std::isfinite(tau_c[j]) || std::fabs(tau_c[j]) > spec.rated_torque[j])
      set_flag(out, "tau_J_range_violation");
    else if (beyond((tau_c[j] - previous[j]) / kDt, spec.torque_rate))
      set_flag(out, "controller_torque_discontinuity");
  }
  return out;
}

}  // namespace korvex::sim
