#include "korvex/model/arm_specs.hpp"

#include <cmath>

namespace korvex {

ArmModel arm_model_of_version(std::uint16_t kxp_version) {
  return kxp_version == 5 ? ArmModel::ZK1 : ArmModel::ZK2;
}

FlangeReach flange_reach(ArmModel) {
  // Both models share one geometry. The radius is the sum of the joint origins' offsets from joint 2 on
  // (joint 3 to the flange), which no rotation lengthens: an upper bound, never short of a reachable pose.
  static const double radius = 0.316 + 0.0825 + std::hypot(0.0825, 0.384) + 0.088 + 0.107;
  return {{0.0, 0.0, 0.333}, radius};
}

}  // namespace korvex
