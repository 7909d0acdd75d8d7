/*
 * Tests restart_step, which runs once per cycle with the Cartesian follower's output and
 * RestartInputs, and keeps blocked-direction records, a stall detector, a restart scale and a
 * pending replacement of the follower's velocities and accelerations in a RestartState. Each test
 * builds a Cycle around joint positions of one of two arm models, ZK2 from a URDF description or
 * the built-in ZK1, and computes end-effector poses with that model and a fixed tool transform. It
 * then varies the generator position, the reported blocked directions, the push flag, the IK scale
 * and the limit codes before calling restart_step. The returned transform is the goal handed back,
 * and the state's accessors expose validity, blocking, replacement, scale and stall status. Every
 * parameterised test runs for both arms.
 */
#include "korvex/robot/target_control/torque/restart.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <limits>
#include <optional>

#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/cartesian.hpp"
#include "sim/description.hpp"
#include "support/allocations.hpp"

namespace korvex {
namespace {

using Eigen::Vector3d;
using model::RigidTransform;

struct Arm {
  const model::NativeBackend& model;
  const JointRange& range;
};

const Arm& arm_of(ArmModel which) {
  // Both models are built once as function statics and shared by every test; arm_of picks index 1
  // for ZK1 and index 0 for anything else.
  static const model::NativeBackend zk1 = model::NativeBackend::builtin_zk1();
  static const model::NativeBackend zk2 = *model::NativeBackend::from_urdf(sim::zk2_description());
  static const Arm arms[] = {{zk2, arm_spec(ArmModel::ZK2).joint_range}, {zk1, arm_spec(ArmModel::ZK1).joint_range}};
  return arms[which == ArmModel::ZK1 ? 1 : 0];
}

// Joint margin inside the range limits; the pressing test places joint 1 relative to upper minus
// this margin.
constexpr double kMargin = 0.05;
// Tolerance from which, with the jerk limits, the stall threshold is derived: 102 cycles for these
// axes.
constexpr double kTolerance = 0.001;
// Six OTG axes, three for translation followed by three for rotation, built from the two limit
// triples.
const std::array<OtgLimits, 6> kAxes = cartesian_axis_limits({0.3, 0.5, 20.0}, {0.5, 1.0, 20.0});
constexpr Vec7 kQ{0.1, -0.4, 0.2, -2.1, 0.3, 1.7, 0.8};
const Pose kTool = model::pose_of({model::exp_rotation({0.1, -0.2, 0.7}), {0.01, -0.02, 0.1034}});

RestartState fresh_state(const Arm& arm) { return RestartState(arm.range, kMargin, kTolerance, kAxes); }

RigidTransform ee(const Arm& arm, const Vec7& q) {
  RigidTransform X = model::transform_of(arm.model.ee_pose(q, kTool));
  // Projected onto the nearest rotation so round-off in the model's product leaves no skew in R
  // when it is compared or logged.
  X.R = model::nearest_rotation(X.R);
  return X;
}

Vec3 arr(const Vector3d& v) { return {v[0], v[1], v[2]}; }
Vector3d head(const Vec6& v) { return {v[0], v[1], v[2]}; }

TargetValues target_of(const RigidTransform& X) {
  // The target holds the position and then the four quaternion components in quaternion_of's
  // order.
  const Eigen::Vector4d q = model::quaternion_of(X.R);
  return {X.p[0], X.p[1], X.p[2], q[0], q[1], q[2], q[3]};
}

// One cycle's hand-over. By default the joint goal did not move (q_goal = previous = q), the reference and
// the generator sit on the pose reached, and the target is that pose: nothing to do.
struct Cycle {
  FollowerOutput<6> follower;
  RestartInputs in;

