/*
 * Checks trajectory-generator limits and formats them for error messages. `valid` requires each of
 * the three limits to be finite and above zero, so zero, negative, NaN and infinite values all
 * fail. Both error texts reuse `field_form`'s layout.
 */
#include "korvex/robot/target_control/otg/limits.hpp"

#include <cmath>

#include "korvex/format.hpp"

namespace korvex {
namespace {

// A NaN fails both tests, and infinity fails the first.
bool finite_positive(double x) { return std::isfinite(x) && x > 0; }

}  // namespace

bool OtgLimits::valid() const {
  return finite_positive(max_velocity) && finite_positive(max_acceleration) && finite_positive(max_jerk);
}

std::string field_form(const OtgLimits& l) {
  return "OtgLimits { max_velocity: " + fmt::list_number(l.max_velocity) +
         ", max_acceleration: " + fmt::list_number(l.max_acceleration) + ", max_jerk: " + fmt::list_number(l.max_jerk) +
         " }";
}

Error otg_limits_error(const OtgLimits& limits, double position) {
  return Error::invalid_argument("otg: limits must be finite and positive and the position finite, got " +
                                 field_form(limits) + " at " + fmt::number(position));
}

}  // namespace korvex
