#pragma once
// Synchronisation: slowing the cruise of a profile so that it lasts as long as the longest axis.
#include <span>

#include "korvex/robot/target_control/otg/profile.hpp"

namespace korvex::otg {

namespace detail {
template <class T>
struct AxisTerms;
}

//! The slowest cruise tried, as a fraction of the time-optimal cruise velocity.
inline constexpr double kSlowestCruiseFactor = 1e-9;
//! Bisection steps on the cruise factor.
inline constexpr int kStretchBisections = 40;

//! The fastest slowed-down cruise that lasts at least `duration`; `profile` itself when none does.
OtgProfile stretch_profile(const OtgAxis& axis, const OtgProfile& profile, double duration);
//! The same for every axis at once (up to seven); profiles with zero cruise or long enough stay.
void stretch_all(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration);
//! The same where only the next `dt` of each profile is evaluated: a profile then may hold only what
//! that step runs through, and evaluates for `dt` exactly as the whole one does.
void stretch_for_step(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration, double dt);
//! The same with the terms the search left of every axis not at rest.
void stretch_for_step(std::span<const detail::AxisTerms<double>> terms, std::span<OtgProfile> profiles,
                      double duration, double dt);

}  // namespace korvex::otg