  Cycle(const Arm& arm, const Vec7& q, std::optional<Vec7> previous = std::nullopt) {
    const RigidTransform C = ee(arm, q);
    in.q_goal = q;
    // Without a previous goal the previous one equals q, so the joints made no step.
    in.previous_q_goal = previous ? previous : std::optional<Vec7>(q);
    in.reference = previous ? ee(arm, *previous) : C;
    in.goal = C;
    in.F_T_EE = kTool;
    // The generator's rotation part is a rotation vector measured from the reference orientation,
    // so zero means it sits on the reference.
    set_generator(in.reference.p, Vector3d::Zero());
    follower.target = target_of(C);
  }
  void set_generator(const Vector3d& p, const Vector3d& theta) {
    for (int i = 0; i < 3; ++i) {
      follower.positions[i] = p[i];
      follower.positions[i + 3] = theta[i];
    }
  }
  // A report is marked valid with direction d and a joint mask; the default mask names no joint.
  void report_translation(const Vector3d& d, JointMask mask = {}) { in.translation = {true, arr(d), mask}; }
  void report_rotation(const Vector3d& d, JointMask mask = {}) { in.rotation = {true, arr(d), mask}; }
};

// A step the joints made: the previous goal kQ, this cycle's a little further in every joint.
Vec7 stepped(Vec7 q) {
  // Adds 0.002 rad to each joint, so the end-effector moves only a small step from kQ.
  for (double& x : q) x += 0.002;
  return q;
}

class Restart : public ::testing::TestWithParam<ArmModel> {};

constexpr Vec6 kVelocity{0.1, -0.2, 0.05, 0.3, -0.1, 0.2};
constexpr Vec6 kAcceleration{0.5, 0.4, -0.3, -0.2, -0.6, 0.1};

// Records stay valid for 20 cycles after their last report: the translation reported at 0 is valid
// through cycle 20, the rotation last reported at 3 through 23, and blocked follows the
// longest-lived record even after the follower finished at 10.
TEST_P(Restart, RecordsOutliveTheirLastReportByTwentyCycles) {
  const Arm& arm = arm_of(GetParam());
  RestartState state = fresh_state(arm);
  // The translation is reported at cycle 0, the rotation at 0 and 3; the follower finishes at cycle 10,
  // and the records keep ageing.
  for (int n = 0; n <= 26; ++n) {
    Cycle c(arm, kQ);
    c.follower.finished = n >= 10;
    if (n == 0) c.report_translation(Vector3d::UnitX(), {1, 0, 0, 0, 0, 0, 0});
    if (n == 0 || n == 3) c.report_rotation(Vector3d::UnitZ());
    restart_step(state, c.follower, c.in, arm.model);
    EXPECT_EQ(state.translation().valid, n <= 20) << n;
    EXPECT_EQ(state.rotation().valid, n <= 23) << n;
    EXPECT_EQ(state.blocked(), n <= 23) << n;
  }
  // The push flag alone blocks.
  Cycle c(arm, kQ);
  // With both records expired, push alone keeps blocked true while the translation record stays
  // invalid.
  c.in.push = true;
  restart_step(state, c.follower, c.in, arm.model);
  EXPECT_TRUE(state.blocked());
  EXPECT_FALSE(state.translation().valid);
}

// Quiet and finished cycles hand G back untouched; a quiet one resets the stall detector, a finished one
// leaves it frozen.
TEST_P(Restart, QuietAndFinishedCyclesKeepTheGoal) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    const char* name;
    bool finished;
    bool detector_reset;
  };
  for (const Case& k : {Case{"quiet", false, true}, Case{"finished", true, false}}) {
    RestartState state = fresh_state(arm);
    Cycle blocked(arm, kQ);
    // A target 1 cm off in x with push set; five such cycles prime the detector, which the test
    // expects to reach a count of 4.
    blocked.follower.target[0] += 0.01;
    blocked.in.push = true;
    for (int n = 0; n < 5; ++n) restart_step(state, blocked.follower, blocked.in, arm.model);
    const StallDetector primed = state.stall_detector();
    ASSERT_EQ(primed.count, 4u);

    Cycle c(arm, kQ);
    c.follower.finished = k.finished;
    // The goal is moved 0.3 m in x and velocities are set, so any change in the handed-back goal
    // or a replacement would show.
    c.in.goal.p += Vector3d(0.3, 0.0, 0.0);
    c.follower.velocities = kVelocity;
    const RigidTransform G = c.in.goal;
    const RigidTransform previous = restart_step(state, c.follower, c.in, arm.model);
    EXPECT_EQ(previous.p, G.p) << k.name;
    EXPECT_EQ(previous.R, G.R) << k.name;
    EXPECT_FALSE(state.replacement().pending) << k.name;
    EXPECT_EQ(state.restart_scale(), 1.0) << k.name;
    EXPECT_EQ(state.stall_detector().count, k.detector_reset ? 0u : primed.count) << k.name;
    EXPECT_EQ(state.stall_detector().best[0], k.detector_reset ? std::numeric_limits<double>::infinity()
                                                               : primed.best[0])
        << k.name;
  }
}

