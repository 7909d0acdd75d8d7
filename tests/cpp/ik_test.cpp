#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <cmath>
#include <random>
#include <string>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/target_control/ik/ik.hpp"
#include "sim/description.hpp"
#include "support/allocations.hpp"

namespace korvex::ik {
namespace {

using model::RigidTransform;

const model::NativeBackend& backend(ArmModel arm) {
  static const model::NativeBackend zk1 = model::NativeBackend::builtin_zk1();
  static const model::NativeBackend zk2 = *model::NativeBackend::from_urdf(sim::zk2_description());
  return arm == ArmModel::ZK1 ? zk1 : zk2;
}

const char* name(ArmModel arm) { return arm == ArmModel::ZK1 ? "ZK1" : "ZK2"; }
constexpr ArmModel kArms[] = {ArmModel::ZK1, ArmModel::ZK2};

// A hand-like tool: turned about z, 0.1034 m out along the flange's z.
const Pose kTool = model::pose_of(RigidTransform{model::exp_rotation({0, 0, -0.785}), {0, 0, 0.1034}});
const Vec7 kReady{0.0, -0.3, 0.0, -2.0, 0.0, 1.9, 0.8};

RigidTransform ee(ArmModel arm, const Vec7& q) { return model::transform_of(backend(arm).ee_pose(q, kTool)); }

Eigen::Map<const Vector7> as_eigen(const Vec7& q) { return Eigen::Map<const Vector7>(q.data()); }

Vec7 plus(Vec7 q, const Vec7& d) {
  for (std::size_t j = 0; j < 7; ++j) q[j] += d[j];
  return q;
}

struct Ik {
  explicit Ik(ArmModel arm, const Vec7& q = kReady, IkOptions options = {}, std::optional<Vec7> posture = {})
      : arm(arm), ik(backend(arm), arm, with(options)) {
    ik.anchor(q, kTool, model::kIdentityPose, posture.value_or(q));
  }
  static ImpedanceOptions with(const IkOptions& options) {
    ImpedanceOptions o = ImpedanceOptions::cartesian_defaults();
    o.ik = options;
    return o;
  }

  // One call, checked: every joint's step inside the window of the previous goal, every value finite.
  const Vec7& solve(const RigidTransform& goal) {
    const Vec7 before = ik.q();
    const StepBounds b = ik.envelope().goal_step_bounds(before);
    const Vec7& after = ik.solve(goal);
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_TRUE(std::isfinite(after[j]));
      EXPECT_GE(after[j] - before[j], b.lower[j] - 1e-12) << name(arm) << " joint " << j + 1;
      EXPECT_LE(after[j] - before[j], b.upper[j] + 1e-12) << name(arm) << " joint " << j + 1;
    }
    EXPECT_TRUE(std::isfinite(ik.report().residual));
    return after;
  }

  ArmModel arm;
  CartesianIk ik;
};

TEST(Ik, ReachableGoalsAreReachedInsideTheWindow) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> near(-1.0, 1.0);
  for (const ArmModel arm : kArms) {
    const JointRange range = arm_spec(arm).joint_range;
    for (int trial = 0; trial < 20; ++trial) {
      Vec7 q0, d;
      for (std::size_t j = 0; j < 7; ++j) {
        const double mid = 0.5 * (range.lower[j] + range.upper[j]), half = 0.5 * (range.upper[j] - range.lower[j]);
        q0[j] = mid + 0.4 * half * near(rng);
        d[j] = 0.002 * near(rng);  // a goal a generator step or two ahead
      }
      Ik t(arm, q0);
      const RigidTransform goal = ee(arm, plus(q0, d));
      int calls = 0;
      while (calls < 10 && !(calls > 0 && t.ik.report().residual < t.ik.options().tolerance)) t.solve(goal), ++calls;
      EXPECT_LT(t.ik.report().residual, t.ik.options().tolerance) << name(arm) << " trial " << trial;
      EXPECT_LE(calls, 8) << name(arm) << " trial " << trial;
      EXPECT_FALSE(t.ik.report().push);
    }
  }
}

