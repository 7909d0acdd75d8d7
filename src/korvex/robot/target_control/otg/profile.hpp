#pragma once
// One axis of the trajectory generator and its seven-phase plan.
#include <array>

namespace korvex {

//! One scalar axis.
struct OtgAxis {
  double max_velocity = 0;
  double max_acceleration = 0;
  double max_jerk = 0;
  double position = 0;
  double velocity = 0;
  double acceleration = 0;
  double target = 0;  //!< position to reach, at rest
};

//! A span of constant jerk.
struct OtgPhase {
  double jerk = 0;
  double duration = 0;  //!< [s]
};

//! Plan of one axis: reach the cruise velocity (phases 1-3), cruise (4), stop (5-7).
struct OtgProfile {
  std::array<OtgPhase, 7> phases{};
  double cruise_velocity = 0;
  //! Target minus the end position without cruise.
  double shortfall = 0;

  double duration() const {
    double t = 0;
    for (const OtgPhase& ph : phases) t += ph.duration;
    return t;
  }
};

namespace otg {

//! A shortfall smaller than this [m or rad] needs no cruise.
inline constexpr double kCruiseShortfall = 1e-9;

//! The profile of `axis` through cruise velocity `vc`.
OtgProfile profile_for_cruise(const OtgAxis& axis, double vc);
//! Advances `axis` along `profile` by `dt` and returns the new position.
double evaluate(OtgAxis& axis, const OtgProfile& profile, double dt);

}  // namespace otg
}  // namespace korvex