// The generator commanded a multiple of the step the joints made, per group.
TEST_P(Restart, ReplacementByMode) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    const char* name;
    double s;
    std::int8_t code;
    bool push;
    double commanded, commanded_turn;
    double velocity_factor, velocity_factor_turn;
    bool accelerations_zeroed;  // where they point along the new velocity
    double scale;
  };
  // Rows as worked numbers: with 4 steps commanded in both groups and s = 0.5, velocities keep
  // half and the scale is 0.25; with translation overshot (0.5) and rotation at 4, translation
  // keeps full speed, rotation a quarter, and the scale is the smaller, 0.25; only the row where
  // the full step was achieved exactly keeps every acceleration.
  const Case cases[] = {
      {"scaled by half", 0.5, 0, false, 4.0, 4.0, 0.5, 0.5, true, 0.25},
      {"velocity-bound, half achieved", 1.0, -2, false, 2.0, 2.0, 0.5, 0.5, true, 0.5},
      {"velocity-bound, overshot and a quarter turned", 1.0, 2, false, 0.5, 4.0, 1.0, 0.25, true, 0.25},
      {"blocked, scaled step achieved exactly", 0.5, 0, true, 2.0, 2.0, 0.5, 0.5, true, 0.5},
      {"blocked, full step achieved exactly", 1.0, 1, true, 1.0, 1.0, 1.0, 1.0, false, 1.0},
  };
  for (const Case& k : cases) {
    RestartState state = fresh_state(arm);
    Cycle c(arm, stepped(kQ), kQ);
    const RigidTransform C = ee(arm, stepped(kQ)), C_prev = ee(arm, kQ);
    // The generator is placed at a multiple of the achieved step, both in position and in relative
    // turn, measured from the previous pose.
    c.set_generator(C_prev.p + k.commanded * (C.p - C_prev.p),
                    k.commanded_turn * model::log_rotation(C.R * C_prev.R.transpose()));
    c.follower.velocities = kVelocity;
    c.follower.accelerations = kAcceleration;
    c.in.ik_scale = k.s;
    c.in.limit_codes[3] = k.code;
    c.in.push = k.push;
    restart_step(state, c.follower, c.in, arm.model);

    const Replacement& r = state.replacement();
    ASSERT_TRUE(r.pending) << k.name;
    for (int i = 0; i < 6; ++i) {
      const double factor = i < 3 ? k.velocity_factor : k.velocity_factor_turn;
      EXPECT_NEAR(r.velocities[i], factor * kVelocity[i], 1e-12) << k.name << " axis " << i;
      // Only accelerations pointing the same way as their velocity are expected to be zeroed;
      // those against it are kept.
      const bool along = kAcceleration[i] * kVelocity[i] > 0;
      EXPECT_EQ(r.accelerations[i], k.accelerations_zeroed && along ? 0.0 : kAcceleration[i]) << k.name << " " << i;
    }
    EXPECT_NEAR(state.restart_scale(), k.scale, 1e-12) << k.name;
  }
}

