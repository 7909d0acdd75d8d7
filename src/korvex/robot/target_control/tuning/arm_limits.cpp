/*
 * Builds the joint generator limit tables of both arm models from their specs at compile time. It
 * serves those tables, budgets scaled from them, and a check of a joint configuration against the
 * model's position limits narrowed by a margin.
 */
#include "korvex/robot/target_control/tuning/arm_limits.hpp"

#include <string>

#include "korvex/format.hpp"

namespace korvex {
namespace {

constexpr std::array<OtgLimits, 7> otg_table(const JointRateLimits& l) {
  std::array<OtgLimits, 7> out{};
  for (std::size_t i = 0; i < 7; ++i) out[i] = {l.velocity[i], l.acceleration[i], l.jerk[i]};
  return out;
}

constexpr std::array<OtgLimits, 7> kZk2Table = otg_table(kZk2Spec.generator_limits);
constexpr std::array<OtgLimits, 7> kZk1Table = otg_table(kZk1Spec.generator_limits);

}  // namespace

const std::array<OtgLimits, 7>& joint_limit_table(ArmModel model) {
  // Any model other than ZK1 gets the ZK2 table.
  return model == ArmModel::ZK1 ? kZk1Table : kZk2Table;
}

// Scales a copy; the shared table stays unchanged.
std::array<OtgLimits, 7> joint_budget(ArmModel model, double fraction) {
  std::array<OtgLimits, 7> out = joint_limit_table(model);
  for (auto& l : out) {
    l.max_velocity *= fraction;
    l.max_acceleration *= fraction;
    l.max_jerk *= fraction;
  }
  return out;
}

Status check_joint_configuration(std::string_view name, const std::array<double, 7>& q, double margin,
                                 ArmModel model) {
  const JointRange& range = joint_range(model);
  for (std::size_t i = 0; i < 7; ++i) {
    const double low = range.lower[i] + margin;
    const double high = range.upper[i] - margin;
    // A NaN joint fails both comparisons and is reported as outside the range.
    if (q[i] >= low && q[i] <= high) continue;
    return fail(Error::invalid_argument("target control: the " + std::string(name) + " puts joint " +
                                        std::to_string(i + 1) + " at " + fmt::number(q[i]) + " rad, outside [" +
                                        fmt::number(low) + ", " + fmt::number(high) + "] (" + fmt::number(margin) +
                                        " rad inside the arm's limits)"));
  }
  return {};
}

}  // namespace korvex
