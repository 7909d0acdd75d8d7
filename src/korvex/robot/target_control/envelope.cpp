/*
 * Shapes joint torques so the arm stays inside its joint position and velocity limits. For each
 * joint, velocity_thresholds derives a fade-start and a barrier speed from a direction bound and a
 * braking curve, at q and at q one period ahead, keeping the smaller. shape_torque fades the
 * impedance torque by speed and then by position, adds barrier damping and a limit spring, and
 * clamps the result to the torque limits. goal_step_bounds and scale_step separately cap how far a
 * goal may move in one cycle.
 */
#include "korvex/robot/target_control/envelope.hpp"

#include <algorithm>
#include <cmath>

namespace korvex {
namespace {

constexpr double kBarrierGain = 20.0;
// The torques the barrier gain is sized for; fixed, so that other default torque limits leave it alone.
constexpr Vec7 kNominalTorque{86, 86, 86, 86, 11.5, 11.5, 11.5};  // [Nm]
constexpr double kSpringStiffness = 12.5;  //!< times the torque limit, per rad of penetration
constexpr double kFadeGap = 0.15;          //!< fraction of the direction bound between v_b and v_l
constexpr double kBindingSlack = 1e-12;

double clamp01(double x) { return x > 1.0 ? 1.0 : (x > 0.0 ? x : 0.0); }  // NaN -> 0

}  // namespace

JointEnvelope::JointEnvelope(ArmModel model, double margin, double joint_velocity_fraction,
                             double velocity_barrier_fraction, const Vec7& torque_limits)
    : spec_(&arm_spec(model)),
      margin_(margin),
      joint_velocity_fraction_(joint_velocity_fraction),
      velocity_barrier_fraction_(velocity_barrier_fraction),
      torque_limits_(torque_limits),
      lower_(spec_->joint_range.lower),
      upper_(spec_->joint_range.upper) {
  // Lower torque limits than the nominal ones shrink the barrier gain.
  for (std::size_t i = 0; i < 7; ++i) {
    // With position-based limits the cap is that table's velocity less the tolerance; otherwise it
    // is the constant joint velocity.
    velocity_cap_[i] = spec_->has_position_based_limits
                           ? spec_->position_based_limits[i].velocity - spec_->position_based_tolerance
                           : spec_->constant_joint_velocity[i];
    // For example, a torque limit of 43 Nm on the first joint gives 20 * 0.5 = 10, while 100 Nm is
    // capped at the full 20.
    barrier_gain_[i] = kBarrierGain * std::min(torque_limits_[i] / kNominalTorque[i], 1.0);
  }
}

// Returns the speed from which the joint can still stop within distance d, sqrt(c^2 + a*d) - c,
// capped at velocity_cap_. For example, c = 0.5 and a*d = 2 give 1.0. It returns 0 for d <= 0 or
// NaN.
double JointEnvelope::braking(std::size_t i, double d) const {
  if (!(d > 0)) return 0;
  const double c = spec_->braking_softening[i];
  return std::min(velocity_cap_[i], std::sqrt(c * c + spec_->braking_deceleration[i] * d) - c);
}

// Gives the allowed speed toward the lower limit: sqrt(2*decel*(q - lower)) - offset, floored at
// 0, capped at the table velocity, then reduced by the tolerance and floored at 0 again.
double JointEnvelope::lower_direction_bound(std::size_t i, double q) const {
  if (!spec_->has_position_based_limits) return spec_->constant_joint_velocity[i];
  const PositionBasedLimit& p = spec_->position_based_limits[i];
  const double brake = std::max(std::sqrt(std::max(2 * p.deceleration * (q - p.lower), 0.0)) - p.offset, 0.0);
  return std::max(std::min(p.velocity, brake) - spec_->position_based_tolerance, 0.0);
}

double JointEnvelope::upper_direction_bound(std::size_t i, double q) const {
  if (!spec_->has_position_based_limits) return spec_->constant_joint_velocity[i];
  const PositionBasedLimit& p = spec_->position_based_limits[i];
  const double brake = std::max(std::sqrt(std::max(2 * p.deceleration * (p.upper - q), 0.0)) - p.offset, 0.0);
  return std::max(std::min(p.velocity, brake) - spec_->position_based_tolerance, 0.0);
}

std::pair<Vec7, Vec7> JointEnvelope::direction_bounds(const Vec7& q) const {
  std::pair<Vec7, Vec7> out;
  for (std::size_t i = 0; i < 7; ++i) {
    out.first[i] = lower_direction_bound(i, q[i]);
    out.second[i] = upper_direction_bound(i, q[i]);
  }
  return out;
}

void JointEnvelope::thresholds_at(const Vec7& q, const Vec7& dq, VelocityThresholds& out) const {
  for (std::size_t i = 0; i < 7; ++i) {
    // A zero velocity is treated as moving toward the upper limit.
    const bool towards_lower = dq[i] < 0;
    const double w = towards_lower ? lower_direction_bound(i, q[i]) : upper_direction_bound(i, q[i]);
    const double d = towards_lower ? q[i] - lower_[i] : upper_[i] - q[i];
    // x is measured from the point where the position fade reaches zero and y from the margin
    // itself, so y <= x.
    const double x = braking(i, d - (margin_ - kFadeWidth));
    const double y = braking(i, d - margin_);
    const double v_l = velocity_barrier_fraction_ * std::min(w, x);
    // The fade start stays at least kFadeGap * w below the barrier and never goes negative.
    const double v_b = std::max(std::min(joint_velocity_fraction_ * std::min(w, y), v_l - kFadeGap * w), 0.0);
    // Taking min with what is already in `out` lets a second call at another position only tighten
    // the thresholds.
    out.barrier[i] = std::min(out.barrier[i], v_l);
    out.fade_start[i] = std::min(out.fade_start[i], v_b);
  }
}

VelocityThresholds JointEnvelope::velocity_thresholds(const Vec7& q, const Vec7& dq) const {
  VelocityThresholds t;
  // HUGE_VAL makes the first thresholds_at call take its own values unchanged.
  t.barrier.fill(HUGE_VAL);
  t.fade_start.fill(HUGE_VAL);
  thresholds_at(q, dq, t);
  Vec7 ahead;
  // Predicts where the joint will be one period later at its current velocity, so the thresholds
  // also hold there.
  for (std::size_t i = 0; i < 7; ++i) ahead[i] = q[i] + kPeriod * dq[i];
  thresholds_at(ahead, dq, t);
  return t;
}

// Bounds are signed per-cycle goal steps: lower is <= 0 and upper is >= 0. Each step is limited by
// the direction bound and by braking distance to the margin, both evaluated one reach ahead.
StepBounds JointEnvelope::goal_step_bounds(const Vec7& g) const {
  StepBounds b;
  const double reach = kPeriod * joint_velocity_fraction_;
  for (std::size_t i = 0; i < 7; ++i) {
    // Direction bounds one step ahead of the goal, where the step would take it.
    const double w_lower = lower_direction_bound(i, g[i] - reach * lower_direction_bound(i, g[i]));
    const double w_upper = upper_direction_bound(i, g[i] + reach * upper_direction_bound(i, g[i]));

    const double d_lower = g[i] - lower_[i] - margin_;
    const double brake_lower = braking(i, d_lower - reach * braking(i, d_lower));
    // max(..., 0) gives a goal already inside the margin a zero step outward rather than a push
    // back.
    b.lower[i] = -std::min(reach * w_lower, std::max(std::min(d_lower, reach * brake_lower), 0.0));
    // Records whether the braking term, rather than the direction bound, sets the lower step
    // limit; kBindingSlack keeps near-equal values from counting.
    b.lower_braking[i] = reach * brake_lower < reach * w_lower - kBindingSlack;

    const double d_upper = upper_[i] - margin_ - g[i];
    const double brake_upper = braking(i, d_upper - reach * braking(i, d_upper));
    b.upper[i] = std::min(reach * w_upper, std::max(std::min(d_upper, reach * brake_upper), 0.0));
    b.upper_braking[i] = reach * brake_upper < reach * w_upper - kBindingSlack;
  }
  return b;
}

// Scales the whole step uniformly so it keeps its direction; s is the smallest bound-to-step
// ratio. For example, an upper bound of 0.01 with a step of 0.04 gives s = 0.25, and every joint's
// step is quartered.
double JointEnvelope::scale_step(const Vec7& previous_goal, Vec7& candidate, const StepBounds& bounds) {
  double s = 1.0;
  for (std::size_t i = 0; i < 7; ++i) {
    const double step = candidate[i] - previous_goal[i];
    if (step > bounds.upper[i]) s = std::min(s, bounds.upper[i] / step);
    if (step < bounds.lower[i]) s = std::min(s, bounds.lower[i] / step);
  }
  if (s < 1.0)
    for (std::size_t i = 0; i < 7; ++i) candidate[i] = previous_goal[i] + s * (candidate[i] - previous_goal[i]);
  return s;
}

Vec7 JointEnvelope::fade_by_velocity(const Vec7& tau, const Vec7& dq, const VelocityThresholds& t) const {
  Vec7 out = tau;
  for (std::size_t i = 0; i < 7; ++i) {
    const double speed = std::abs(dq[i]);
    // Only torque pushing in the direction of motion is faded; torque that opposes the motion
    // passes unchanged.
    if (tau[i] * dq[i] > 0 && t.fade_start[i] < speed) {
      const double span = t.barrier[i] - t.fade_start[i];
      // Full torque at fade_start, falling linearly to zero at the barrier. A non-positive span
      // cuts the torque outright.
      out[i] = span > 0 ? tau[i] * clamp01((t.barrier[i] - speed) / span) : 0.0;
    }
  }
  return out;
}

Vec7 JointEnvelope::fade_by_position(const Vec7& tau, const Vec7& q) const {
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i) {
    // Uses the distance to the limit the torque pushes toward. The factor is 1 at the margin and 0
    // once within margin - kFadeWidth of the limit.
    const double d = tau[i] < 0 ? q[i] - lower_[i] : upper_[i] - q[i];
    out[i] = tau[i] * clamp01((d - (margin_ - kFadeWidth)) / kFadeWidth);
  }
  return out;
}