// The step was achieved along a blocked direction d; how much of the velocity and acceleration along d
// survives depends on how hard the masked joint presses on its limit band.
TEST_P(Restart, PressingJointRemovesMotionIntoTheBlockedDirection) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    double distance;  // of joint 1 from its limit band [rad]
    double kept;
  };
  for (const Case& k : {Case{2e-5, 1.0}, Case{5e-6, 0.5}, Case{0.0, 0.0}, Case{-1e-3, 0.0}}) {
    Vec7 q = stepped(kQ);
    // Joint 1 sits the given distance short of the upper limit's margin band; a negative distance
    // puts it inside the band.
    q[0] = arm.range.upper[0] - kMargin - k.distance;
    Vec7 previous = q;
    // The previous goal differs in joints 2 and 4, so the achieved step comes from joints other
    // than the pressing one.
    previous[1] -= 0.002;
    previous[3] += 0.002;
    const RigidTransform C = ee(arm, q), C_prev = ee(arm, previous);
    const Vector3d delta = C.p - C_prev.p;
    const Vector3d d = delta / delta.norm();
    const Vector3d across = d.unitOrthogonal();

    Cycle c(arm, q, previous);
    c.report_translation(d, {1, 0, 0, 0, 0, 0, 0});
    // The generator reaches the full step plus 0.1 mm across it, so the step counts as achieved
    // along d.
    c.set_generator(C_prev.p + delta + 1e-4 * across, Vector3d::Zero());
    // Half the achieved speed, with the step taken over one 0.001 s cycle.
    const double speed = 0.5 * delta.norm() / 0.001;
    for (int i = 0; i < 3; ++i) {
      c.follower.velocities[i] = speed * d[i];
      c.follower.accelerations[i] = d[i];
    }
    RestartState state = fresh_state(arm);
    restart_step(state, c.follower, c.in, arm.model);
    const Replacement& r = state.replacement();
    // 2e-5 rad from the band keeps everything along d, 5e-6 keeps half, and at or inside the band
    // nothing is kept; the velocity across d must stay zero.
    EXPECT_NEAR(d.dot(head(r.velocities)), k.kept * speed, 1e-9) << k.distance;
    EXPECT_NEAR(d.dot(head(r.accelerations)), k.kept, 1e-9) << k.distance;
    EXPECT_NEAR(across.dot(head(r.velocities)), 0.0, 1e-9) << k.distance;
  }
}

// The joints achieved nothing while the reference ran ahead: the rebuilt goal keeps the reference's
// offset except for the part that advances into a blocked direction.
TEST_P(Restart, BlockedDirectionHoldsTheGoalBackAlongItOnly) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    const char* name;
    std::optional<Vector3d> translation;
    std::optional<Vector3d> rotation;
    Vector3d ahead;       // reference position minus the reached one
    Vector3d ahead_turn;  // rotation from the reached orientation to the reference's
    Vector3d kept;
    Vector3d kept_turn;
  };
  const Vector3d x = Vector3d::UnitX(), y = Vector3d::UnitY(), z = Vector3d::UnitZ(), o = Vector3d::Zero();
  // In the first row the reference is 1 cm ahead along blocked x and 2 cm along y: the x part is
  // dropped, y and the turn are kept. A reference behind the blocked side (-1 cm in x) is kept
  // whole. With rotation blocked about z only the +0.04 z turn is dropped; in the last row the
  // -0.04 z turn points away from z and stays.
  const Case cases[] = {
      {"translation blocked along x", x, {}, {0.01, 0.02, 0}, {0, 0.03, 0.04}, {0, 0.02, 0}, {0, 0.03, 0.04}},
      {"reference behind the blocked side", x, {}, {-0.01, 0.02, 0}, o, {-0.01, 0.02, 0}, o},
      {"pushing only", {}, {}, {0.01, 0.02, 0}, {0, 0.03, 0.04}, {0.01, 0.02, 0}, {0, 0.03, 0.04}},
      {"rotation blocked about z", {}, z, {0.01, 0.02, 0}, {0, 0.03, 0.04}, {0.01, 0.02, 0}, {0, 0.03, 0}},
      {"both blocked", y, z, {0.01, 0.02, 0}, {0, 0.03, -0.04}, {0.01, 0, 0}, {0, 0.03, -0.04}},
  };
  const RigidTransform C = ee(arm, kQ);
  for (const Case& k : cases) {
    Cycle c(arm, kQ);
    c.in.push = true;
    if (k.translation) c.report_translation(*k.translation);
    if (k.rotation) c.report_rotation(*k.rotation);
    c.in.reference = {model::exp_rotation(k.ahead_turn) * C.R, C.p + k.ahead};
    c.set_generator(c.in.reference.p + Vector3d(0.001, 0, 0), Vector3d(0, 0, 0.002));
    RestartState state = fresh_state(arm);
    const RigidTransform previous = restart_step(state, c.follower, c.in, arm.model);
    EXPECT_LT((previous.p - C.p - k.kept).norm(), 1e-12) << k.name;
    EXPECT_LT((model::log_rotation(previous.R * C.R.transpose()) - k.kept_turn).norm(), 1e-12) << k.name;
  }
}

