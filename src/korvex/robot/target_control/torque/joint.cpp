/*
 * Runs the joint impedance controller's cycle. Each call measures the joints, anchors on the first
 * cycle, leashes the previous goal to the measured joints and checks deviation from the start. It
 * then feeds the follower, scales the follower's step into the envelope and turns the goal into
 * torques through the shared cycle steps. Across cycles it carries the anchor state, the last and
 * held goals, and a generator replacement that scale_goal prepares for the next call. terms_
 * records every intermediate for the cycle hook and last_cycle.
 */
#include "korvex/robot/target_control/torque/joint.hpp"

#include <algorithm>
#include <cmath>

#include "korvex/robot/target_control/cycle_record.hpp"
#include "korvex/robot/target_control/torque/cycle_steps.hpp"

namespace korvex {
namespace {

// One control cycle; dividing a goal step by it gives the goal velocity.
constexpr double kDt = 0.001;          // [s]
constexpr double kBoundSlack = 1e-12;  // a step this close to its bound meets it [rad]

}  // namespace

Result<JointImpedanceController> JointImpedanceController::create(const std::array<OtgLimits, 7>& budget,
                                                                  const JointTargetOptions& options, ArmModel arm,
                                                                  std::shared_ptr<const model::ModelBackend> model,
                                                                  TargetShared& shared,
                                                                  FirstCycleSender first_cycle) {
  // The constructor dereferences the impedance options, so creation fails first when they are
  // absent.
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
      cycle_hook_(options.cycle_hook),
      q_(range_middle(envelope_)) {
  const ImpedanceGains& g = impedance_.gains;
  const auto nonzero = [](double x) { return x != 0; };
  // This controller never changes its gains after construction, so whether J is needed is decided
  // once.
  uses_jacobian_ = impedance_.project_joint_gains || std::ranges::any_of(g.cartesian_stiffness, nonzero) ||
                   std::ranges::any_of(g.cartesian_damping, nonzero);
}

void JointImpedanceController::scale_goal(const FollowerOutput<7>& out) {
  const Vec7& g = last_goal_;
  Vec7 goal = out.positions;
  // Bounds are taken around the previous goal, not the measured q, so consecutive goal steps chain
  // inside the envelope.
  const StepBounds bounds = envelope_.goal_step_bounds(g);
  // goal may be shortened toward g by scale_step; s below 1 marks that it was.
  const double s = JointEnvelope::scale_step(g, goal, bounds);
  terms_.codes.fill(kLimitFree);
  terms_.scale = 1.0;
  if (s < 1.0) {
    terms_.scale = s;
    bool braking = false;
    for (std::size_t i = 0; i < 7; ++i) {
      const double wanted = out.positions[i] - g[i];
      const double step = goal[i] - g[i];
      // A joint is coded only when it stepped in the wanted direction and reached its bound within
      // kBoundSlack, e.g. wanted 0.002 with an upper bound of 0.001 and a step of 0.001 gets an
      // upper code.
      if (wanted > 0 && step >= bounds.upper[i] - kBoundSlack)
        terms_.codes[i] = bounds.upper_braking[i] ? kLimitBrakingUpper : kLimitVelocityUpper;
      else if (wanted < 0 && step <= bounds.lower[i] + kBoundSlack)
        terms_.codes[i] = bounds.lower_braking[i] ? kLimitBrakingLower : kLimitVelocityLower;
      // One braking joint switches every joint to the stricter acceleration rule below.
      braking = braking || terms_.codes[i] == kLimitBrakingUpper || terms_.codes[i] == kLimitBrakingLower;
    }
    // The generator continues from what the arm was allowed to do, keeping only the decelerations.
    for (std::size_t i = 0; i < 7; ++i) {
      const double v = s * out.velocities[i];
      const double a = out.accelerations[i];
      replace_velocity_[i] = v;
      // While braking, only accelerations opposing the scaled velocity survive; otherwise any that
      // do not speed it up survive. E.g. v 0.1 with a -2 keeps -2, and v 0.1 with a 2 gives 0; v 0
      // keeps a only when not braking.
      const bool keep = braking ? v * a < 0 : !(v * a > 0);
      replace_acceleration_[i] = keep ? a : 0.0;
    }
    // operator() applies this in the next call, before follower_cycle.
    replace_pending_ = true;
  }
  // E.g. a scaled step of 0.0005 rad gives 0.5 rad/s.
  for (std::size_t i = 0; i < 7; ++i) terms_.goal_velocity[i] = (goal[i] - g[i]) / kDt;
  terms_.goal = goal;
  // The scaled goal, not the generator's position, becomes the base for the next cycle's bounds
  // and leash.
  last_goal_ = goal;
}

Torques JointImpedanceController::operator()(const RobotState& state, std::uint64_t) {
  measure_joints(state, anchor_ != AnchorState::NotAnchored, q_, dq_);
  const Vec7& q = q_;
  const Vec7& dq = dq_;
  const double leash = impedance_.leash.joint;

  // The first cycle pins the start, last goal and limit terms to the measured joints and drops any
  // replacement.
  if (anchor_ == AnchorState::NotAnchored) {
    anchor_ = AnchorState::Anchored;
    start_ = q;
    last_goal_ = q;
    terms_.scale = 1.0;
    terms_.codes.fill(kLimitFree);
    replace_pending_ = false;
  }
  // After the follower finishes, the fixed held goal is leashed; before that, the last scaled goal
  // is.
  const Vec7& unleashed = anchor_ == AnchorState::Holding ? held_goal_ : last_goal_;
  terms_.leash_excess = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    const double ahead = unleashed[i] - q[i];
    // A goal more than leash ahead of q is pulled back to exactly leash away on the same side,
    // e.g. leash 0.1 and ahead -0.25 give q - 0.1 with an excess of 0.15.
    if (std::abs(ahead) > leash) {
      terms_.leash_excess = std::max(terms_.leash_excess, std::abs(ahead) - leash);
      leashed_goal_[i] = q[i] + std::copysign(leash, ahead);
    } else {
      leashed_goal_[i] = unleashed[i];
    }
  }

  double deviation = 0;
  int farthest = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    // farthest is tested before deviation is raised, so it names the joint that set the maximum; a
    // tie keeps the earlier joint.
    if (std::abs(q[i] - start_[i]) > deviation) farthest = static_cast<int>(i);
    deviation = std::max(deviation, std::abs(q[i] - start_[i]));
  }
  // Deviation is measured from the anchored joints, so a large enough drift asks the follower to
  // freeze.
  terms_.freeze_requested = deviation > max_deviation_;
  if (terms_.freeze_requested)
    follower_.note_freeze_cause({deviation, max_deviation_, "max_deviation", "rad", farthest});
  // The generator keeps its positions but takes last cycle's scaled velocities and filtered
  // accelerations.
  if (replace_pending_) {
    Otg<7>& otg = follower_.generator();
    (void)otg.set_state(otg.positions(), replace_velocity_, replace_acceleration_);
    replace_pending_ = false;
  }

  const FollowerOutput<7> out = follower_cycle(follower_, state, leashed_goal_, terms_.freeze_requested, false);

  if (out.finished) {
    // held_goal_ is captured only on the first finished cycle; later finished cycles reuse it.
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
  const Vec7 coriolis = coriolis_or_zero(*model_, q, dq, state);
  terms_.law = joint_goal_law(J, terms_.goal, terms_.goal_velocity, q, dq, impedance_, coriolis);

  Torques command;
  command.tau_J = shaped_torques(envelope_, terms_.law.total, q, dq, cycle_count_);
  terms_.torque = command.tau_J;

  // finish_count_ advances only on cycles where the follower reports done.
  if (out.done) command.motion_finished = FinishRule::finished(dq, finish_count_);
  if (cycle_hook_) cycle_hook_(CycleRecord{state, command.tau_J, command.motion_finished, &terms_});
  // The envelope and hook see the count from before this increment, so the first cycle passes 0.
  count_saturating(cycle_count_);
  return command;
}

}  // namespace korvex
