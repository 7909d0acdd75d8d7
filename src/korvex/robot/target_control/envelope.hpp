#pragma once
// Joint-limit envelope: keeps a torque-controlled arm off its joint position limits and below its joint
// velocity limits. The goal side bounds each goal step, the torque side shapes each impedance torque.
#include <array>
#include <cstdint>
#include <utility>

#include "korvex/model/arm_specs.hpp"
#include "korvex/types.hpp"

namespace korvex {

//! Per-joint goal-step window from a previous goal.
struct StepBounds {
  Vec7 lower{};                         //!< most negative step allowed (<= 0) [rad]
  Vec7 upper{};                         //!< largest positive step allowed (>= 0) [rad]
  std::array<bool, 7> lower_braking{};  //!< the braking bound is the binding one towards the lower limit
  std::array<bool, 7> upper_braking{};  //!< ... towards the upper limit
};

//! v_b (torque fade starts) and v_l (barrier) per joint [rad/s].
struct VelocityThresholds {
  Vec7 fade_start{};
  Vec7 barrier{};
};

class JointEnvelope {
 public:
  static constexpr double kPeriod = 0.001;       //!< [s]
  static constexpr double kFadeWidth = 0.02;     //!< position fade and spring band start this far inside margin [rad]
  static constexpr std::uint32_t kSpringRampCycles = 500;

  JointEnvelope(ArmModel model, double margin, double joint_velocity_fraction, double velocity_barrier_fraction,
                const Vec7& torque_limits);

  //! Allowed speed towards the lower limit (first) and towards the upper limit (second) at q.
  std::pair<Vec7, Vec7> direction_bounds(const Vec7& q) const;
  //! Per-element minimum of the thresholds at q and at q + 0.001*dq.
  VelocityThresholds velocity_thresholds(const Vec7& q, const Vec7& dq) const;
  StepBounds goal_step_bounds(const Vec7& previous_goal) const;
  //! Uniform scale s = min(1, ratios); when s < 1 `candidate` becomes previous + s*(candidate - previous).
  static double scale_step(const Vec7& previous_goal, Vec7& candidate, const StepBounds& bounds);

  Vec7 fade_by_velocity(const Vec7& tau, const Vec7& dq, const VelocityThresholds& t) const;
  Vec7 fade_by_position(const Vec7& tau, const Vec7& q) const;
  Vec7 barrier_damping(const Vec7& dq, const VelocityThresholds& t) const;
  Vec7 limit_spring(const Vec7& q, std::uint32_t cycle_count) const;
  //! clamp(fade_by_position(fade_by_velocity(tau)) + barrier_damping + limit_spring, -limits, limits)
  Vec7 shape_torque(const Vec7& tau_impedance, const Vec7& q, const Vec7& dq, std::uint32_t cycle_count) const;

  double margin() const { return margin_; }
  const Vec7& lower() const { return lower_; }  //!< joint position limits of the model
  const Vec7& upper() const { return upper_; }
  const Vec7& torque_limits() const { return torque_limits_; }
  const Vec7& barrier_gains() const { return barrier_gain_; }

  //! Speed from which joint i still brakes within distance d (0 when d <= 0), capped at its velocity limit.
  double braking(std::size_t i, double d) const;

 private:
  double lower_direction_bound(std::size_t i, double q) const;
  double upper_direction_bound(std::size_t i, double q) const;
  void thresholds_at(const Vec7& q, const Vec7& dq, VelocityThresholds& out) const;

  const ArmSpec* spec_;
  double margin_;
  double joint_velocity_fraction_;
  double velocity_barrier_fraction_;
  Vec7 torque_limits_;
  Vec7 lower_;
  Vec7 upper_;
  Vec7 velocity_cap_{};
  Vec7 barrier_gain_{};
};

}  // namespace korvex
