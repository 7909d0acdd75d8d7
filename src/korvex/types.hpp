#pragma once
// Small fixed-size values every layer speaks: joint vectors, Cartesian vectors, poses.
#include <array>

namespace korvex {

using Vec7 = std::array<double, 7>;   //!< one value per joint, joint order 1 to 7
using Vec6 = std::array<double, 6>;   //!< x, y, z, then three rotational components
using Vec3 = std::array<double, 3>;
using Vec2 = std::array<double, 2>;
using Mat3 = std::array<double, 9>;   //!< column-major
using Pose = std::array<double, 16>;  //!< column-major homogeneous transform, translation in 12-14

}  // namespace korvex
