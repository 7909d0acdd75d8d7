/*
 * Runs the Cartesian impedance controller's cycle. Each call measures joints and tool, applies
 * live tuning, anchors on the first cycle and re-expresses poses after a tool change. It then
 * leashes the previous goal pose to the measured end effector, checks deviation and feeds the
 * follower. The follower takes the reference as position and quaternion and returns a position and
 * a rotation vector applied onto the reference rotation. The inverse kinematics turn that pose
 * into a joint goal, whose filtered difference quotient gives the goal velocity. After the restart
 * bookkeeping updates, the joint goal becomes torques through the shared cycle steps.
 */
#include "korvex/robot/target_control/torque/pose.hpp"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "korvex/robot/target_control/cycle_record.hpp"
#include "korvex/robot/target_control/torque/cycle_steps.hpp"

namespace korvex {
namespace {

constexpr double kDt = 0.001;           // [s]
// Below this cutoff the goal velocity passes through a first-order low-pass.
constexpr double kUnfiltered = 1000.0;  // a goal-velocity cutoff at or above this does not filter [Hz]

using Eigen::Matrix3d;
using Eigen::Vector3d;

// Bitwise comparison, so any change, even the sign of a zero, counts as a different tool.
bool same_bits(const Pose& a, const Pose& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// x/0 counts as +inf; a quotient that is not a number is left out.
double leash_quotient(double leash, double distance) {
  // E.g. a 0.05 m leash at 0.2 m gives 0.25; a zero distance never limits, and inf over inf yields
  // NaN, which is mapped to no limit.
  if (distance == 0.0) return std::numeric_limits<double>::infinity();
  const double q = leash / distance;
  return std::isnan(q) ? std::numeric_limits<double>::infinity() : q;
}

TargetValues target_of(const model::RigidTransform& X) {
  // The quaternion is normalized so the follower receives a unit rotation.
  const Eigen::Vector4d q = model::quaternion_of(X.R).normalized();
  return {X.p[0], X.p[1], X.p[2], q[0], q[1], q[2], q[3]};
}

BlockedDirection fresh_direction(const ik::BlockedDirection& d) { return {d.valid, d.direction, d.mask}; }

}  // namespace

Result<PoseImpedanceController> PoseImpedanceController::create(const CartesianTargetOptions& options, ArmModel arm,
                                                                std::shared_ptr<const model::ModelBackend> model,
                                                                TargetShared& shared, FirstCycleSender first_cycle) {
  if (!options.backend.impedance)
    return fail(Error::invalid_argument("korvex target control: the Cartesian impedance controller needs impedance "
                                        "options"));
  // The follower's six axes take their limits from the translation and rotation limits of the
  // options.
  auto follower = Follower<6>::create(cartesian_axis_limits(options.limits, options.rotation_limits), options.settle,
                                      shared, std::move(first_cycle));
  if (!follower) return fail(std::move(follower.error()));
  return PoseImpedanceController(std::move(*follower), options, arm, std::move(model), shared);
}

PoseImpedanceController::PoseImpedanceController(Follower<6> follower, const CartesianTargetOptions& options,
                                                 ArmModel arm, std::shared_ptr<const model::ModelBackend> model,
                                                 TargetShared& shared)
    : follower_(std::move(follower)),
      impedance_(*options.backend.impedance),
      max_deviation_(options.max_deviation),
      max_angular_deviation_(options.max_angular_deviation),
      model_(std::move(model)),
      ik_(*model_, arm, impedance_),
      restart_(arm_spec(arm).joint_range, impedance_.joint_position_margin, options.settle.tolerance,
               cartesian_axis_limits(options.limits, options.rotation_limits)),
      envelope_(arm, impedance_.joint_position_margin, impedance_.joint_velocity_fraction,
                impedance_.velocity_barrier_fraction, impedance_.torque_limits),
      shared_(&shared),
      cycle_hook_(options.cycle_hook),
      q_(range_middle(envelope_)) {
  // Without live tuning tuning_ stays empty and apply_tuning returns at once.
  if (live_tuning_availability(options))
    tuning_.emplace(tuning_values_of(impedance_, options.limits, options.rotation_limits), shared.tuning.sequence(),
                    gain_bounds(arm, impedance_.cutoff_frequency));
}

model::RigidTransform PoseImpedanceController::ee(const Vec7& q, const Pose& F_T_EE) const {
  model::RigidTransform X = model::transform_of(model_->ee_pose(q, F_T_EE));
  // Projecting onto the nearest rotation keeps log_rotation and the quaternion conversion on an
  // orthonormal matrix.
  X.R = model::nearest_rotation(X.R);
  return X;
}

void PoseImpedanceController::take_measurement(const RobotState& state) {
  measure_joints(state, anchor_ != PoseAnchor::NotAnchored, q_, dq_);
  // A tool that is not finite would spoil every pose: the last finite one stands for it.
  if (all_finite(state.F_T_EE)) F_T_EE_ = state.F_T_EE;
  // Each transform falls back on its own last finite value.
  if (all_finite(state.EE_T_K)) EE_T_K_ = state.EE_T_K;
}

void PoseImpedanceController::anchor_on(const RobotState& state) {
  // terms_.measured must already hold this cycle's pose, which operator() sets before calling
  // here.
  const model::RigidTransform& E = terms_.measured;
  previous_goal_ = E;
  terms_.reference = E;
  // The start comes from the robot's O_T_EE, the same source deviates reads, and only falls back
  // on the model pose when O_T_EE is not finite.
  if (all_finite(state.O_T_EE)) {
    start_ = model::transform_of(state.O_T_EE);
    start_.R = model::nearest_rotation(start_.R);
  } else {
    start_ = E;
  }
  // Without a configured posture the anchored joints serve as the posture handed to the inverse
  // kinematics.
  posture_ = impedance_.posture ? *impedance_.posture : q_;
  ik_.anchor(q_, F_T_EE_, EE_T_K_, posture_);
  // Clearing the previous joint goal makes the first goal velocity after anchoring zero and resets
  // the filter.
  previous_q_goal_.reset();
  velocity_filter_ = {};
  restart_.reset();
  anchor_ = PoseAnchor::Following;
}

// The joint goal stays where it was; the poses that lead to it are re-expressed for the new tool.
void PoseImpedanceController::change_tool() {
  const Eigen::Map<const Eigen::Matrix4d> F_old(ik_.F_T_EE().data());
  const Eigen::Map<const Eigen::Matrix4d> F_new(F_T_EE_.data());
  const double det = F_old.determinant();
  // D is the offset from the old tool to the new one; a singular old tool leaves the start pose
  // where it is.
  const Eigen::Matrix4d D = det == 0.0 ? Eigen::Matrix4d::Identity() : Eigen::Matrix4d(F_old.inverse() * F_new);
  ik_.update_tool(F_T_EE_, EE_T_K_);
  // start_ moves by D in its own frame: p' = p + R d and R' = R D_R, renormalized.
  start_.p = start_.R * D.topRightCorner<3, 1>() + start_.p;
  start_.R = model::nearest_rotation(start_.R * D.topLeftCorner<3, 3>());
  // The goal pose is recomputed from the IK's current joint goal with the new tool, so the joint
  // goal does not jump.
  previous_goal_ = ee(ik_.q(), F_T_EE_);
  // A held pose is replaced too, so holding continues at the same joints.
  if (anchor_ == PoseAnchor::Holding) hold_ = previous_goal_;
}

void PoseImpedanceController::leash() {
  const model::RigidTransform& E = terms_.measured;
  // Holding leashes toward the held pose; following leashes toward the previous goal.
  const model::RigidTransform& P = anchor_ == PoseAnchor::Holding ? hold_ : previous_goal_;
  const Vector3d dp = P.p - E.p;
  const Vector3d theta = model::log_rotation(P.R * E.R.transpose());
  // One factor scales translation and rotation together, e.g. 0.05 m over 0.1 m and 0.2 rad over
  // 0.1 rad give s = 0.5.
  const double s = std::min({leash_quotient(impedance_.leash.translation, dp.norm()),
                             leash_quotient(impedance_.leash.rotation, theta.norm()), 1.0});
  if (s >= 1.0) {
    terms_.reference = P;
    terms_.leash_cut = {0.0, 0.0};
  } else {
    // From the measured pose, position moves linearly and rotation along the rotation vector
    // theta.
    terms_.reference.p = E.p + s * dp;
    terms_.reference.R = model::exp_rotation(s * theta) * E.R;
    // E.g. 0.1 m at s 0.5 records a 0.05 m cut.
    terms_.leash_cut = {dp.norm() * (1.0 - s), theta.norm() * (1.0 - s)};
  }
}

bool PoseImpedanceController::deviates(const RobotState& state) {
  // Read straight from the robot's column-major O_T_EE, translation in entries 12 to 14, to match
  // the start pose source.
  const Vector3d p(state.O_T_EE[12], state.O_T_EE[13], state.O_T_EE[14]);
  const Matrix3d R = Eigen::Map<const Eigen::Matrix4d>(state.O_T_EE.data()).topLeftCorner<3, 3>();
  const double angle = model::log_rotation(R * start_.R.transpose()).norm();
  const double distance = (p - start_.p).norm();
  // Translation is checked first, so when both limits are exceeded only the distance is noted as
  // the freeze cause.
  if (distance > max_deviation_) {
    follower_.note_freeze_cause({distance, max_deviation_, "max_deviation", "m"});
    return true;
  }
  if (angle > max_angular_deviation_) {
    follower_.note_freeze_cause({angle, max_angular_deviation_, "max_angular_deviation", "rad"});
    return true;
  }
  return false;
}

void PoseImpedanceController::apply_tuning() {
  if (!tuning_ || !tuning_->cycle(shared_->tuning)) return;
  const TunedSettings s = tuning_->settings();
  impedance_.gains = s.gains;
  impedance_.ik.damping = s.ik_damping;
  impedance_.ik.nullspace_gain = s.ik_nullspace_gain;
  impedance_.velocity_feedforward_gain = s.velocity_feedforward_gain;
  impedance_.velocity_feedforward_cutoff = s.velocity_feedforward_cutoff;
  ik_.set_options(impedance_.ik);
  // The restart bookkeeping takes the new axis limits only when the generator accepted them.
  if (follower_.generator().set_limits(s.axis_limits)) restart_.update_limits(s.axis_limits);
}

Torques PoseImpedanceController::operator()(const RobotState& state, std::uint64_t) {
  take_measurement(state);
  apply_tuning();
  const Vec7& q = q_;
  const Vec7& dq = dq_;
  // Computed before anchoring because anchor_on and leash both read it.
  terms_.measured = ee(q, F_T_EE_);

  if (anchor_ == PoseAnchor::NotAnchored) anchor_on(state);
  // Any bit difference from the tool the IK holds re-expresses the poses before leashing.
  if (!same_bits(F_T_EE_, ik_.F_T_EE()) || !same_bits(EE_T_K_, ik_.EE_T_K())) change_tool();
  leash();
  terms_.freeze_requested = deviates(state);

  // A replacement prepared by the restart bookkeeping last cycle overrides the generator's
  // velocities and accelerations while its positions stay.
  if (restart_.replacement().pending) {
    Otg<6>& otg = follower_.generator();
    (void)otg.set_state(otg.positions(), restart_.replacement().velocities, restart_.replacement().accelerations);
    restart_.take_replacement();
  }
  const model::RigidTransform& reference = terms_.reference;
  // A stall reported by the restart bookkeeping is passed to the follower along with the freeze
  // request.
  const FollowerOutput<6> out =
      follower_cycle(follower_, state, target_of(reference), terms_.freeze_requested, restart_.stalled());

  if (out.finished) {
    if (anchor_ != PoseAnchor::Holding) {
      anchor_ = PoseAnchor::Holding;
      // hold_ is captured only on the first finished cycle.
      hold_ = reference;
    }
    terms_.goal = reference;
  } else {
    assert(anchor_ != PoseAnchor::NotAnchored && "anchored before goal");
    const Vector3d rotation(out.positions[3], out.positions[4], out.positions[5]);
    terms_.goal.p = Vector3d(out.positions[0], out.positions[1], out.positions[2]);
    // The follower's rotation outputs form a rotation vector applied on the left of the reference
    // rotation.
    terms_.goal.R = model::exp_rotation(rotation) * reference.R;
  }
  // Provisional; restart_step below returns the previous goal that is kept for the next cycle.
  previous_goal_ = terms_.goal;

  const Vec7 q_goal = ik_.solve(terms_.goal);
  const ik::IkReport& report = ik_.report();

  Vec7 v{};
  // Zero on the first cycle after anchoring and on every finished cycle.
  if (previous_q_goal_ && !out.finished) {
    const double cutoff = impedance_.velocity_feedforward_cutoff;
    // alpha = dt / (RC + dt) with RC = 1 / (2 pi f); e.g. 50 Hz gives RC about 3.18 ms and alpha
    // about 0.239.
    const double alpha = kDt / (1.0 / (2.0 * std::numbers::pi * cutoff) + kDt);
    for (std::size_t i = 0; i < 7; ++i) {
      v[i] = (q_goal[i] - (*previous_q_goal_)[i]) / kDt;
      // At or above kUnfiltered the raw difference quotient is used; otherwise it is blended with
      // last cycle's output.
      if (cutoff < kUnfiltered) v[i] = alpha * v[i] + (1.0 - alpha) * velocity_filter_[i];
    }
  }
  // Stored even when zero, so the filter restarts from rest after a finish or an anchoring.
  velocity_filter_ = v;
  // The old joint goal is saved for the restart inputs before being overwritten.
  const std::optional<Vec7> before = previous_q_goal_;
  previous_q_goal_ = q_goal;

  RestartInputs in;
  in.reference = reference;
  in.goal = terms_.goal;
  in.q_goal = q_goal;
  in.previous_q_goal = before;
  in.ik_scale = report.scale;
  in.limit_codes = report.codes;
  in.translation = fresh_direction(report.translation);
  in.rotation = fresh_direction(report.rotation);
  in.push = report.push;
  in.F_T_EE = ik_.F_T_EE();
  previous_goal_ = restart_step(restart_, out, in, *model_);

  // A measured load that is not finite leaves out the terms it spoils.
  model::Jacobian J = model_->ee_zero_jacobian(q, F_T_EE_);
  if (!all_finite(J)) J.fill(0.0);
  const Vec7 coriolis = coriolis_or_zero(*model_, q, dq, state);
  terms_.law = joint_goal_law(J, q_goal, v, q, dq, impedance_, coriolis);

  Torques command;
  command.tau_J = shaped_torques(envelope_, terms_.law.total, q, dq, cycle_count_);

  terms_.q_goal = q_goal;
  terms_.goal_velocity = v;
  terms_.torque = command.tau_J;
  terms_.ik = report;
  terms_.restart_scale = restart_.restart_scale();
  terms_.blocked = restart_.blocked();
  terms_.stalled = restart_.stalled();

  // finish_count_ advances only while the follower reports done.
  if (out.done) command.motion_finished = FinishRule::finished(dq, finish_count_);
  if (cycle_hook_) {
    assert(anchor_ != PoseAnchor::NotAnchored && "anchored before sent");
    cycle_hook_(CycleRecord{state, command.tau_J, command.motion_finished, nullptr, &terms_});
  }
  // The envelope and hook saw the count from before this increment.
  count_saturating(cycle_count_);
  return command;
}

}  // namespace korvex