// Undamped-by-bounds damped least squares, the answer wherever no joint meets its window.
Vec7 plain_solve(ArmModel arm, Vec7 q, const RigidTransform& goal, const IkOptions& o) {
  for (std::uint32_t i = 0; i < o.iterations; ++i) {
    const RigidTransform E = ee(arm, q);
    Vector6 e;
    e << goal.p - E.p, o.rotation_weight * model::log_rotation(goal.R * E.R.transpose());
    if (i > 0 && e.norm() < o.tolerance) break;
    const model::Jacobian Jd = backend(arm).ee_zero_jacobian(q, kTool);
    Matrix67 J = Eigen::Map<const Matrix67>(Jd.data());
    J.bottomRows<3>() *= o.rotation_weight;
    Eigen::Matrix<double, 7, 7> H = J.transpose() * J;
    H.diagonal().array() += o.damping * o.damping;
    const Vector7 x = H.ldlt().solve(J.transpose() * e);
    for (std::size_t j = 0; j < 7; ++j) q[j] += x[j];
  }
  return q;
}

TEST(Ik, GoalInsideTheWindowIsThePlainSolve) {
  const Vec7 d{0.0004, -0.0003, 0.0005, 0.0004, -0.0006, 0.0003, 0.0005};
  for (const ArmModel arm : kArms) {
    double residual[2] = {};
    for (const std::uint32_t iterations : {1u, 3u}) {
      const IkOptions o{.damping = 0.05, .nullspace_gain = 0.0, .iterations = iterations, .tolerance = 1e-6,
                        .rotation_weight = 0.1};
      Ik t(arm, kReady, o);
      const RigidTransform goal = ee(arm, plus(kReady, d));
      const Vec7 expected = plain_solve(arm, kReady, goal, o);
      const Vec7 q = t.solve(goal);
      for (std::size_t j = 0; j < 7; ++j) EXPECT_NEAR(q[j], expected[j], 1e-12) << name(arm) << " " << iterations;
      const IkReport& r = t.ik.report();
      EXPECT_EQ(r.codes, LimitCodes{});
      EXPECT_EQ(r.scale, 1.0);
      EXPECT_FALSE(r.push);
      EXPECT_EQ(r.weight, 0.0);
      EXPECT_FALSE(r.translation.valid || r.rotation.valid);
      residual[iterations == 1 ? 0 : 1] = r.residual;
    }
    // One damped step leaves some error; three leave much less.
    EXPECT_LT(residual[1], 0.2 * residual[0]) << name(arm);
  }
}

TEST(Ik, PosturePullsInTheNullspaceAndFadesNearTheMargin) {
  const Vec7 posture = plus(kReady, Vec7{0.2, 0.0, -0.2, 0.0, 0.2, 0.0, -0.2});
  for (const ArmModel arm : kArms) {
    const double margin = ImpedanceOptions::cartesian_defaults().joint_position_margin;
    Vec7 at_margin = kReady;
    at_margin[4] = arm_spec(arm).joint_range.upper[4] - margin;
    for (const Vec7& q0 : {kReady, at_margin}) {
      Ik t(arm, q0, IkOptions{}, posture);
      const RigidTransform here = ee(arm, q0);
      for (int call = 0; call < 200; ++call) t.solve(here);
      const auto distance = [&](const Vec7& q) { return (as_eigen(q) - as_eigen(posture)).norm(); };
      if (q0 == kReady) {
        EXPECT_LT(distance(t.ik.q()), distance(q0) - 0.01) << name(arm);  // 200 calls at up to 1 rad/s
        EXPECT_GT(t.ik.report().posture_step, 0.0);
      } else {
        // The nearest joint on its margin: no pull at all.
        EXPECT_LT((as_eigen(t.ik.q()) - as_eigen(q0)).cwiseAbs().maxCoeff(), 1e-12) << name(arm);
        EXPECT_EQ(t.ik.report().posture_step, 0.0);
      }
      EXPECT_LT(t.ik.report().residual, 1e-5) << name(arm);  // the pose is kept
    }
  }
}