Vec7 JointEnvelope::barrier_damping(const Vec7& dq, const VelocityThresholds& t) const {
  Vec7 out{};
  for (std::size_t i = 0; i < 7; ++i) {
    const double speed = std::abs(dq[i]);
    // Above the barrier, damping opposes the motion in proportion to the excess speed and is
    // capped at the joint's torque limit.
    if (speed > t.barrier[i])
      out[i] = -std::copysign(std::min((speed - t.barrier[i]) * barrier_gain_[i], torque_limits_[i]), dq[i]);
  }
  return out;
}

Vec7 JointEnvelope::limit_spring(const Vec7& q, std::uint32_t cycle_count) const {
  // The stiffness ramps linearly from zero at cycle 0 to full at kSpringRampCycles, so the spring
  // cannot kick in on the first cycle.
  const double ramp = static_cast<double>(std::min(cycle_count, kSpringRampCycles)) / kSpringRampCycles;
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i) {
    const double limit = torque_limits_[i];
    const double s = kSpringStiffness * ramp * limit;
    // The spring acts only past the point where the position fade has reached zero, and pushes
    // back toward the range.
    const double below = std::max(lower_[i] + margin_ - kFadeWidth - q[i], 0.0);
    const double above = std::max(q[i] - (upper_[i] - margin_ + kFadeWidth), 0.0);
    out[i] = std::min(s * below, limit) - std::min(s * above, limit);
  }
  return out;
}

Vec7 JointEnvelope::shape_torque(const Vec7& tau_impedance, const Vec7& q, const Vec7& dq,
                                 std::uint32_t cycle_count) const {
  const VelocityThresholds t = velocity_thresholds(q, dq);
  const Vec7 faded = fade_by_position(fade_by_velocity(tau_impedance, dq, t), q);
  const Vec7 damping = barrier_damping(dq, t);
  const Vec7 spring = limit_spring(q, cycle_count);
  Vec7 out;
  for (std::size_t i = 0; i < 7; ++i)
    out[i] = std::clamp(faded[i] + damping[i] + spring[i], -torque_limits_[i], torque_limits_[i]);
  return out;
}

}  // namespace korvex
