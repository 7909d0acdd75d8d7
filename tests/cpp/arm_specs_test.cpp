// The per-model tables hold together: every reduced budget is the arm's own limit less its margin.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <random>

#include "korvex/model/arm_specs.hpp"
#include "korvex/model/dynamics.hpp"
#include "korvex/model/kinematics.hpp"

namespace korvex {
namespace {

// Checks that each arm model's spec table holds together. Version numbers map to models and back.
// The shaping budgets sit the margin below the arm's joint, Cartesian, elbow and torque-rate
// limits, and the generator limits reuse those budgets. The least inertias lie at most 20 % below
// the smallest values sampled from the built-in dynamics over each model's joint range. The tests
// only read shared tables and model functions, so they need no set-up and no call order.
constexpr double kMargin = 0.001;  // the shaping budgets' margin below the arm's limits
// One cycle's length in seconds, which turns a reduced acceleration into the velocity room kept
// for braking.
constexpr double kDt = 0.001;

// ZK1 velocities also leave room to brake from full acceleration for three lost commands.
double zk1_velocity_budget(double limit, double reduced_acceleration) {
  // With a limit of 2.0 and a reduced acceleration of 10, the budget is 2.0 - 0.001 - 3 * 0.001 *
  // 10 = 1.969.
  return limit - kMargin - 3 * kDt * reduced_acceleration;
}

TEST(ArmSpecs, ModelsAndVersions) {
  // Version 5 belongs to ZK1 and version 10 to ZK2; the loop below then checks that each model's
  // own version maps back to it and that its spec names it.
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
      // The jerk check allows a looser tolerance than the acceleration check for rounding in the
      // subtraction.
      EXPECT_NEAR(b.joint_acceleration[j], s.joint_limits.acceleration[j] - kMargin, 1e-12) << j;
      EXPECT_NEAR(b.joint_jerk[j], s.joint_limits.jerk[j] - kMargin, 1e-9) << j;
      // The generator limits must equal the shaping budgets exactly, not just nearly.
      EXPECT_EQ(s.generator_limits.acceleration[j], b.joint_acceleration[j]) << j;
      EXPECT_EQ(s.generator_limits.jerk[j], b.joint_jerk[j]) << j;
      EXPECT_LT(s.joint_range.lower[j], s.joint_range.upper[j]) << j;
    }
    // Pairs each Cartesian and elbow budget with the arm's rate limits, so one loop checks
    // translation, rotation and elbow alike.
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
      // Only ZK1 velocities also keep the three-cycle braking room; ZK2 velocities are the limit
      // less the margin.
      const double velocity = m == ArmModel::ZK1 ? zk1_velocity_budget(c.limits.velocity, c.reduced_acceleration)
                                                 : c.limits.velocity - kMargin;
      EXPECT_NEAR(c.reduced, velocity, 1e-12);
      EXPECT_NEAR(c.reduced_acceleration, c.limits.acceleration - kMargin, 1e-12);
      EXPECT_NEAR(c.reduced_jerk, c.limits.jerk - kMargin, 1e-9);
    }
    // The elbow's lower velocity bound must mirror the upper one.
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

// The least inertias bound the gains, so the table must not exceed what the model gives anywhere in the
// joint range (both models share the built-in inertials; the simulated arm adds the motor inertia).
TEST(ArmSpecs, LeastInertiasHoldOverTheJointRange) {
  // Both models are checked against the same built-in dynamics; they differ here only in their
  // joint ranges and motor inertias.
  const model::NativeBackend model = model::NativeBackend::builtin_zk1();
  std::mt19937_64 rng(29);
  for (ArmModel m : {ArmModel::ZK2, ArmModel::ZK1}) {
    const ArmSpec& s = arm_spec(m);
    std::array<double, 7> joint;
    // Starting at 1e9 lets the first sample set each minimum.
    joint.fill(1e9);
    double mass = 1e9, inertia = 1e9;
    // The fixed seed makes the 4000 sampled configurations the same on every run.
    for (int n = 0; n < 4000; ++n) {
      Vec7 q;
      for (std::size_t j = 0; j < 7; ++j)
        q[j] = std::uniform_real_distribution<double>(s.joint_range.lower[j], s.joint_range.upper[j])(rng);
      const model::Mat7 raw = model::mass_matrix(model, q, {}, {}, 0);
      Eigen::Matrix<double, 7, 7> M = Eigen::Map<const Eigen::Matrix<double, 7, 7>>(raw.data());
      M.diagonal() += Eigen::Map<const Eigen::Matrix<double, 7, 1>>(s.motor_inertia.data());
      // The inverse comes from a Cholesky solve, which needs M symmetric positive definite; 1 /
      // Mi(j, j) is the inertia felt at joint j while the other joints move freely.
      const Eigen::Matrix<double, 7, 7> Mi = M.llt().solve(Eigen::Matrix<double, 7, 7>::Identity());
      for (std::size_t j = 0; j < 7; ++j) joint[j] = std::min(joint[j], 1 / Mi(j, j));
      Pose tool = model::kIdentityPose;
      // Index 14 is the z translation of the column-major tool transform, so the end effector is
      // pushed out along its z axis by up to kToolReach.
      tool[14] = std::uniform_real_distribution<double>(0, kToolReach)(rng);
      const model::Jacobian raw_j = model::zero_jacobian(model, model::Frame::EndEffector, q, tool);
      const Eigen::Matrix<double, 6, 7> J = Eigen::Map<const Eigen::Matrix<double, 6, 7>>(raw_j.data());
      const auto largest = [&](const Eigen::Matrix<double, 3, 7>& rows) {
        // J * Mi * J^T is the inverse of the operational-space inertia, so the reciprocal of its
        // largest eigenvalue is the smallest effective mass or inertia over all directions.
        return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(rows * Mi * rows.transpose()).eigenvalues().maxCoeff();
      };
      mass = std::min(mass, 1 / largest(J.topRows<3>()));
      inertia = std::min(inertia, 1 / largest(J.bottomRows<3>()));
    }
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_LE(s.least_joint_inertia[j], joint[j]) << j;
      // The 0.8 floor keeps the table close to the sampled minimum, so the gain bounds stay
      // useful.
      EXPECT_GT(s.least_joint_inertia[j], 0.8 * joint[j]) << j;  // not so low that the bounds say little
    }
    EXPECT_LE(s.least_end_effector_mass, mass);
    EXPECT_GT(s.least_end_effector_mass, 0.8 * mass);
    EXPECT_LE(s.least_end_effector_inertia, inertia);
    EXPECT_GT(s.least_end_effector_inertia, 0.8 * inertia);
  }
}

}  // namespace
}  // namespace korvex