TEST(Ik, GoalBeyondTheWindowPutsTheJointOnItsBound) {
  // Joint 1 turns the whole arm: a goal 0.3 rad further cannot be met in one step. In mid-range the
  // velocity bound holds it (code 2); a few hundredths from its margin the braking bound does (code 1).
  struct Case {
    ArmModel arm;
    std::size_t joint;
    double start_from_margin;  // [rad] from the margin on the side of the motion; 0: mid-range start
    double direction;
    std::int8_t code;
  };
  const Case cases[] = {
      {ArmModel::ZK1, 0, 0.0, 1, 2},   {ArmModel::ZK1, 0, 0.0, -1, -2}, {ArmModel::ZK2, 0, 0.0, 1, 2},
      {ArmModel::ZK1, 0, 0.01, 1, 1},  {ArmModel::ZK2, 0, 0.01, -1, -1}, {ArmModel::ZK2, 3, 0.01, 1, 1},
      {ArmModel::ZK1, 3, 0.01, -1, -1},
  };
  for (const Case& c : cases) {
    const JointRange range = arm_spec(c.arm).joint_range;
    const double margin = ImpedanceOptions::cartesian_defaults().joint_position_margin;
    Vec7 q0 = kReady;
    if (c.start_from_margin > 0)
      q0[c.joint] = c.direction > 0 ? range.upper[c.joint] - margin - c.start_from_margin
                                    : range.lower[c.joint] + margin + c.start_from_margin;
    Vec7 far = q0;
    far[c.joint] += 0.3 * c.direction;
    Ik t(c.arm, q0);
    t.solve(ee(c.arm, far));
    const std::string what = std::string(name(c.arm)) + " joint " + std::to_string(c.joint + 1);
    EXPECT_EQ(t.ik.active_set()[c.joint], c.direction > 0 ? 1 : -1) << what;
    EXPECT_EQ(t.ik.report().codes[c.joint], c.code) << what;
  }
}

// Joint 1 on its margin and a goal that always asks it for 0.01 rad more, as a generator running ahead
// would: it presses on its braking bound every call.
RigidTransform beyond_joint_1(ArmModel arm, Vec7 q) {
  q[0] += 0.01;
  return ee(arm, q);
}

TEST(Ik, BlendFollowsTheSteadyPushAndItsEnd) {
  for (const ArmModel arm : kArms) {
    Vec7 q0 = kReady;
    q0[0] = arm_spec(arm).joint_range.upper[0] - ImpedanceOptions::cartesian_defaults().joint_position_margin;
    Ik t(arm, q0);
    const IkReport& r = t.ik.report();
    for (int call = 1; call <= 520; ++call) {
      t.solve(beyond_joint_1(arm, t.ik.q()));
      ASSERT_TRUE(r.push) << name(arm) << " call " << call;
      ASSERT_EQ(r.codes[0], 1) << name(arm) << " call " << call;
      const double S = std::min(0.002 * (call - 1), 1.0);  // the flag of call k steers call k + 1
      ASSERT_NEAR(r.blend, S, 1e-9) << name(arm) << " call " << call;
      ASSERT_NEAR(r.weight, S * S * (3 - 2 * S), 1e-9);
    }
    EXPECT_EQ(r.blend, 1.0);
    // A goal where the arm already is: no pushing. The flag holds for 19 calls and drops at the 20th.
    const RigidTransform here = ee(arm, t.ik.q());
    for (int call = 1; call <= 30; ++call) {
      t.solve(here);
      EXPECT_EQ(r.push_value, 0.0);
      EXPECT_EQ(r.push, call < 20) << name(arm) << " call " << call;
      EXPECT_NEAR(r.blend, call <= 20 ? 1.0 : 1.0 - 0.002 * (call - 20), 1e-9) << name(arm) << " call " << call;
    }
  }
}

