#pragma once
// Limits of one trajectory-generator axis, and the generator's message when they are unusable.
#include <string>

#include "korvex/error.hpp"

namespace korvex {

//! Limits of one trajectory-generator axis or one Cartesian budget (norm limits).
struct OtgLimits {
  double max_velocity = 0;
  double max_acceleration = 0;
  double max_jerk = 0;

  //! All three finite and greater than zero.
  bool valid() const;
  bool operator==(const OtgLimits&) const = default;
};

//! `OtgLimits { max_velocity: 0.3, max_acceleration: 0.5, max_jerk: 20.0 }`
std::string field_form(const OtgLimits& limits);

//! "otg: limits must be finite and positive and the position finite, got {limits} at {position}"
Error otg_limits_error(const OtgLimits& limits, double position);

}  // namespace korvex
