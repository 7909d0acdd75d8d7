/*
 * Checks forward kinematics and Jacobians of the built-in zk1 model, and of a URDF copy of it with
 * tilted axes. Poses are 16-entry column-major homogeneous matrices, converted with `pose_of` and
 * `transform_of`. The frame-generic `pose`, `zero_jacobian` and `body_jacobian` are compared with
 * the named backend methods, with central differences of the pose, and with chained per-joint
 * local transforms. Configurations come from a fixed seed and always begin with the all-zero
 * configuration.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "korvex/model/builtin_zk1.hpp"
#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"

namespace korvex::model {
namespace {

// Built once on first use and shared by every test.
const NativeBackend& zk1() {
  static const NativeBackend model = NativeBackend::builtin_zk1();
  return model;
}

// Element 0 is always the zero configuration, followed by `count` random ones, so
// `configurations(1)[1]` is the first random one.
std::vector<Vec7> configurations(int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> angle(-2.8, 2.8);
  std::vector<Vec7> qs{Vec7{}};
  for (int i = 0; i < count; ++i) {
    Vec7 q;
    for (double& x : q) x = angle(rng);
    qs.push_back(q);
  }
  return qs;
}

// A tool and a stiffness frame with rotations and offsets in every axis.
Pose transform(const Eigen::Vector3d& rotation, const Eigen::Vector3d& translation) {
  // `rotation` is a rotation vector passed to `exp_rotation`.
  return pose_of(RigidTransform{exp_rotation(rotation), translation});
}
const Pose kTool = transform({0.2, -0.4, 0.7}, {0.01, -0.02, 0.1034});
const Pose kStiffness = transform({-0.5, 0.1, 0.3}, {0.05, 0.03, -0.02});

// Rows 0..2 are linear velocity and rows 3..5 angular, as the numeric columns below are assembled.
Eigen::Matrix<double, 6, 7> matrix(const Jacobian& J) { return Eigen::Map<const Eigen::Matrix<double, 6, 7>>(J.data()); }

// Iterates over `a`, so `b` must be at least as long.
double max_difference(std::span<const double> a, std::span<const double> b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(ModelKinematics, FrameNames) {
  // Each listed name must map back to its own frame index.
  for (std::size_t i = 0; i < kFrameCount; ++i) EXPECT_EQ(frame_from_name(kFrameNames[i]), static_cast<Frame>(i));
  // Lookups are exact and case-sensitive: a trailing space, a different case, or joint0 and joint8
  // all fail.
  for (const char* name : {"Flange", "joint0", "joint8", "EE", "", "ee "}) EXPECT_FALSE(frame_from_name(name)) << name;
}

TEST(ModelKinematics, Zk1FlangeAtZero) {
  // At zero, the flange is flipped about x, with rotation diag(1, −1, −1), and sits at (0.088, 0,
  // 0.926).
  const RigidTransform F = transform_of(zk1().flange_pose(Vec7{}));
  EXPECT_LT((F.R - Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix()).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((F.p - Eigen::Vector3d(0.088, 0, 0.926)).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(ModelKinematics, Zk1FirstJointJacobian) {
  for (const Vec7& q : configurations(5)) {
    const auto J = matrix(zk1().joint_zero_jacobian(q, 1));
    // Only joint 1 moves the joint-1 frame, and its origin lies on its own z axis, so the only
    // non-zero entry is the unit angular rate about z.
    EXPECT_EQ(J.rightCols<6>(), (Eigen::Matrix<double, 6, 6>::Zero()));
    EXPECT_EQ(J.col(0).head<5>(), (Eigen::Matrix<double, 5, 1>::Zero()));
    EXPECT_NEAR(J(5, 0), 1.0, 1e-15);
  }
}

TEST(ModelKinematics, JointNumberIsClamped) {
  const NativeBackend& m = zk1();
  const Vec7 q = configurations(1)[1];
  // Joint numbers below 1 act as 1, and numbers above 7 act as 7.
  const struct { int given, used; } cases[] = {{0, 1}, {-3, 1}, {8, 7}, {9, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(m.joint_pose(q, c.given), m.joint_pose(q, c.used)) << c.given;
    EXPECT_EQ(m.joint_zero_jacobian(q, c.given), m.joint_zero_jacobian(q, c.used)) << c.given;
    EXPECT_EQ(m.joint_body_jacobian(q, c.given), m.joint_body_jacobian(q, c.used)) << c.given;
  }
}

TEST(ModelKinematics, AbsentTransformsAndBottomRow) {
  const NativeBackend& m = zk1();
  for (const Vec7& q : configurations(3)) {
    // Identity tool and stiffness transforms must reproduce the flange exactly.
    EXPECT_EQ(m.ee_pose(q, kIdentityPose), m.flange_pose(q));
    EXPECT_EQ(m.stiffness_pose(q, kIdentityPose, kIdentityPose), m.flange_pose(q));
    EXPECT_EQ(m.ee_zero_jacobian(q, kIdentityPose), m.flange_zero_jacobian(q));

    Pose tool = kTool, stiffness = kStiffness;
    // Entries 3, 7, 11 and 15 form the bottom row; garbage there must leave every result
    // unchanged, so that row is never read.
    for (Pose* p : {&tool, &stiffness}) (*p)[3] = 5, (*p)[7] = -1, (*p)[11] = 2, (*p)[15] = 0;
    EXPECT_EQ(m.stiffness_pose(q, tool, stiffness), m.stiffness_pose(q, kTool, kStiffness));
    EXPECT_EQ(m.stiffness_body_jacobian(q, tool, stiffness), m.stiffness_body_jacobian(q, kTool, kStiffness));
    // ee = flange * F_T_EE, and the flange ignores both transforms.
    const RigidTransform ee = transform_of(m.flange_pose(q)) * transform_of(kTool);
    EXPECT_LT(max_difference(m.ee_pose(q, kTool), pose_of(ee)), 1e-15);
    // The Flange frame ignores both transforms.
    EXPECT_EQ(pose(m, Frame::Flange, q, kTool, kStiffness), m.flange_pose(q));
  }
}

// Every column of the zero Jacobian against central differences of the pose; the body Jacobian
// is the zero Jacobian seen from the frame.
TEST(ModelKinematics, JacobiansMatchPoseDifferences) {
  const NativeBackend& m = zk1();
  // The 1e-8 tolerance below covers the central-difference error at this step.
  constexpr double h = 1e-6;
  for (const Vec7& q : configurations(4)) {
    for (std::size_t f = 0; f < kFrameCount; ++f) {
      const Frame frame = static_cast<Frame>(f);
      const auto J0 = matrix(zero_jacobian(m, frame, q, kTool, kStiffness));
      Eigen::Matrix<double, 6, 7> numeric;
      for (std::size_t j = 0; j < kJointCount; ++j) {
        Vec7 plus = q, minus = q;
        plus[j] += h;
        minus[j] -= h;
        const RigidTransform a = transform_of(pose(m, frame, plus, kTool, kStiffness));
        const RigidTransform b = transform_of(pose(m, frame, minus, kTool, kStiffness));
        // log(R₊·R₋ᵀ) is the base-frame rotation vector between the two poses; halving over 2h
        // gives the angular velocity column.
        numeric.col(j) << (a.p - b.p) / (2 * h), log_rotation(a.R * b.R.transpose()) / (2 * h);
      }
      EXPECT_LT((J0 - numeric).cwiseAbs().maxCoeff(), 1e-8) << kFrameNames[f];

      const Eigen::Matrix3d Rt = transform_of(pose(m, frame, q, kTool, kStiffness)).R.transpose();
      Eigen::Matrix<double, 6, 7> body;
      // The body Jacobian rotates both the linear and angular blocks by Rᵀ of the frame.
      body << Rt * J0.topRows<3>(), Rt * J0.bottomRows<3>();
      EXPECT_LT((matrix(body_jacobian(m, frame, q, kTool, kStiffness)) - body).cwiseAbs().maxCoeff(), 1e-15)
          << kFrameNames[f];
    }
  }
}

// The dynamics' per-joint transforms, chained, land on the joint poses; axes along z and tilted ones.
TEST(ModelKinematics, LocalTransformsChainToJointPoses) {
  // Replaces the first seven z-axis elements of the built-in URDF, in document order, with the
  // tilted axes; this requires the built-in text to spell each axis exactly as `along_z`.
  std::string tilted(builtin_zk1_urdf());
  const char* axes[] = {"1 0 0", "0 -1 0", "0.3 -0.5 0.8", "0 0 -1", "-2 1 0.5", "0 1 1", "0 0 1"};
  const std::string along_z = "<axis xyz=\"0 0 1\"/>";
  std::size_t at = 0;
  for (const char* axis : axes) {
    at = tilted.find(along_z, at);
    ASSERT_NE(at, std::string::npos);
    tilted.replace(at, along_z.size(), std::string("<axis xyz=\"") + axis + "\"/>");
    // Searching on from one past the replacement keeps the same spot from matching again.
    ++at;
  }
  const auto built = NativeBackend::from_urdf(tilted);
  ASSERT_TRUE(built.has_value());
  for (const NativeBackend* m : {&zk1(), &*built}) {
    for (const Vec7& q : configurations(4)) {
      // `X[0]` alone is joint 1's pose, and each later `X[k]` carries joint k's frame into joint
      // k+1's, so the running product must land on each joint pose.
      const auto X = local_transforms(*m, q);
      RigidTransform T = X[0];
      for (std::size_t k = 0; k < kJointCount; ++k) {
        if (k > 0) T = T * X[k];
        const Pose expected = pose(*m, joint_frame(static_cast<int>(k) + 1), q);
        EXPECT_LT(max_difference(pose_of(T), expected), 1e-14) << "joint " << k + 1;
      }
    }
  }
}

TEST(ModelKinematics, BodyEqualsZeroJacobianForUnrotatedFrame) {
  const NativeBackend& m = zk1();
  const Vec7 q = configurations(1)[1];
  // A tool that undoes the flange's rotation.
  RigidTransform undo;
  // Cancelling the flange rotation gives the end-effector frame an identity rotation in the base,
  // so Rᵀ is the identity and the two Jacobians must coincide.
  undo.R = transform_of(m.flange_pose(q)).R.transpose();
  undo.p = {0.0, 0.01, 0.2};
  const Pose tool = pose_of(undo);
  EXPECT_LT(max_difference(m.ee_body_jacobian(q, tool), m.ee_zero_jacobian(q, tool)), 1e-15);
}

TEST(ModelKinematics, LinkAndHandPoses) {
  const NativeBackend& m = zk1();
  for (const Vec7& q : configurations(3)) {
    const auto links = link_poses(m, q);
    // Index 0 is the base at identity, and index k is joint k's pose.
    EXPECT_EQ(links[0], kIdentityPose);
    for (int k = 1; k <= 7; ++k) EXPECT_EQ(links[k], m.joint_pose(q, k)) << k;

    const Pose hand = hand_pose(m, q);
    const Pose flange = m.flange_pose(q);
    // The hand shares the flange's position and is turned −45° about the flange's z axis.
    for (int i : {12, 13, 14}) EXPECT_EQ(hand[i], flange[i]);
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(-M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_LT((transform_of(hand).R - transform_of(flange).R * turn).cwiseAbs().maxCoeff(), 1e-15);
  }
}

}  // namespace
}  // namespace korvex::model
