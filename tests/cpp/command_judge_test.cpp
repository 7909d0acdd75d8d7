// The simulated arm's judgement of motion commands: each flag, and the library's shaping passing it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/shaping.hpp"
#include "sim/command_judge.hpp"
#include "sim/description.hpp"

namespace korvex {
namespace {

using sim::CartesianMotion;
using sim::ElbowMotion;
using sim::JointMotion;

// Tests the simulator's judgement of commands for both arm models: joint positions, joint
// velocities, torques, Cartesian poses and velocities, elbows and motion starts. Each case pairs a
// previous motion with a command and compares the raised error flags by name. Limit cases are
// built from the spec's own limits, so they track the tables. The helpers turned and step build
// poses and joint positions one cycle ahead. The last test feeds the library's CommandShaper back
// through a RobotState as the arm reports it, rounding to float on version 10 and up, and requires
// every shaped command in 3000 cycles to pass.
constexpr double kDt = 0.001;
// Stands in for non-finite commands, which the judge must flag.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The resting joint configuration, in radians, used as the start of most joint cases.
constexpr Vec7 kHome{0, -std::numbers::pi / 4, 0, -3 * std::numbers::pi / 4, 0, std::numbers::pi / 2,
                     std::numbers::pi / 4};

// Gives the instance names of the parameterised suite.
const char* name(ArmModel m) { return m == ArmModel::ZK2 ? "ZK2" : "ZK1"; }

// Names come out in the order of Errors' flag indices, so every expected list must follow that
// order.
std::vector<std::string> flags(const Errors& e) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < Errors::kCount; ++i)
    if (e.flags[i]) out.emplace_back(Errors::kNames[i]);
  return out;
}

using Flags = std::vector<std::string>;

// A column-major 4x4 transform with unit rotation and translation (0.3, 0, 0.5).
Pose identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.3, 0, 0.5, 1}; }

// The pose turned about z by `angle` and moved along x by `dx`.
Pose turned(const Pose& p, double angle, double dx) {
  Pose out = p;
  const double c = std::cos(angle), s = std::sin(angle);
  // Only the three rotation columns are turned, each about z, and their z components stay as they
  // are; the translation moves only by dx.
  for (int col = 0; col < 3; ++col) {
    const double x = p[4 * col], y = p[4 * col + 1];
    out[4 * col] = c * x - s * y;
    out[4 * col + 1] = s * x + c * y;
  }
  out[12] += dx;
  return out;
}

// A joint moving at constant acceleration `a` from a state with velocity `v` and acceleration `a`.
Vec7 step(const JointMotion& m, std::size_t joint, double v, double a) {
  Vec7 q = m.q;
  // With previous velocity v, the judge's finite difference sees velocity v + a * kDt and
  // acceleration a. For example, v = 0.5 and a = A gives q += (0.5 + A * 0.001) * 0.001.
  q[joint] += (v + a * kDt) * kDt;
  return q;
}

// Runs each TEST_P once per arm model.
class CommandJudge : public ::testing::TestWithParam<ArmModel> {};
INSTANTIATE_TEST_SUITE_P(Models, CommandJudge, ::testing::Values(ArmModel::ZK2, ArmModel::ZK1),
                         [](const auto& info) { return name(info.param); });

