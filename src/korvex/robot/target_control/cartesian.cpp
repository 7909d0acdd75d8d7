/*
 * Maps seven-element poses (position, then quaternion x, y, z, w) to six generator coordinates
 * relative to a reference pose and back again. It also splits the translational and rotational
 * norm budgets evenly over the axes.
 */
#include "korvex/robot/target_control/cartesian.hpp"

#include <Eigen/Geometry>
#include <cmath>

#include "korvex/model/rotation.hpp"
#include "korvex/robot/shaping.hpp"

namespace korvex {

OtgCoordinates<6> cartesian_coordinates(const std::array<double, 7>& target, const std::array<double, 7>& reference) {
  auto rotation = [](const std::array<double, 7>& pose) {
    // Eigen's quaternion constructor takes w first, while the array stores it last at index 6.
    return Eigen::Quaterniond(pose[6], pose[3], pose[4], pose[5]).normalized().toRotationMatrix();
  };
  const Eigen::Vector3d r = model::log_rotation(rotation(target) * rotation(reference).transpose());
  // The start coordinates are the reference position with zero rotation; the target rotation is
  // expressed relative to the reference.
  return {{reference[0], reference[1], reference[2], 0, 0, 0}, {target[0], target[1], target[2], r[0], r[1], r[2]}};
}

std::array<double, 7> cartesian_pose(const std::array<double, 6>& c, const std::array<double, 7>& reference) {
  const Eigen::Matrix3d R_reference =
      Eigen::Quaterniond(reference[6], reference[3], reference[4], reference[5]).normalized().toRotationMatrix();
  Eigen::Quaterniond q(model::exp_rotation(Eigen::Vector3d(c[3], c[4], c[5])) * R_reference);
  // q and -q are the same rotation; flipping keeps w non-negative so the output is unique.
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  return {c[0], c[1], c[2], q.x(), q.y(), q.z(), q.w()};
}

std::array<OtgLimits, 6> cartesian_axis_limits(const OtgLimits& translation, const OtgLimits& rotation) {
  constexpr double kInvSqrt3 = 0.5773502691896258;
  const double sqrt3 = std::sqrt(3.0);
  // For example, a translation velocity budget of 1.7 gives about 0.981 per axis, and three axes
  // at that speed together reach exactly 1.7.
  const OtgLimits t{translation.max_velocity * kInvSqrt3, translation.max_acceleration * kInvSqrt3,
                    translation.max_jerk * kInvSqrt3};
  const OtgLimits r{rotation.max_velocity * kRotationalLimitFactor / sqrt3,
                    rotation.max_acceleration * kRotationalLimitFactor / sqrt3,
                    rotation.max_jerk * kRotationalLimitFactor / sqrt3};
  return {t, t, t, r, r, r};
}

}  // namespace korvex
