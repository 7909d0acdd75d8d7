#include "korvex/robot/target_control/torque/joint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "korvex/robot/target_control/cycle_record.hpp"

namespace korvex {
namespace {

constexpr double kDt = 0.001;                       // [s]
constexpr double kBoundSlack = 1e-12;               // a step this close to its bound meets it [rad]
constexpr Vec3 kGravityEarth{0.0, 0.0, -9.81};      // [m/s^2]; Coriolis torques do not depend on it

void saturating_increment(std::uint32_t& count) {
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

Result<JointImpedanceController> JointImpedanceController::create(const std::array<OtgLimits, 7>& budget,
                                                                  const JointTargetOptions& options, ArmModel arm,
                                                                  std::shared_ptr<const model::ModelBackend> model,
                                                                  TargetShared& shared,
                                                                  FirstCycleSender first_cycle) {
  if (!options.backend.impedance)
    return fail(Error::invalid_argument("korvex target control: the joint impedance controller needs impedance "
                                        "options"));
  auto follower = Follower<7>::create(budget, options.settle, shared, std::move(first_cycle));
  if (!follower) return fail(std::move(follower.error()));
  return JointImpedanceController(std::move(*follower), options, arm, std::move(model));
}

JointImpedanceController::JointImpedanceController(Follower<7> follower, const JointTargetOptions& options,
                                                   ArmModel arm, std::shared_ptr<const model::ModelBackend> model)
    : follower_(std::move(follower)),
      impedance_(*options.backend.impedance),
      max_deviation_(options.max_deviation),
      envelope_(arm, impedance_.joint_position_margin, impedance_.joint_velocity_fraction,
                impedance_.velocity_barrier_fraction, impedance_.torque_limits),
      model_(std::move(model)),
      cycle_hook_(options.cycle_hook) {
  const ImpedanceGains& g = impedance_.gains;
  const auto nonzero = [](double x) { return x != 0; };
  uses_jacobian_ = impedance_.project_joint_gains || std::ranges::any_of(g.cartesian_stiffness, nonzero) ||
                   std::ranges::any_of(g.cartesian_damping, nonzero);
  // Until a finite measurement arrives, a joint is taken in the middle of its range at rest.
  for (std::size_t i = 0; i < 7; ++i) q_[i] = 0.5 * (envelope_.lower()[i] + envelope_.upper()[i]);
}

void JointImpedanceController::take_measurement(const RobotState& state) {
  for (std::size_t i = 0; i < 7; ++i) {
    if (std::isfinite(state.q[i]))
      q_[i] = state.q[i];
    else if (anchor_ == AnchorState::NotAnchored && std::isfinite(state.q_d[i]))
      q_[i] = state.q_d[i];
    if (std::isfinite(state.dq[i])) dq_[i] = state.dq[i];
  }
}

void JointImpedanceController::scale_goal(const FollowerOutput<7>& out) {
  const Vec7& g = last_goal_;
  Vec7 goal = out.positions;
  const StepBounds bounds = envelope_.goal_step_bounds(g);
  const double s = JointEnvelope::scale_step(g, goal, bounds);
  terms_.codes.fill(kLimitFree);
  terms_.scale = 1.0;
  if (s < 1.0) {
    terms_.scale = s;
    bool braking = false;
    for (std::size_t i = 0; i < 7; ++i) {
      const double wanted = out.positions[i] - g[i];
      const double step = goal[i] - g[i];
      if (wanted > 0 && step >= bounds.upper[i] - kBoundSlack)
        terms_.codes[i] = bounds.upper_braking[i] ? kLimitBrakingUpper : kLimitVelocityUpper;
      else if (wanted < 0 && step <= bounds.lower[i] + kBoundSlack)
        terms_.codes[i] = bounds.lower_braking[i] ? kLimitBrakingLower : kLimitVelocityLower;
      braking = braking || terms_.codes[i] == kLimitBrakingUpper || terms_.codes[i] == kLimitBrakingLower;
    }
    // The generator continues from what the arm was allowed to do, keeping only the decelerations.
    for (std::size_t i = 0; i < 7; ++i) {
      const double v = s * out.velocities[i];
      const double a = out.accelerations[i];
      replace_velocity_[i] = v;
      const bool keep = braking ? v * a < 0 : !(v * a > 0);
      replace_acceleration_[i] = keep ? a : 0.0;
    }
    replace_pending_ = true;
  }
  for (std::size_t i = 0; i < 7; ++i) terms_.goal_velocity[i] = (goal[i] - g[i]) / kDt;
  terms_.goal = goal;
  last_goal_ = goal;
}

Torques JointImpedanceController::operator()(const RobotState& state, std::uint64_t) {
  take_measurement(state);
  const Vec7& q = q_;
  const Vec7& dq = dq_;
  const double leash = impedance_.leash.joint;

  if (anchor_ == AnchorState::NotAnchored) {
    anchor_ = AnchorState::Anchored;
    start_ = q;
    last_goal_ = q;
    terms_.scale = 1.0;
    terms_.codes.fill(kLimitFree);
    replace_pending_ = false;
  }
  const Vec7& unleashed = anchor_ == AnchorState::Holding ? held_goal_ : last_goal_;
  terms_.leash_excess = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    const double ahead = unleashed[i] - q[i];
    if (std::abs(ahead) > leash) {
      terms_.leash_excess = std::max(terms_.leash_excess, std::abs(ahead) - leash);
      leashed_goal_[i] = q[i] + std::copysign(leash, ahead);
    } else {
      leashed_goal_[i] = unleashed[i];
    }
  }

  double deviation = 0;
  for (std::size_t i = 0; i < 7; ++i) deviation = std::max(deviation, std::abs(q[i] - start_[i]));
  terms_.freeze_requested = deviation > max_deviation_;
  if (replace_pending_) {
    Otg<7>& otg = follower_.generator();
    (void)otg.set_state(otg.positions(), replace_velocity_, replace_acceleration_);
    replace_pending_ = false;
  }

  const FollowerOutput<7> out = follower_cycle(follower_, state, leashed_goal_, terms_.freeze_requested, false);

  if (out.finished) {
    if (anchor_ != AnchorState::Holding) {
      held_goal_ = leashed_goal_;
      anchor_ = AnchorState::Holding;
    }
    terms_.goal = leashed_goal_;
    terms_.goal_velocity = {};
    terms_.scale = 1.0;
    terms_.codes.fill(kLimitFree);
  } else {
    scale_goal(out);
  }

  // A measured load or end-effector frame that is not finite leaves out the terms it spoils. Without
  // Cartesian gains and projection the law does not read J.
  model::Jacobian J{};
  if (uses_jacobian_) {
    J = model_->ee_zero_jacobian(q, state.F_T_EE);
    if (!all_finite(J)) J.fill(0.0);
  }
  Vec7 coriolis = model_->coriolis(q, dq, state.I_total, state.F_x_Ctotal, kGravityEarth, state.m_total);
  if (!all_finite(coriolis)) coriolis.fill(0.0);

  Vec7 e_q;
  for (std::size_t i = 0; i < 7; ++i) e_q[i] = terms_.goal[i] - q[i];
  const Vec7 e_v = velocity_error(terms_.goal_velocity, dq, impedance_.velocity_feedforward,
                                  impedance_.velocity_feedforward_gain);
  terms_.law = impedance_law(J, e_q, e_v, impedance_.gains, impedance_.project_joint_gains, impedance_.ik.damping,
                             coriolis, impedance_.torque_limits);

  Torques command;
  command.tau_J = envelope_.shape_torque(terms_.law.total, q, dq, cycle_count_);
  for (double& t : command.tau_J)
    if (!std::isfinite(t)) t = 0.0;
  terms_.torque = command.tau_J;

  if (out.done) {
    bool still = true;
    for (std::size_t i = 0; i < 7; ++i) still = still && std::abs(dq[i]) < kStillVelocity;
    const std::uint32_t before = finish_count_;
    saturating_increment(finish_count_);
    command.motion_finished = still || before >= kMaxFinishCycles;
  }
  if (cycle_hook_) cycle_hook_(CycleRecord{state, command.tau_J, command.motion_finished, &terms_});
  saturating_increment(cycle_count_);
  return command;
}

}  // namespace korvex
