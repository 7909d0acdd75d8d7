#pragma once
// The MuJoCo document of a scene: the arm built from its own description, its hand, the scene's bodies.
#include <Eigen/Core>
#include <string>
#include <vector>
#include <string_view>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/model/native_backend.hpp"

namespace korvex::sim {

//! Radius of the capsules around the links, as the 3D view draws them [m].
inline constexpr double kLinkRadius = 0.045;
//! Collision bits: the arm's geoms touch the scene's but not each other.
inline constexpr int kArmContype = 2;
inline constexpr int kArmConaffinity = 1;

//! Mass [kg], centre of mass [m] and inertia about it [kg m^2] of the arm's moving bodies (link1..link7,
//! hand) in their frames. The identified link inertias need not be physical (MuJoCo's compiler refuses
//! those), so the document carries the nearest physical ones and the world puts these back.
struct BodyInertial {
  std::string body;
  double mass = 0;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::Matrix3d I = Eigen::Matrix3d::Zero();
};
std::vector<BodyInertial> arm_inertials(const model::NativeBackend& arm);

//! "tabletop", "empty" or the path of an MJCF file whose bodies stand beside the arm. InvalidArgument
//! for an unknown name, an unreadable file or a reserved name in it.
Result<std::string> scene_mjcf(const model::NativeBackend& arm, const ArmSpec& spec, std::string_view scene);

}  // namespace korvex::sim
