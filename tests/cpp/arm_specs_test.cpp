// The per-model tables hold together: every reduced budget is the arm's own limit less its margin.
#include <gtest/gtest.h>

#include "korvex/model/arm_specs.hpp"

namespace korvex {
namespace {

constexpr double kMargin = 0.001;  // the shaping budgets' margin below the arm's limits
constexpr double kDt = 0.001;

// ZK1 velocities also leave room to brake from full acceleration for three lost commands.
double zk1_velocity_budget(double limit, double reduced_acceleration) {
  return limit - kMargin - 3 * kDt * reduced_acceleration;
}

TEST(ArmSpecs, ModelsAndVersions) {
  EXPECT_EQ(arm_model_of_version(5), ArmModel::ZK1);
  EXPECT_EQ(arm_model_of_version(10), ArmModel::ZK2);
  for (ArmModel m : {ArmModel::ZK2, ArmModel::ZK1}) {
    EXPECT_EQ(arm_model_of_version(kxp_version_of(m)), m);
    EXPECT_EQ(arm_spec(m).model, m);
  }
}

TEST(ArmSpecs, BudgetsAreTheArmsLimitsLessTheMargin) {
  for (ArmModel m : {ArmModel::ZK2, ArmModel::ZK1}) {
    SCOPED_TRACE(m == ArmModel::ZK2 ? "ZK2" : "ZK1");
    const ArmSpec& s = arm_spec(m);
    const ShapingLimits& b = s.shaping;
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_NEAR(b.joint_acceleration[j], s.joint_limits.acceleration[j] - kMargin, 1e-12) << j;
      EXPECT_NEAR(b.joint_jerk[j], s.joint_limits.jerk[j] - kMargin, 1e-9) << j;
      EXPECT_EQ(s.generator_limits.acceleration[j], b.joint_acceleration[j]) << j;
      EXPECT_EQ(s.generator_limits.jerk[j], b.joint_jerk[j]) << j;
      EXPECT_LT(s.joint_range.lower[j], s.joint_range.upper[j]) << j;
    }
    const struct {
      double reduced;
      RateLimits limits;
      double reduced_acceleration, reduced_jerk;
    } cartesian[] = {
        {b.translational_velocity, s.translation, b.translational_acceleration, b.translational_jerk},
        {b.rotational_velocity, s.rotation, b.rotational_acceleration, b.rotational_jerk},
        {b.elbow_velocity_upper, s.elbow, b.elbow_acceleration, b.elbow_jerk},
    };
    for (const auto& c : cartesian) {
      const double velocity = m == ArmModel::ZK1 ? zk1_velocity_budget(c.limits.velocity, c.reduced_acceleration)
                                                 : c.limits.velocity - kMargin;
      EXPECT_NEAR(c.reduced, velocity, 1e-12);
      EXPECT_NEAR(c.reduced_acceleration, c.limits.acceleration - kMargin, 1e-12);
      EXPECT_NEAR(c.reduced_jerk, c.limits.jerk - kMargin, 1e-9);
    }
    EXPECT_EQ(b.elbow_velocity_lower, -b.elbow_velocity_upper);
    EXPECT_NEAR(b.torque_rate, s.torque_rate - kMargin, 1e-12);
  }
}

TEST(ArmSpecs, JointVelocitiesOfEachModel) {
  // ZK2: the URDF's position-based limits, whose maximum speeds plan the motions.
  const ArmSpec& zk2 = kZk2Spec;
  ASSERT_TRUE(zk2.has_position_based_limits);
  for (std::size_t j = 0; j < 7; ++j) {
    const PositionBasedLimit& p = zk2.position_based_limits[j];
    EXPECT_EQ(p.velocity, zk2.joint_limits.velocity[j]) << j;
    EXPECT_EQ(zk2.generator_limits.velocity[j], zk2.joint_limits.velocity[j]) << j;
    EXPECT_LT(p.lower, p.upper) << j;
  }
  // ZK1: constant budgets below the arm's speeds.
  const ArmSpec& zk1 = kZk1Spec;
  EXPECT_FALSE(zk1.has_position_based_limits);
  for (std::size_t j = 0; j < 7; ++j) {
    EXPECT_NEAR(zk1.constant_joint_velocity[j],
                zk1_velocity_budget(zk1.joint_limits.velocity[j], zk1.shaping.joint_acceleration[j]), 1e-12)
        << j;
    EXPECT_EQ(zk1.generator_limits.velocity[j], zk1.constant_joint_velocity[j]) << j;
  }
}

}  // namespace
}  // namespace korvex
