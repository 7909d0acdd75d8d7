/*
 * Implements the online trajectory generator for six and seven axes, plus a closed-form stopping
 * position. `create` checks every axis's limits and position and caches per-axis limit terms.
 * `set_limits` refreshes that cache, while `set_state` and `set_targets` only replace state or
 * targets. Each `step` plans a time-optimal profile for every axis from its current state,
 * optionally stretches the profiles so all axes finish with the slowest, and advances the axes by
 * `dt`. `stopping_position` integrates a braking jerk pattern analytically and leaves the axis
 * unchanged.
 */
#include "korvex/robot/target_control/otg.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "korvex/format.hpp"
#include "korvex/types.hpp"
#include "korvex/robot/target_control/otg/profile_math.hpp"

namespace korvex {

template <std::size_t N>
Result<Otg<N>> Otg<N>::create(const std::array<OtgLimits, N>& limits, const Vector& positions, bool synchronise) {
  Otg g;
  g.synchronise_ = synchronise;
  for (std::size_t i = 0; i < N; ++i) {
    // Fails on the first bad axis, naming only that axis's limits and position; the partly filled
    // generator is discarded.
    if (!limits[i].valid() || !std::isfinite(positions[i])) return fail(otg_limits_error(limits[i], positions[i]));
    OtgAxis& a = g.axes_[i];
    a.max_velocity = limits[i].max_velocity;
    a.max_acceleration = limits[i].max_acceleration;
    a.max_jerk = limits[i].max_jerk;
    // The target equals the position, so a new generator is at rest and takes `step`'s rest
    // shortcut until a target is set.
    a.position = a.target = positions[i];
  }
  g.cache_limit_terms();
  return g;
}

template <std::size_t N>
void Otg<N>::cache_limit_terms() {
  for (std::size_t i = 0; i < N; ++i)
    limit_terms_[i] = otg::detail::limit_terms(axes_[i].max_acceleration, axes_[i].max_jerk);
}

template <std::size_t N>
Status Otg<N>::set_limits(const std::array<OtgLimits, N>& limits)
  requires(N == 6)
{
  // Every axis is checked before any is written, so a bad entry leaves all limits as they were.
  if (!std::all_of(limits.begin(), limits.end(), [](const OtgLimits& l) { return l.valid(); })) {
    std::string text = "[";
    for (std::size_t i = 0; i < N; ++i) text += (i ? ", " : "") + field_form(limits[i]);
    return fail(Error::invalid_argument("otg: limits must be finite and positive, got " + text + "]"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    axes_[i].max_velocity = limits[i].max_velocity;
    axes_[i].max_acceleration = limits[i].max_acceleration;
    axes_[i].max_jerk = limits[i].max_jerk;
  }
  cache_limit_terms();
  return {};
}

template <std::size_t N>
Status Otg<N>::set_state(const Vector& positions, const Vector& velocities, const Vector& accelerations) {
  if (!all_finite(positions) || !all_finite(velocities) || !all_finite(accelerations))
    return fail(Error::invalid_argument("otg: state must be finite, got " + fmt::list(positions) + ", " +
                                        fmt::list(velocities) + ", " + fmt::list(accelerations)));
  for (std::size_t i = 0; i < N; ++i) {
    OtgAxis& a = axes_[i];
    a.position = positions[i];
    // Clamping keeps the planner inside its limits; for example, a measured velocity of 0.5 with
    // `max_velocity` 0.3 becomes 0.3, while the position is kept exactly.
    a.velocity = std::clamp(velocities[i], -a.max_velocity, a.max_velocity);
    a.acceleration = std::clamp(accelerations[i], -a.max_acceleration, a.max_acceleration);
  }
  return {};
}

template <std::size_t N>
Status Otg<N>::set_targets(const Vector& targets) {
  if (!all_finite(targets))
    return fail(Error::invalid_argument("otg: target must be finite, got " + fmt::list(targets)));
  for (std::size_t i = 0; i < N; ++i) axes_[i].target = targets[i];
  return {};
}

template <std::size_t N>
typename Otg<N>::Vector Otg<N>::step(double dt) {
  static_assert(N <= otg::detail::kMaxAxes);
  if (!(std::isfinite(dt) && dt > 0)) return positions();
  // Every axis at rest on its target has a zero profile and lands where it is, as evaluating it would.
  if (std::all_of(axes_.begin(), axes_.end(), [](const OtgAxis& a) {
        return a.position == a.target && a.velocity == 0 && a.acceleration == 0;
      })) {
    for (OtgAxis& a : axes_) a.position = a.target, a.velocity = 0, a.acceleration = 0;
    return positions();
  }
  std::array<OtgProfile, N> profiles;
  std::array<otg::detail::AxisTerms<double>, N> terms;
  // Profiles are replanned from the current state on every step, so a changed target takes effect
  // at once.
  otg::plan_time_optimal(axes_, limit_terms_, profiles, terms);
  double longest = 0;
  for (const OtgProfile& p : profiles) longest = std::max(longest, p.duration());
  // Stretching applies only when the longest profile outlasts this step. For example, with
  // durations of 0.4 s and 1.2 s and `dt` of 0.001 s, the 0.4 s axis is stretched to 1.2 s.
  if (synchronise_ && dt < longest) otg::stretch_for_step(terms, profiles, longest, dt);
  Vector out;
  // `evaluate` advances each axis's state in place and returns its new position.
  for (std::size_t i = 0; i < N; ++i) out[i] = otg::detail::evaluate(axes_[i], profiles[i], dt);
  return out;
}

// Paired with the header's `extern template` declarations, these are the only instantiations.
template class Otg<6>;
template class Otg<7>;

double stopping_position(const OtgAxis& axis) {
  const double J = axis.max_jerk, A = axis.max_acceleration;
  double v = axis.velocity, a = axis.acceleration;
  // The direction to brake in: that of the velocity left once the acceleration is ramped to zero.
  const double d = v + a * std::abs(a) / (2 * J) >= 0 ? 1.0 : -1.0;
  // Flipping the signs by `d` lets the rest of the code treat every stop as braking with negative
  // jerk.
  v *= d;
  a *= d;
  double travelled = 0;
  const auto run = [&](double jerk, double t) {
    travelled += v * t + a * t * t / 2 + jerk * t * t * t / 6;
    v += a * t + jerk * t * t / 2;
    a += jerk * t;
  };
  // Down to `peak` and straight back to zero ends at rest when peak^2 = (a^2 + 2 J v) / 2.
  const double peak = -std::sqrt(std::max(0.0, (a * a + 2 * J * v) / 2));
  // If the needed peak is within the limit, the acceleration dips to `peak` and back. For example,
  // v = 1, a = 0, J = 10, A = 5 gives peak ≈ -3.16, two ramps of 0.316 s and a stop 0.316 further
  // on.
  if (peak >= -A) {
    run(-J, std::max(0.0, (a - peak) / J));
    run(J, -peak / J);
  } else {
    run(-J, std::max(0.0, (a + A) / J));
    // Holds -A until the velocity left is A²/(2J), which is exactly what the final ramp from -A
    // back to zero removes.
    run(0, std::max(0.0, (v - A * A / (2 * J)) / A));
    run(J, A / J);
  }
  return axis.position + d * travelled;
}

OtgCoordinates<7> joint_coordinates(const std::array<double, 7>& target, const std::array<double, 7>& reference) {
  // Returns the reference and target unchanged.
  return {reference, target};
}

}  // namespace korvex