// The joints made a step; the generator commanded a part of it or more: the rebuilt goal goes as far as
// both did.
TEST_P(Restart, RebuiltGoalFollowsTheJointsNoFurtherThanTheGenerator) {
  const Arm& arm = arm_of(GetParam());
  const RigidTransform C = ee(arm, stepped(kQ)), C_prev = ee(arm, kQ);
  const Vector3d delta = C.p - C_prev.p;
  const Vector3d turn = model::log_rotation(C.R * C_prev.R.transpose());
  // With half the step commanded the goal advances half; with twice the step commanded the joints
  // reached only one, so the goal stops at the full step.
  for (const double commanded : {0.5, 2.0}) {
    Cycle c(arm, stepped(kQ), kQ);
    c.in.push = true;
    c.set_generator(C_prev.p + commanded * delta, commanded * turn);
    RestartState state = fresh_state(arm);
    const RigidTransform previous = restart_step(state, c.follower, c.in, arm.model);
    const double reached = std::min(commanded, 1.0);
    EXPECT_LT((previous.p - C_prev.p - reached * delta).norm(), 1e-12) << commanded;
    EXPECT_LT((model::log_rotation(previous.R * C_prev.R.transpose()) - reached * turn).norm(), 1e-12) << commanded;
  }
}

// Blocked with nothing on record: the replacement velocity may exceed the achieved one along the achieved
// motion by one cycle of acceleration and keeps at most one cycle of acceleration across it.
TEST_P(Restart, ReplacementStaysWithTheAchievedMotion) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    const char* name;
    bool moved;
    double along;  // velocity along the achieved motion, in achieved speeds (in m/s when not moved)
    double across;
    double kept_along;  // same unit
    double extra_along;  // [m/s]
    double kept_across;
  };
  // Applied across the achieved motion; one 0.001 s cycle of it is 0.002 m/s.
  constexpr double kAccel = 2.0;  // one cycle of it: 0.002 m/s
  // Faster than achieved: 3 achieved speeds are cut to 1 plus 0.002 m/s, and 0.5 m/s across to
  // 0.002. Backwards motion is kept. Nothing achieved: the 0.5 m/s velocity (0.3 along, 0.4
  // across) shrinks to 0.002 m/s in the same direction, giving 0.0012 and 0.0016.
  const Case cases[] = {
      {"slower than achieved", true, 0.5, 0.001, 0.5, 0.0, 0.001},
      {"faster than achieved", true, 3.0, 0.5, 1.0, 0.001 * kAccel, 0.002},
      {"backwards", true, -3.0, 0.0, -3.0, 0.0, 0.0},
      {"nothing achieved", false, 0.3, 0.4, 0.0012, 0.0, 0.0016},
  };
  for (const Case& k : cases) {
    const Vec7 q = k.moved ? stepped(kQ) : kQ;
    const RigidTransform C = ee(arm, q), C_prev = ee(arm, kQ);
    const Vector3d delta = C.p - C_prev.p;
    // With no step the achieved direction is undefined, so x serves as the axis for measuring.
    const Vector3d n = k.moved ? Vector3d(delta / delta.norm()) : Vector3d::UnitX();
    const Vector3d across = n.unitOrthogonal();
    const double unit = k.moved ? delta.norm() / 0.001 : 1.0;
    Cycle c(arm, q, kQ);
    c.in.push = true;
    c.set_generator(C_prev.p + 0.5 * delta + 1e-3 * n, Vector3d::Zero());
    const Vector3d v = k.along * unit * n + k.across * across;
    const Vector3d a = kAccel * across;
    for (int i = 0; i < 3; ++i) {
      c.follower.velocities[i] = v[i];
      c.follower.accelerations[i] = a[i];
    }
    RestartState state = fresh_state(arm);
    restart_step(state, c.follower, c.in, arm.model);
    const Vector3d u = head(state.replacement().velocities);
    EXPECT_NEAR(n.dot(u), k.kept_along * unit + k.extra_along, 1e-9) << k.name;
    EXPECT_NEAR(across.dot(u), k.kept_across, 1e-9) << k.name;
  }
}

