#pragma once
// The time-optimal profile of each axis: full speed either way, else a bisection on the cruise
// velocity between breakpoints where the shortfall changes sign.
#include <span>

#include "korvex/robot/target_control/otg/profile.hpp"

namespace korvex::otg {

//! The bisection on the cruise velocity stops below this fraction of the velocity limit.
inline constexpr double kCruiseTolerance = 1e-10;
//! Halving 2V down to kCruiseTolerance·V takes 35 steps; the cap only guards subnormal limits.
inline constexpr int kMaxBisectionSteps = 200;

namespace detail {
template <class T>
struct AxisTerms;

// What the profiles need of an axis's limits alone, worked out once per change of the limits.
struct LimitTerms {
  double peaked;   // the least radicand whose root reaches A, or NaN
  double ramp, stop_offset;  // A/J, A²/J
};
}  // namespace detail

//! Fastest profile that brings `axis` to rest on its target.
OtgProfile time_optimal_profile(const OtgAxis& axis);
//! The same for every axis at once (up to seven); `profiles` has one entry per axis.
void plan_time_optimal(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles);
//! The same, leaving in `terms` what the stretch needs again of every axis not at rest; `limits`
//! holds `limit_terms` of every axis.
void plan_time_optimal(std::span<const OtgAxis> axes, std::span<const detail::LimitTerms> limits,
                       std::span<OtgProfile> profiles, std::span<detail::AxisTerms<double>> terms);

}  // namespace korvex::otg