// Once the blend is complete the translation comes first: from the same configuration, with joint 1 on
// its bound, the blended solve leaves far less translational error than the plain one.
TEST(Ik, CompleteBlendPutsTranslationFirst) {
  for (const ArmModel arm : kArms) {
    Vec7 q0 = kReady;
    q0[0] = arm_spec(arm).joint_range.upper[0] - ImpedanceOptions::cartesian_defaults().joint_position_margin;
    Ik blended(arm, q0);
    for (int call = 0; call < 520; ++call) blended.solve(beyond_joint_1(arm, blended.ik.q()));
    ASSERT_EQ(blended.ik.report().weight, 1.0);
    Ik plain(arm, blended.ik.q());
    Vec7 nearby = blended.ik.q();
    nearby[0] += 0.001;
    const RigidTransform goal = ee(arm, nearby);
    const auto error_after = [&](Ik& t) {
      t.solve(goal);
      return t.ik.error(t.ik.q(), goal);
    };
    const Vector6 blended_error = error_after(blended), plain_error = error_after(plain);
    EXPECT_EQ(plain.ik.report().weight, 0.0);
    EXPECT_LT(blended_error.head<3>().norm(), 0.1 * plain_error.head<3>().norm()) << name(arm);
    EXPECT_LT(blended_error.tail<3>().norm(), 1e-4) << name(arm);  // the orientation is still served
  }
}

TEST(Ik, BlockedDirectionOfAGoalStraightOutOfReach) {
  for (const ArmModel arm : kArms) {
    // Elbow stretched to its margin; the goal lies further along the way the elbow would still move the
    // tool, which no other joint can take over at once.
    Vec7 q0 = kReady;
    q0[3] = arm_spec(arm).joint_range.upper[3] - ImpedanceOptions::cartesian_defaults().joint_position_margin;
    const RigidTransform start = ee(arm, q0);
    const model::Jacobian J = backend(arm).ee_zero_jacobian(q0, kTool);
    const Eigen::Vector3d out = Eigen::Vector3d(J[18], J[19], J[20]).normalized();
    Ik t(arm, q0);
    for (int call = 0; call < 3; ++call) t.solve(RigidTransform{start.R, start.p + 0.05 * out});
    const IkReport& r = t.ik.report();
    ASSERT_TRUE(r.translation.valid) << name(arm);
    EXPECT_EQ(r.codes[3], 1) << name(arm);
    EXPECT_TRUE(r.push);
    const Eigen::Vector3d d(r.translation.direction.data());
    EXPECT_NEAR(d.norm(), 1.0, 1e-12);
    EXPECT_GT(d.dot(out), 0.99) << name(arm) << " " << d.transpose();
    EXPECT_EQ(r.translation.mask[3], 1) << name(arm);
    for (std::size_t j = 0; j < 7; ++j) {
      if (r.translation.mask[j] != 0) {
        EXPECT_EQ(r.translation.mask[j], r.codes[j] > 0 ? 1 : -1);
      }
    }
  }
}

// Joint 7 turns about the tool's own axis, so its translational column is zero up to rounding: its push
// is the rotational projection, the same for configurations a few rounding steps apart, whether it sits
// on its braking bound (near its margin) or its velocity bound (mid-range, asked for far more).
TEST(Ik, JointOnTheToolAxisPushesOnlyByItsTurn) {
  struct Case {
    ArmModel arm;
    double from_margin;  // [rad] below the upper margin; 0: mid-range start
    double turn;         // [rad] asked of joint 7
    std::int8_t code;
  };
  const Case cases[] = {{ArmModel::ZK1, 0.005, 0.01, 1}, {ArmModel::ZK2, 0.005, 0.01, 1},
                        {ArmModel::ZK1, 0.0, 0.3, 2},    {ArmModel::ZK2, 0.0, 0.3, 2}};
  const double margin = ImpedanceOptions::cartesian_defaults().joint_position_margin;
  for (const Case& c : cases) {
    Vec7 q0 = kReady;
    if (c.from_margin > 0) q0[6] = arm_spec(c.arm).joint_range.upper[6] - margin - c.from_margin;
    Vec7 turned = q0;
    turned[6] += c.turn;
    RigidTransform goal = ee(c.arm, turned);
    goal.p += Eigen::Vector3d(0.02, -0.03, 0.01);
    double first_push = 0.0;
    for (int nudge = 0; nudge < 8; ++nudge) {
      Vec7 q = q0;
      q[0] += nudge * 1e-15;
      Ik t(c.arm, q);
      t.solve(goal);
      const IkReport& r = t.ik.report();
      ASSERT_EQ(r.codes[6], c.code) << name(c.arm) << " nudge " << nudge;
      const double push = c.code == 1 ? r.push_value : r.velocity_push;
      if (nudge == 0) first_push = push;
      EXPECT_GT(push, 0.0) << name(c.arm);
      EXPECT_NEAR(push, first_push, 1e-9) << name(c.arm) << " nudge " << nudge;
    }
  }
}