TEST_P(CommandJudge, JointPositions) {
  const ArmSpec& s = arm_spec(GetParam());
  // Every case moves only this joint, the fourth.
  const std::size_t j = 3;
  const double A = s.joint_limits.acceleration[j], J = s.joint_limits.jerk[j], V = s.joint_limits.velocity[j];
  const JointMotion rest{kHome, {}, {}};
  auto moving = [&](double v, double a) {
    JointMotion m = rest;
    m.dq[j] = v;
    m.ddq[j] = a;
    return m;
  };
  Vec7 outside = s.joint_range.upper;
  // The previous motion also starts here, so the position flag is the only one raised.
  outside[0] += 1e-9;
  const struct {
    const char* name;
    JointMotion previous;
    Vec7 q_c;
    Flags expected;
  } cases[] = {
      {"hold", rest, kHome, {}},
      {"acceleration and jerk at the limits", moving(0.5, A - J * kDt), step(moving(0.5, A - J * kDt), j, 0.5, A), {}},
      {"one-cycle step of 1 mrad", rest, step(rest, j, 0, 1.0 / kDt),
       {"joint_motion_generator_velocity_discontinuity", "joint_motion_generator_acceleration_discontinuity"}},
      {"acceleration over the limit", moving(0.5, 1.01 * A), step(moving(0.5, 1.01 * A), j, 0.5, 1.01 * A),
       {"joint_motion_generator_velocity_discontinuity"}},
      {"jerk over the limit", moving(0.5, 0), step(moving(0.5, 0), j, 0.5, 1.01 * J * kDt),
       {"joint_motion_generator_acceleration_discontinuity"}},
      {"speed over the limit", moving(1.01 * V, 0), step(moving(1.01 * V, 0), j, 1.01 * V, 0),
       {"joint_motion_generator_velocity_limits_violation"}},
      {"outside the range", JointMotion{outside, {}, {}}, outside,
       {"joint_motion_generator_position_limits_violation"}},
      {"not finite", rest, {kNaN, 0, 0, 0, 0, 0, 0}, {"joint_motion_generator_position_limits_violation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = sim::judge_joint_positions(s, c.q_c, c.previous);
    EXPECT_EQ(flags(judged.errors), c.expected);
    if (c.expected.empty()) {
      // A passing command's velocity is the plain finite difference over one cycle.
      EXPECT_NEAR(judged.motion.dq[j], (c.q_c[j] - c.previous.q[j]) / kDt, 1e-9);
    }
  }
}

TEST(CommandJudge, ZK2SpeedsArePositionBasedNearTheLimits) {
  // Joint 1, 0.2 rad before its upper limit: it may approach at sqrt(2 * 6 * 0.2007) - 0.6599 rad/s.
  JointMotion near{kHome, {}, {}};
  near.q[0] = 2.7;
  near.dq[0] = 1.0;
  Vec7 q = near.q;
  // Moving at 1.0 rad/s exceeds ZK2's allowed sqrt(2.4084) - 0.6599, about 0.892 rad/s, while
  // ZK1's constant limit lets it pass.
  q[0] += 1.0 * kDt;
  EXPECT_EQ(flags(sim::judge_joint_positions(kZk2Spec, q, near).errors),
            Flags{"joint_motion_generator_velocity_limits_violation"});
  EXPECT_TRUE(flags(sim::judge_joint_positions(kZk1Spec, q, near).errors).empty());
  EXPECT_NEAR(sim::upper_joint_velocity(kZk2Spec, near.q)[0], std::sqrt(2 * 6.0 * 0.2007) - 0.6599, 1e-12);
  EXPECT_EQ(sim::lower_joint_velocity(kZk2Spec, near.q)[0], -2.62);
}

TEST_P(CommandJudge, JointVelocitiesAndTorques) {
  const ArmSpec& s = arm_spec(GetParam());
  const JointMotion rest{kHome, {}, {}};
  // Zero velocity at rest passes. A 0.5 rad/s jump on the second joint raises both discontinuity
  // flags.
  EXPECT_TRUE(flags(sim::judge_joint_velocities(s, {}, rest).errors).empty());
  EXPECT_EQ(flags(sim::judge_joint_velocities(s, {0, 0.5, 0, 0, 0, 0, 0}, rest).errors),
            (Flags{"joint_motion_generator_velocity_discontinuity", "joint_motion_generator_acceleration_discontinuity"}));

  // Nonzero previous torques, so each case changes just the fifth entry.
  const Vec7 tau{1, -2, 3, -4, 5, -6, 7};
  const struct {
    const char* name;
    double delta;  // on joint 5 [Nm]
    Flags expected;
  } cases[] = {
      {"at the torque rate", s.torque_rate * kDt, {}},
      {"over the torque rate", 1.01 * s.torque_rate * kDt, {"controller_torque_discontinuity"}},
      {"over the rated torque", s.rated_torque[4], {"tau_J_range_violation"}},
      {"not finite", kNaN, {"tau_J_range_violation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vec7 tau_c = tau;
    tau_c[4] += c.delta;
    EXPECT_EQ(flags(sim::judge_torques(s, tau_c, tau)), c.expected);
  }
}

TEST_P(CommandJudge, CartesianPoses) {
  const ArmSpec& s = arm_spec(GetParam());
  const CartesianMotion rest{identity(), {}, {}};
  // Axis 0 is the x translation and axis 5 the rotation about z.
  auto moving = [&](std::size_t axis, double v, double a) {
    CartesianMotion m = rest;
    m.twist[axis] = v;
    m.acceleration[axis] = a;
    return m;
  };
  auto after = [](const CartesianMotion& m, std::size_t axis, double v) {
    // Axis 0 moves along x; any other axis turns about z.
    return axis == 0 ? turned(m.pose, 0, v * kDt) : turned(m.pose, v * kDt, 0);
  };
  const struct {
    const char* name;
    CartesianMotion previous;
    Pose pose_c;
    Flags expected;
  } cases[] = {
      {"hold", rest, identity(), {}},
      {"translation at its limits", moving(0, 0.5, s.translation.acceleration - s.translation.jerk * kDt),
       after(rest, 0, 0.5 + s.translation.acceleration * kDt), {}},
      {"rotation at its limits", moving(5, 0.5, s.rotation.acceleration - s.rotation.jerk * kDt),
       after(rest, 5, 0.5 + s.rotation.acceleration * kDt), {}},
      {"one-cycle step of 1 mm", rest, turned(identity(), 0, 0.001),
       {"cartesian_motion_generator_velocity_discontinuity", "cartesian_motion_generator_acceleration_discontinuity"}},
      {"translational speed over the limit", moving(0, 1.01 * s.translation.velocity, 0),
       after(rest, 0, 1.01 * s.translation.velocity), {"cartesian_motion_generator_velocity_limits_violation"}},
      {"rotational speed over the limit", moving(5, 1.01 * s.rotation.velocity, 0),
       after(rest, 5, 1.01 * s.rotation.velocity), {"cartesian_motion_generator_velocity_limits_violation"}},
      {"rotational jerk over the limit", moving(5, 0.5, 0), after(rest, 5, 0.5 + 1.01 * s.rotation.jerk * kDt * kDt),
       {"cartesian_motion_generator_acceleration_discontinuity"}},
      {"not finite", rest, Pose{kNaN}, {"cartesian_motion_generator_velocity_limits_violation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags(sim::judge_cartesian_pose(s, c.pose_c, c.previous).errors), c.expected);
  }
  // A twist of 0.5 rad/s about z from rest raises both Cartesian discontinuity flags.
  EXPECT_EQ(flags(sim::judge_cartesian_velocity(s, {0, 0, 0, 0, 0, 0.5}, rest).errors),
            (Flags{"cartesian_motion_generator_velocity_discontinuity",
                   "cartesian_motion_generator_acceleration_discontinuity"}));
}

TEST_P(CommandJudge, Elbows) {
  const ArmSpec& s = arm_spec(GetParam());
  // Holds position, velocity, acceleration and sign; the sign is -1 throughout.
  const ElbowMotion rest{0.1, 0, 0, -1};
  const struct {
    const char* name;
    ElbowMotion previous;
    Vec2 elbow_c;
    Flags expected;
  } cases[] = {
      {"hold", rest, {0.1, -1}, {}},
      {"at its acceleration limit", {0.1, 0.2, s.elbow.acceleration, -1},
       {0.1 + (0.2 + s.elbow.acceleration * kDt) * kDt, -1}, {}},
      {"sign flipped", rest, {0.1, 1}, {"cartesian_motion_generator_elbow_sign_inconsistent"}},
      {"sign of zero", rest, {0.1, 0}, {"cartesian_motion_generator_elbow_sign_inconsistent"}},
      {"one-cycle step of 1 mrad", rest, {0.101, -1},
       {"cartesian_motion_generator_joint_velocity_discontinuity",
        "cartesian_motion_generator_joint_acceleration_discontinuity"}},
      {"speed over the limit", {0.1, 1.01 * s.elbow.velocity, 0, -1}, {0.1 + 1.01 * s.elbow.velocity * kDt, -1},
       {"cartesian_motion_generator_elbow_limit_violation"}},
      {"outside joint 3's range", {s.joint_range.upper[2], 0, 0, -1}, {s.joint_range.upper[2] + 1e-9, -1},
       {"cartesian_motion_generator_elbow_limit_violation"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags(sim::judge_elbow(s, c.elbow_c, c.previous).errors), c.expected);
  }
}

TEST(CommandJudge, StartsWhereTheArmIs) {
  const Pose here = identity();
  Vec7 q = kHome;
  EXPECT_FALSE(sim::judge_joint_start(q, kHome).any());
  // A 2.5 mrad offset on the last joint is rejected, and so is NaN.
  q[6] += 0.0025;
  EXPECT_EQ(flags(sim::judge_joint_start(q, kHome)), Flags{"joint_position_motion_generator_start_pose_invalid"});
  q[6] = kNaN;
  EXPECT_EQ(flags(sim::judge_joint_start(q, kHome)), Flags{"joint_position_motion_generator_start_pose_invalid"});

  const struct {
    const char* name;
    Pose pose_c;
    bool valid;
  } poses[] = {
      {"the same pose", here, true},
      {"2.5 mm away", turned(here, 0, 0.0025), false},
      {"turned by 2.5 mrad", turned(here, 0.0025, 0), false},
      {"not finite", Pose{kNaN}, false},
  };
  for (const auto& c : poses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags(sim::judge_cartesian_start(c.pose_c, here)),
              c.valid ? Flags{} : Flags{"cartesian_position_motion_generator_start_pose_invalid"});
  }
  // A 2.5 mrad elbow offset is rejected at the start.
  EXPECT_FALSE(sim::judge_elbow_start({0.1, -1}, 0.1).any());
  EXPECT_EQ(flags(sim::judge_elbow_start({0.1025, -1}, 0.1)), Flags{"cartesian_motion_generator_start_elbow_invalid"});
}

// The library's rate limiting against the arm's judgement, fed back through the states as the arm
// reports them (floats on version 10): a jump is shaped into commands that all pass, however the
// limiter then swings about the goal.
template <std::size_t N>
std::array<double, N> as_sent(const std::array<double, N>& x, bool floats) {
  std::array<double, N> out = x;
  if (floats)
    for (auto& v : out) v = static_cast<float>(v);
  return out;
}

TEST_P(CommandJudge, ShapedJumpsPassAndUnshapedOnesDoNot) {
  const ArmSpec& s = arm_spec(GetParam());
  const std::uint16_t version = kxp_version_of(GetParam());
  // Versions 10 and above report states as floats.
  const bool floats = version >= 10;
  std::optional<JointVelocityLimits> velocity_limits;
  // ZK2 passes its position-based limits, read from the simulator's description, to the shaper;
  // ZK1 passes none.
  if (s.has_position_based_limits) velocity_limits = *read_joint_velocity_limits(sim::zk2_description());

  Vec7 goal = kHome;
  for (double& q : goal) q += 0.0025;
  // A 2.5 mrad jump on every joint, sent unshaped, is flagged.
  EXPECT_FALSE(flags(sim::judge_joint_positions(s, goal, {kHome, {}, {}}).errors).empty());

  CommandShaper shaper(version, velocity_limits, 1000.0, true);
  RobotState state;
  JointMotion motion{kHome, {}, {}};
  for (int i = 0; i < 3000; ++i) {
    state.q_d = as_sent(motion.q, floats);
    state.dq_d = as_sent(motion.dq, floats);
    state.ddq_d = as_sent(motion.ddq, floats);
    // The first command is where the arm is, as a client starts.
    auto shaped = shaper.shape_joint_positions({i == 0 ? state.q_d : goal, false}, state);
    ASSERT_TRUE(shaped.has_value());
    // On the first float cycle the judge compares the command with itself, so rounding of the
    // reported start is not counted as motion.
    const JointMotion previous{i == 0 && floats ? shaped->q_c : state.q_d, state.dq_d, state.ddq_d};
    const auto judged = sim::judge_joint_positions(s, shaped->q_c, previous);
    ASSERT_FALSE(judged.errors.any()) << "cycle " << i << ": " << judged.errors.display();
    // The judged motion becomes the next cycle's reported state, closing the loop.
    motion = judged.motion;
  }

  // A pose jump of 2.5 mm and 10 mrad with an elbow jump of 2.5 mrad.
  CommandShaper pose_shaper(version, velocity_limits, 1000.0, true);
  const Pose target = turned(identity(), 0.01, 0.0025);
  CartesianMotion pose{identity(), {}, {}};
  ElbowMotion elbow{0.1, 0, 0, -1};
  for (int i = 0; i < 3000; ++i) {
    state.O_T_EE_c = as_sent(pose.pose, floats);
    state.O_dP_EE_c = as_sent(pose.twist, floats);
    state.O_ddP_EE_c = as_sent(pose.acceleration, floats);
    const auto e = as_sent(std::array<double, 3>{elbow.q, elbow.dq, elbow.ddq}, floats);
    state.elbow_c = {e[0], -1};
    state.delbow_c = {e[1], 0};
    state.ddelbow_c = {e[2], 0};
    // The first cycle commands the reported pose and elbow; later cycles command the target and an
    // elbow 2.5 mrad away.
    CartesianPose command{i == 0 ? state.O_T_EE_c : target, Vec2{i == 0 ? e[0] : 0.1025, -1}, false};
    auto shaped = pose_shaper.shape_cartesian_pose(command, state);
    ASSERT_TRUE(shaped.has_value());
    const bool own = i == 0 && floats;
    const auto judged =
        sim::judge_cartesian_pose(s, shaped->O_T_EE_c, {own ? shaped->O_T_EE_c : state.O_T_EE_c, state.O_dP_EE_c,
                                                        state.O_ddP_EE_c});
    ASSERT_FALSE(judged.errors.any()) << "cycle " << i << ": " << judged.errors.display();
    // Uses the same first-cycle rule for the elbow as for the pose.
    const auto judged_elbow = sim::judge_elbow(s, shaped->elbow_c, {own ? shaped->elbow_c[0] : e[0], e[1], e[2], -1});
    ASSERT_FALSE(judged_elbow.errors.any()) << "cycle " << i << ": " << judged_elbow.errors.display();
    pose = judged.motion;
    elbow = judged_elbow.motion;
  }
}

}  // namespace
}  // namespace korvex
