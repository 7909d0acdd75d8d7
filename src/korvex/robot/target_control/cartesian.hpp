#pragma once
// The Cartesian target control's view of the generator: six axes (position and rotation vector)
// and the per-axis share of the two norm budgets.
#include <array>

#include "korvex/robot/target_control/otg.hpp"

namespace korvex {

//! Cartesian mapping of poses (x, y, z, qx, qy, qz, qw): positions, and the rotation vector of
//! R_target * R_reference^T (the reference orientation maps to zero rotation).
OtgCoordinates<6> cartesian_coordinates(const std::array<double, 7>& target, const std::array<double, 7>& reference);

//! The pose (x, y, z, qx, qy, qz, qw, w >= 0) of Cartesian coordinates relative to `reference`: the
//! inverse of cartesian_coordinates' target mapping.
std::array<double, 7> cartesian_pose(const std::array<double, 6>& coordinates, const std::array<double, 7>& reference);

//! Per-axis limits of the Cartesian budgets: each translation axis gets budget/sqrt(3), each rotation
//! axis kRotationalLimitFactor*budget/sqrt(3), so that all three together stay within the norm.
std::array<OtgLimits, 6> cartesian_axis_limits(const OtgLimits& translation, const OtgLimits& rotation);

}  // namespace korvex