TEST(Ik, SingularPosesAndFarGoalsStayFiniteAndBounded) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const ArmModel arm : kArms) {
    const JointRange range = arm_spec(arm).joint_range;
    Vec7 stretched = kReady, wrist = kReady;
    stretched[1] = 0.0;
    stretched[3] = range.upper[3] - 0.051;  // smallest singular value of the Jacobian about 0.04
    wrist[5] = range.lower[5] + 0.051;      // on ZK1 joints 5 and 7 nearly line up (about 0.1)
    const Vec7 upright{};                   // exactly singular, outside the joint ranges: the window closes
    for (const Vec7& q0 : {stretched, wrist, kReady, upright}) {
      const bool inside = q0 != upright;
      for (int goal = 0; goal < 6; ++goal) {
        const RigidTransform start = ee(arm, q0);
        const Eigen::Vector3d axis = Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized();
        const RigidTransform far{model::exp_rotation(3.1 * axis) * start.R,
                                 start.p + 2.0 * Eigen::Vector3d(unit(rng), unit(rng), unit(rng))};
        Ik t(arm, q0);
        for (int call = 0; call < 300; ++call) t.solve(goal == 0 ? start : far);
        for (std::size_t j = 0; inside && j < 7; ++j) {
          EXPECT_GE(t.ik.q()[j], range.lower[j]) << name(arm);
          EXPECT_LE(t.ik.q()[j], range.upper[j]) << name(arm);
        }
        EXPECT_FALSE(t.ik.report().failed);
        if (goal == 0 && inside) {
          EXPECT_LT(t.ik.report().residual, 1e-6) << name(arm);  // a goal where it is: it stays
        }
      }
    }
  }
}

TEST(Ik, FailedSolveCostsNoMotion) {
  for (const ArmModel arm : kArms) {
    Vec7 q0 = kReady;
    q0[0] = arm_spec(arm).joint_range.upper[0] - ImpedanceOptions::cartesian_defaults().joint_position_margin;
    Ik t(arm, q0);
    for (int call = 0; call < 5; ++call) t.solve(beyond_joint_1(arm, t.ik.q()));  // on its bound, blending
    const Vec7 q = t.ik.q();
    const ActiveSet main = t.ik.active_set(), secondary = t.ik.translation_active_set();
    ASSERT_NE(main, ActiveSet{});
    RigidTransform nan_goal = ee(arm, q);
    nan_goal.p.x() = std::nan("");
    EXPECT_EQ(t.ik.solve(nan_goal), q);
    EXPECT_TRUE(t.ik.report().failed);
    EXPECT_EQ(t.ik.report().changes, 0);
    EXPECT_EQ(t.ik.active_set(), main);
    EXPECT_EQ(t.ik.translation_active_set(), secondary);
  }
}

// The control thread calls solve every cycle: it may not touch the heap, in any of its branches.
TEST(Ik, SolveDoesNotAllocate) {
  Vec7 q0 = kReady;
  q0[0] = arm_spec(ArmModel::ZK2).joint_range.upper[0] - 0.06;
  Ik t(ArmModel::ZK2, q0);
  const RigidTransform beyond = beyond_joint_1(ArmModel::ZK2, q0), nearby = ee(ArmModel::ZK2, plus(q0, Vec7{-0.001}));
  double sink = 0;
  const long before = korvex::testing::allocations();
  for (int call = 0; call < 30; ++call) sink += t.ik.solve(call < 20 ? beyond : nearby)[0];
  t.ik.update_tool(kTool, model::kIdentityPose);
  EXPECT_EQ(korvex::testing::allocations() - before, 0);
  EXPECT_GT(t.ik.report().weight, 0.0);  // both the one-stage and the two-stage solve ran
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace korvex::ik
