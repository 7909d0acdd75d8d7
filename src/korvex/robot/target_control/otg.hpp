#pragma once
// Online jerk-limited trajectory generator: replans every cycle from the state it reached.
#include <array>
#include <cstddef>

#include "korvex/error.hpp"
#include "korvex/robot/target_control/otg/limits.hpp"
#include "korvex/robot/target_control/otg/profile.hpp"
#include "korvex/robot/target_control/otg/search.hpp"
#include "korvex/robot/target_control/otg/stretch.hpp"

namespace korvex {

//! N axes (7 joints or 6 Cartesian coordinates), optionally synchronised to arrive together.
template <std::size_t N>
class Otg {
 public:
  using Vector = std::array<double, N>;

  //! Axes at rest on the given positions.
  static Result<Otg> create(const std::array<OtgLimits, N>& limits, const Vector& positions, bool synchronise);

  //! New limits for every axis, state and targets kept; all or nothing.
  Status set_limits(const std::array<OtgLimits, N>& limits)
    requires(N == 6);
  //! Positions as given, velocities and accelerations clamped into the limits; all or nothing.
  Status set_state(const Vector& positions, const Vector& velocities, const Vector& accelerations);
  //! Refuses a non-finite target and keeps the previous ones.
  Status set_targets(const Vector& targets);

  //! Plans and advances every axis by dt [s]; dt <= 0 or non-finite changes nothing.
  Vector step(double dt);

  const OtgAxis& axis(std::size_t i) const { return axes_[i]; }
  Vector positions() const { return collect(&OtgAxis::position); }
  Vector velocities() const { return collect(&OtgAxis::velocity); }
  Vector accelerations() const { return collect(&OtgAxis::acceleration); }
  Vector targets() const { return collect(&OtgAxis::target); }
  bool synchronise() const { return synchronise_; }
  //! Off: every axis takes its own shortest profile (a brake, where arriving together means nothing).
  void set_synchronise(bool on) { synchronise_ = on; }

 private:
  Otg() = default;
  Vector collect(double OtgAxis::*field) const {
    Vector out;
    for (std::size_t i = 0; i < N; ++i) out[i] = axes_[i].*field;
    return out;
  }

  // Refreshes limit_terms_ from the axes' limits.
  void cache_limit_terms();

  std::array<OtgAxis, N> axes_{};
  std::array<otg::detail::LimitTerms, N> limit_terms_{};
  bool synchronise_ = true;
};

//! Where the axis comes to rest by the shortest jerk-limited stop from its state: jerk towards
//! braking up to the acceleration limit, then back to zero acceleration just as the velocity ends.
double stopping_position(const OtgAxis& axis);

using JointOtg = Otg<7>;
using CartesianOtg = Otg<6>;

extern template class Otg<6>;
extern template class Otg<7>;

//! Reference and target coordinates of one cycle.
template <std::size_t N>
struct OtgCoordinates {
  std::array<double, N> reference;
  std::array<double, N> target;
};

//! Joint mapping: the identity.
OtgCoordinates<7> joint_coordinates(const std::array<double, 7>& target, const std::array<double, 7>& reference);

}  // namespace korvex
