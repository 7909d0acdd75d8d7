/*
 * Checks target control options before a run and returns the first broken rule as an
 * invalid_argument status that names the field and the value it got. validate(ImpedanceOptions)
 * checks the impedance fields one after another. The joint and Cartesian overloads first check
 * their own rate budgets, then call validate_common for the backend, deviation, settle and
 * realtime fields, and finish with the posture check against the model's joint limits.
 */
#include "korvex/robot/target_control/tuning/validate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "korvex/format.hpp"
#include "korvex/robot/target_control/tuning/stability.hpp"

namespace korvex {
namespace {

bool finite_positive(double x) { return std::isfinite(x) && x > 0; }
bool finite_non_negative(double x) { return std::isfinite(x) && x >= 0; }
// NaN is outside every interval.
bool within(double x, double lo, double hi) { return x >= lo && x <= hi; }

Status invalid(std::string message) { return fail(Error::invalid_argument(std::move(message))); }

template <std::size_t N>
bool all_of(const std::array<double, N>& xs, bool (*pred)(double)) {
  return std::all_of(xs.begin(), xs.end(), pred);
}

// All 26 gain entries must be finite and non-negative; zero gains pass.
bool gains_valid(const ImpedanceGains& g) {
  return all_of(g.cartesian_stiffness, finite_non_negative) && all_of(g.cartesian_damping, finite_non_negative) &&
         all_of(g.joint_stiffness, finite_non_negative) && all_of(g.joint_damping, finite_non_negative);
}

// Each torque must lie in (0, kRatedTorques[i]] for its own joint; the negated form also rejects
// NaN.
bool torque_limits_valid(const std::array<double, 7>& t) {
  for (std::size_t i = 0; i < 7; ++i)
    if (!(std::isfinite(t[i]) && t[i] > 0 && t[i] <= kRatedTorques[i])) return false;
  return true;
}

// nullspace_gain and tolerance may be zero but damping may not. rotation_weight must lie in (0,
// 1], which NaN fails, and at least one iteration is needed.
bool ik_valid(const IkOptions& ik) {
  return finite_positive(ik.damping) && finite_non_negative(ik.nullspace_gain) && finite_non_negative(ik.tolerance) &&
         ik.rotation_weight > 0 && ik.rotation_weight <= 1 && ik.iterations >= 1;
}

Status validate_common(const TargetBackend& backend, double max_deviation, const Settle& settle,
                       const RealtimeConfig& realtime, ArmModel model) {
  if (backend.impedance) {
    const ImpedanceOptions& o = *backend.impedance;
    // The impedance options are checked before the gain bounds because gain_bounds needs a finite,
    // positive cutoff_frequency. On the robot backend neither check runs.
    if (auto s = validate(o); !s) return s;
    if (auto s = check_gain_bounds(o.gains, gain_bounds(model, o.cutoff_frequency)); !s) return s;
  }
  if (!finite_positive(max_deviation))
    return invalid("target control: max_deviation must be finite and positive, got " + fmt::number(max_deviation));
  if (!finite_positive(settle.tolerance) || settle.cycles < 1)
    return invalid("target control: settle needs a finite, positive tolerance and at least one cycle, got " +
                   field_form(settle));
  // Each realtime field is checked only when it is set.
  if (realtime.realtime_priority && (*realtime.realtime_priority < 1 || *realtime.realtime_priority > 99))
    return invalid("target control: realtime_priority must be within 1..=99, got " +
                   std::to_string(*realtime.realtime_priority));
  if (realtime.cpu && *realtime.cpu >= 1024)
    return invalid("target control: cpu must be below 1024, got " + std::to_string(*realtime.cpu));
  return {};
}

Status check_posture(const TargetBackend& backend, ArmModel model) {
  // There is nothing to check on the robot backend or when no posture is given.
  if (!backend.impedance || !backend.impedance->posture) return {};
  const ImpedanceOptions& o = *backend.impedance;
  // The margin passed on is never below 0.02 rad.
  return check_joint_configuration("posture", *o.posture, std::max(o.joint_position_margin, 0.02), model);
}

}  // namespace

Status validate(const ImpedanceOptions& o) {
  if (!gains_valid(o.gains))
    return invalid("target control: impedance gains must be finite and non-negative, got " + field_form(o.gains));
  if (!torque_limits_valid(o.torque_limits))
    return invalid("target control: torque_limits must be positive and at most the rated " + fmt::list(kRatedTorques) +
                   " Nm, got " + fmt::list(o.torque_limits));
  if (!finite_positive(o.cutoff_frequency))
    return invalid("target control: cutoff_frequency must be finite and positive, got " +
                   fmt::number(o.cutoff_frequency));
  // The negated form rejects NaN; there is no upper limit.
  if (!(std::isfinite(o.velocity_feedforward_cutoff) && o.velocity_feedforward_cutoff >= 1))
    return invalid("target control: velocity_feedforward_cutoff must be at least 1 Hz, got " +
                   fmt::number(o.velocity_feedforward_cutoff));
  if (!within(o.velocity_feedforward_gain, 0, 1))
    return invalid("target control: velocity_feedforward_gain must be within [0, 1], got " +
                   fmt::number(o.velocity_feedforward_gain));
  if (!finite_positive(o.leash.translation) || !finite_positive(o.leash.rotation) || !finite_positive(o.leash.joint))
    return invalid("target control: leash must be finite and positive, got " + field_form(o.leash));
  // Non-finite posture values stop here, before check_posture compares the posture with the joint
  // limits.
  if (o.posture && !all_of(*o.posture, [](double x) { return std::isfinite(x); }))
    return invalid("target control: posture must be finite, got " + fmt::list(*o.posture));
  if (!(o.joint_velocity_fraction > 0 && o.joint_velocity_fraction <= 1))
    return invalid("target control: joint_velocity_fraction must be in (0, 1], got " +
                   fmt::number(o.joint_velocity_fraction));
  // This check depends on the one above it. With the default joint_velocity_fraction of 0.7 the
  // barrier must lie in [0.7, 1], which the default 0.85 meets.
  if (!within(o.velocity_barrier_fraction, o.joint_velocity_fraction, 1))
    return invalid("target control: velocity_barrier_fraction must be in [joint_velocity_fraction, 1] = [" +
                   fmt::number(o.joint_velocity_fraction) + ", 1], got " + fmt::number(o.velocity_barrier_fraction));
  if (!within(o.joint_position_margin, 0.035, 0.5))
    return invalid("target control: joint_position_margin must be in [0.035, 0.5] rad, got " +
                   fmt::number(o.joint_position_margin));
  if (!ik_valid(o.ik))
    return invalid(
        "target control: ik needs a finite, positive damping, finite and non-negative nullspace_gain and tolerance, "
        "a rotation_weight within (0, 1], and at least one iteration, got " +
        field_form(o.ik));
  return {};
}

Status validate(const JointTargetOptions& o, ArmModel model) {
  if (o.limits) {
    // Each of the seven joint budgets must be valid, and the first invalid one fails.
    for (const OtgLimits& l : *o.limits)
      if (!l.valid()) return fail(otg_limits_error(l, 0));
  }
  // Posture comes last, after validate_common has already checked that its values are finite.
  if (auto s = validate_common(o.backend, o.max_deviation, o.settle, o.realtime, model); !s) return s;
  return check_posture(o.backend, model);
}

Status validate(const CartesianTargetOptions& o, ArmModel model) {
  // The translation budget is checked first, then rotation, then the angular deviation, then the
  // shared checks.
  if (!o.limits.valid()) return fail(otg_limits_error(o.limits, 0));
  if (!o.rotation_limits.valid())
    return invalid("target control: rotation_limits must be finite and positive, got " + field_form(o.rotation_limits));
  if (!finite_positive(o.max_angular_deviation))
    return invalid("target control: max_angular_deviation must be finite and positive, got " +
                   fmt::number(o.max_angular_deviation));
  if (auto s = validate_common(o.backend, o.max_deviation, o.settle, o.realtime, model); !s) return s;
  return check_posture(o.backend, model);
}

}  // namespace korvex
