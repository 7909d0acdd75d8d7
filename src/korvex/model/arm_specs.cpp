#include "korvex/model/arm_specs.hpp"

namespace korvex {

ArmModel arm_model_of_version(std::uint16_t kxp_version) {
  return kxp_version == 5 ? ArmModel::ZK1 : ArmModel::ZK2;
}

}  // namespace korvex