// An arm at rest short of a fixed target: the stall flag rises in the cycle the count reaches the
// threshold when what remains lies along directions blocked at rest, and is never raised before.
TEST_P(Restart, StallWhenTheRemainingDistanceCannotShrink) {
  const Arm& arm = arm_of(GetParam());
  struct Case {
    const char* name;
    bool translation_blocked;  // along x
    bool rotation_blocked;     // about z
    Vector3d remaining;
    Vector3d remaining_turn;
    Vector3d velocity;  // of the translation axes
    bool stalls;
  };
  const Vector3d o = Vector3d::Zero();
  // Remaining along blocked x stalls, even with 0.5 mm across it; moving at 2 mm/s, lying behind
  // the blocked side or leaving a turn does not. With rotation blocked about z, a z turn stalls
  // and an x turn does not. Push with nothing on record never stalls.
  const Case cases[] = {
      {"along the blocked direction", true, false, {0.01, 0, 0}, o, o, true},
      {"plus a little across it", true, false, {0.01, 0.0005, 0}, o, o, true},
      {"blocked but still moving", true, false, {0.01, 0, 0}, o, {0.002, 0, 0}, false},
      {"behind the blocked direction", true, false, {-0.01, 0, 0}, o, o, false},
      {"a turn left over", true, false, {0.01, 0, 0}, {0, 0, 0.05}, o, false},
      {"turn along the blocked axis", false, true, {0, 0.0005, 0}, {0, 0, 0.05}, o, true},
      {"turn across the blocked axis", false, true, o, {0.05, 0, 0}, o, false},
      {"pushing, nothing on record", false, false, {0.0005, 0, 0}, o, o, false},
  };
  RestartState probe = fresh_state(arm);
  const std::uint32_t threshold = probe.stall_detector().threshold;
  const RigidTransform C = ee(arm, kQ);
  for (const Case& k : cases) {
    Cycle c(arm, kQ);
    c.in.push = true;
    c.follower.target = target_of({model::exp_rotation(k.remaining_turn) * C.R, C.p + k.remaining});
    for (int i = 0; i < 3; ++i) c.follower.velocities[i] = k.velocity[i];
    if (k.translation_blocked) c.report_translation(Vector3d::UnitX(), {0, 0, 0, 1, 0, 0, 0});
    if (k.rotation_blocked) c.report_rotation(Vector3d::UnitZ(), {0, 0, 0, 0, 0, 0, -1});
    RestartState state = fresh_state(arm);
    // The flag must stay down for the first threshold calls and may rise only on the call after
    // them.
    for (std::uint32_t n = 0; n < threshold; ++n) {
      restart_step(state, c.follower, c.in, arm.model);
      ASSERT_FALSE(state.stalled()) << k.name << " cycle " << n;
    }
    restart_step(state, c.follower, c.in, arm.model);
    EXPECT_EQ(state.stalled(), k.stalls) << k.name;
  }
}

