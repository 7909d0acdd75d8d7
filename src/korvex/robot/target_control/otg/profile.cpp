/*
 * Non-template entry points into the generic profile math: building one axis's profile through a
 * chosen cruise velocity, and advancing an axis along a profile.
 */
#include "korvex/robot/target_control/otg/profile.hpp"

#include "korvex/robot/target_control/otg/profile_math.hpp"

namespace korvex {

namespace otg {

OtgProfile profile_for_cruise(const OtgAxis& x, double vc) {
  const detail::AxisTerms<double> c = detail::terms_of(x);
  return detail::profile_from(c, vc, detail::shape_of(c, vc));
}

double evaluate(OtgAxis& x, const OtgProfile& profile, double dt) { return detail::evaluate(x, profile, dt); }

}  // namespace otg
}  // namespace korvex
