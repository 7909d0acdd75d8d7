#pragma once
// Small fixed-size values every layer speaks: joint vectors, Cartesian vectors, poses.
#include <array>
#include <cmath>
#include <span>

namespace korvex {

using Vec7 = std::array<double, 7>;   //!< one value per joint, joint order 1 to 7
using Vec6 = std::array<double, 6>;   //!< x, y, z, then three rotational components
using Vec3 = std::array<double, 3>;
using Vec2 = std::array<double, 2>;
using Mat3 = std::array<double, 9>;   //!< column-major
using Pose = std::array<double, 16>;  //!< column-major homogeneous transform, translation in 12-14

//! Every value finite (no NaN, no infinity).
inline bool all_finite(std::span<const double> xs) {
  for (const double x : xs)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace korvex