TEST_P(Restart, TargetChangingEveryCycleNeverStalls) {
  const Arm& arm = arm_of(GetParam());
  const RigidTransform C = ee(arm, kQ);
  Cycle c(arm, kQ);
  c.in.push = true;
  c.report_translation(Vector3d::UnitX(), {0, 0, 0, 1, 0, 0, 0});
  const TargetValues ahead = target_of({C.R, C.p + Vector3d(0.01, 0, 0)});
  TargetValues nudged = ahead;
  // The smallest possible change of x in alternate cycles: the test expects any target change to
  // reset the count, so it stays 0 over three thresholds.
  nudged[0] = std::nextafter(ahead[0], 1.0);
  RestartState state = fresh_state(arm);
  for (std::uint32_t n = 0; n < 3 * state.stall_detector().threshold; ++n) {
    c.follower.target = n % 2 ? nudged : ahead;
    restart_step(state, c.follower, c.in, arm.model);
    ASSERT_EQ(state.stall_detector().count, 0u) << n;
    ASSERT_FALSE(state.stalled()) << n;
  }
}

TEST(RestartThreshold, FromTheJerkLimits) {
  struct Case {
    double tolerance, translation_jerk, rotation_jerk;
    std::uint32_t cycles;
  };
  // The default budgets give 102 cycles and the tuned jerks 17; swapping the translation and
  // rotation jerks gives the same 494; a vanishing jerk saturates at the uint32 maximum.
  const Case cases[] = {
      {0.001, kAxes[0].max_jerk, kAxes[3].max_jerk, 102},  // the default budgets
      {0.001, 2598.0762113533165, 4858.402515230701, 17},
      {0.01, 1.0, 100.0, 494},
      {0.01, 100.0, 1.0, 494},
      {1.0, 1e-30, 1.0, std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& k : cases)
    EXPECT_EQ(stall_threshold(k.tolerance, k.translation_jerk, k.rotation_jerk), k.cycles) << k.tolerance;

  RestartState state(arm_spec(ArmModel::ZK2).joint_range, kMargin, kTolerance, kAxes);
  EXPECT_EQ(state.stall_detector().threshold, 102u);
  std::array<OtgLimits, 6> tuned = kAxes;
  for (int i = 0; i < 3; ++i) tuned[i].max_jerk = 2598.0762113533165;
  for (int i = 3; i < 6; ++i) tuned[i].max_jerk = 4858.402515230701;
  // update_limits must recompute the threshold from the new jerks, moving it from 102 to 17.
  state.update_limits(tuned);
  EXPECT_EQ(state.stall_detector().threshold, 17u);
}

// The control thread runs a step every cycle: no heap.
TEST_P(Restart, BlockedStepDoesNotAllocate) {
  const Arm& arm = arm_of(GetParam());
  Cycle c(arm, stepped(kQ), kQ);
  // An IK scale below 1, push and both directions reported drive the step through its replacement
  // path, confirmed by pending afterwards.
  c.in.ik_scale = 0.7;
  c.in.push = true;
  c.report_translation(Vector3d::UnitX(), {1, 0, 0, 0, 0, 0, 0});
  c.report_rotation(Vector3d::UnitZ(), {0, 0, 0, 0, 0, 0, -1});
  c.follower.velocities = kVelocity;
  c.follower.accelerations = kAcceleration;
  RestartState state = fresh_state(arm);
  const long before = korvex::testing::allocations();
  for (int n = 0; n < 10; ++n) restart_step(state, c.follower, c.in, arm.model);
  EXPECT_EQ(korvex::testing::allocations() - before, 0);
  EXPECT_TRUE(state.replacement().pending);
}

INSTANTIATE_TEST_SUITE_P(BothArms, Restart, ::testing::Values(ArmModel::ZK2, ArmModel::ZK1),
                         [](const ::testing::TestParamInfo<ArmModel>& info) {
                           return info.param == ArmModel::ZK1 ? "ZK1" : "ZK2";
                         });

}  // namespace
}  // namespace korvex
