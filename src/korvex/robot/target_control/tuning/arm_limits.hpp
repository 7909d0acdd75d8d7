#pragma once
// Readers of the arm tables for target control: joint budgets, position ranges, rated torques.
#include <array>
#include <cstdint>
#include <string_view>

#include "korvex/error.hpp"
#include "korvex/model/arm_specs.hpp"
#include "korvex/robot/target_control/tuning/options.hpp"

namespace korvex {

//! Rated torques, the upper bound of `torque_limits` (both models share them) [Nm].
inline constexpr std::array<double, 7> kRatedTorques = kZk2Spec.rated_torque;
static_assert(kZk1Spec.rated_torque == kRatedTorques);

//! Per-joint velocity, acceleration and jerk limits of the model [rad/s, rad/s^2, rad/s^3].
const std::array<OtgLimits, 7>& joint_limit_table(ArmModel model);
//! The joint budget: every entry of the table times `fraction`.
std::array<OtgLimits, 7> joint_budget(ArmModel model, double fraction);
inline const JointRange& joint_range(ArmModel model) { return arm_spec(model).joint_range; }

//! Fails for the first joint outside [lower + margin, upper - margin]; `name` is "posture" or "target".
Status check_joint_configuration(std::string_view name, const std::array<double, 7>& q, double margin,
                                 ArmModel model);

}  // namespace korvex
