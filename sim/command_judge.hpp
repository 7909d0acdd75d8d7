#pragma once
// How the simulated arm judges each motion command against its limits, as a real arm does: pure
// functions of the command and the previous commanded motion, no sockets, no state of their own.
#include <optional>

#include "korvex/model/arm_specs.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex::sim {

//! How far past a limit the arm lets a command go, as a share of that limit.
inline constexpr double kJudgeTolerance = 1e-3;
//! How far the first command of a motion that starts where it says may lie from the arm's commanded
//! position [rad, m].
inline constexpr double kStartTolerance = 1e-3;

//! A commanded joint motion [rad, rad/s, rad/s^2].
struct JointMotion {
  Vec7 q{};
  Vec7 dq{};
  Vec7 ddq{};
};

//! A commanded Cartesian motion: pose, twist [m/s, rad/s] and its derivative [m/s^2, rad/s^2].
struct CartesianMotion {
  Pose pose{};
  Vec6 twist{};
  Vec6 acceleration{};
};

//! A commanded elbow: joint-3 position [rad], its velocity and acceleration, and the sign of joint 4.
struct ElbowMotion {
  double q = 0;
  double dq = 0;
  double ddq = 0;
  double sign = -1;
};

//! The flags a command raises and the motion it commands (its derivatives taken against the previous
//! motion). With any flag set the arm aborts and `motion` is not to be used.
template <class Motion>
struct Judged {
  Errors errors{};
  Motion motion{};
};

//! Joint positions after `previous`: range, velocity (position-based on an arm that has such limits),
//! acceleration and jerk.
Judged<JointMotion> judge_joint_positions(const ArmSpec& spec, const Vec7& q_c, const JointMotion& previous);
//! Joint velocities after `previous`: velocity, acceleration and jerk.
Judged<JointMotion> judge_joint_velocities(const ArmSpec& spec, const Vec7& dq_c, const JointMotion& previous);
//! A pose after `previous`: translational and rotational speed, acceleration and jerk (norms).
Judged<CartesianMotion> judge_cartesian_pose(const ArmSpec& spec, const Pose& pose_c, const CartesianMotion& previous);
//! A twist after `previous`, judged like the twist of a pose.
Judged<CartesianMotion> judge_cartesian_velocity(const ArmSpec& spec, const Vec6& twist_c,
                                                 const CartesianMotion& previous);
//! An elbow after `previous`: joint-3 range and speed, acceleration, jerk, and a sign of +1 or -1 that
//! stays what it was.
Judged<ElbowMotion> judge_elbow(const ArmSpec& spec, const Vec2& elbow_c, const ElbowMotion& previous);
//! Torques after `previous`: within the rated torques and the torque rate.
Errors judge_torques(const ArmSpec& spec, const Vec7& tau_c, const Vec7& previous);

//! A first command that the arm takes as the motion's start: it must lie where the arm is commanded to be
//! (joints; pose by its translation and rotation angle; the elbow's joint-3 position).
Errors judge_joint_start(const Vec7& q_c, const Vec7& q_d);
Errors judge_cartesian_start(const Pose& pose_c, const Pose& pose_d);
Errors judge_elbow_start(const Vec2& elbow_c, double elbow_d);

//! The arm's own joint velocity limits at q [rad/s]: position-based where the arm has them.
Vec7 upper_joint_velocity(const ArmSpec& spec, const Vec7& q);
Vec7 lower_joint_velocity(const ArmSpec& spec, const Vec7& q);

}  // namespace korvex::sim
