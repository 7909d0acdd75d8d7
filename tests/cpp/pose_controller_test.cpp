// The Cartesian impedance controller on scripted robot states: first cycle, leash, tool change, posture,
// holding, goal-velocity filter, live tuning, torque limits, non-finite inputs, allocations; and the
// Cartesian target control against the simulated arm in lockstep.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex/model/kinematics.hpp"
#include "korvex/model/rotation.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/target_control/control_thread.hpp"
#include "korvex/robot/target_control/cycle_record.hpp"
#include "korvex/robot/target_control/torque/pose.hpp"
#include "sim/arm_simulator.hpp"
#include "sim/description.hpp"
#include "support/allocations.hpp"
#include "support/controller_fixtures.hpp"

namespace korvex {
namespace {

using Eigen::Vector3d;
using model::RigidTransform;

// Injected as a joint position, a load term or a whole pose in the non-finite input test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Default start configuration of every Rig: the first cycle anchors on it, and most tests measure
// goals and poses against it.
constexpr Vec7 kHome{0.0, -0.3, 0.0, -2.0, 0.0, 1.8, 0.8};
// Tool flange-to-end-effector transform put into each Rig's state: a rotation of -pi/4 about z and
// an offset of 0.1034 along z.
const Pose kTool = model::pose_of({model::exp_rotation({0, 0, -std::numbers::pi / 4}), {0, 0, 0.1034}});

using testing::Arm;
using testing::kModels;
using testing::model_of;
using testing::name;
using testing::wait_until;

// Returns a reference into the options, so tests tune the impedance block in place before a Rig
// copies the options.
ImpedanceOptions& impedance(CartesianTargetOptions& o) { return *o.backend.impedance; }

// The rotation is projected with nearest_rotation, so the angle checks below compare proper
// rotations rather than a slightly non-orthogonal product.
RigidTransform ee(ArmModel m, const Vec7& q, const Pose& tool = kTool) {
  RigidTransform X = model::transform_of(model_of(m)->ee_pose(q, tool));
  X.R = model::nearest_rotation(X.R);
  return X;
}

// Seven values, the position followed by the normalised quaternion in the component order
// quaternion_of returns; this is the layout post() writes to the shared target.
TargetValues target_of(const RigidTransform& X) {
  const Eigen::Vector4d q = model::quaternion_of(X.R).normalized();
  return {X.p[0], X.p[1], X.p[2], q[0], q[1], q[2], q[3]};
}

// Geodesic distance in radians: the norm of the log of R_a R_b^T, which is 0 for equal rotations
// and at most pi.
double angle(const RigidTransform& a, const RigidTransform& b) {
  return model::log_rotation(a.R * b.R.transpose()).norm();
}

double largest(const Vec7& a, const Vec7& b) {
  double d = 0;
  for (std::size_t i = 0; i < 7; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// The controller is driven directly, one call per cycle, on a hand-edited RobotState. Members are
// built in declaration order, so shared exists before published writes the tuning block, and both
// exist before create() builds the controller from them.
struct Rig {
  explicit Rig(ArmModel m, CartesianTargetOptions o = {}, Vec7 q0 = kHome)
      : arm(m),
        options(std::move(o)),
        published(shared),
        controller(*PoseImpedanceController::create(options, arm, model_of(arm), shared, FirstCycleSender(shared))) {
    // q_d starts equal to q, and O_T_EE is computed from the joints and tool before the first
    // cycle, so the first anchor sees a consistent state.
    state.q = q0;
    state.q_d = q0;
    state.F_T_EE = kTool;
    measure();
  }
  //! The arm's reported end-effector pose follows its joints.
  void measure() { state.O_T_EE = model_of(arm)->ee_pose(state.q, state.F_T_EE); }
  // The state's time is advanced by one before each call, so consecutive cycles never carry the
  // same time stamp.
  Torques cycle() {
    state.time += 1;
    return controller(state, 1);
  }
  //! One cycle, after which the arm is where the joint goal was, at the goal's velocity.
  Torques follow() {
    // The order matters: the goal is read after the cycle that produced it, and measure() runs
    // last so O_T_EE matches the new joints.
    const Torques t = cycle();
    state.q = terms().q_goal;
    state.dq = terms().goal_velocity;
    measure();
    return t;
  }
  // A reference to the controller's last record, overwritten on every cycle; tests copy the fields
  // they must keep across cycles.
  const PoseCycleTerms& terms() const { return controller.last_cycle(); }
  // Takes effect only on the controller's next cycle, when it reads the shared target.
  void post(const RigidTransform& X) { shared.target.write(target_of(X)); }

  // The control thread publishes the tuning block before the controller exists.
  struct Published {
    // The leash test below treats the 0.3 in the first group as the translation velocity budget.
    explicit Published(TargetShared& s) { s.tuning.write(tuning_values_of(ImpedanceOptions::cartesian_defaults(),
                                                                          {0.3, 0.5, 20.0}, {0.5, 1.0, 20.0})); }
  };

  ArmModel arm;
  CartesianTargetOptions options;
  // Shared with the controller: target, tuning, the first-cycle flag and the stop request all pass
  // through it.
  TargetShared shared;
  // Must stay declared between shared and controller, or the tuning block would be written after
  // the controller is built.
  Published published;
  PoseImpedanceController controller;
  // Zero-initialised; the constructor fills q, q_d, F_T_EE and O_T_EE.
  RobotState state{};
};

TEST(PoseController, FirstCycleAnchorsOnTheMeasuredPose) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    Rig rig(m);
    // The velocity and load this leaves in the state feed the Coriolis and damping terms of the
    // expected torque below.
    testing::move_with_load(rig.state);
    const Torques t = rig.cycle();
    const PoseCycleTerms& terms = rig.terms();
    const RigidTransform E = ee(m, kHome);
    EXPECT_EQ(rig.shared.first_cycle.load(), TargetShared::Signalled);
    EXPECT_EQ(rig.controller.anchor(), PoseAnchor::Following);
    EXPECT_EQ(rig.controller.posture(), kHome);
    // The measured, reference, goal and start poses all coincide with the forward kinematics of
    // kHome on the first cycle.
    for (const RigidTransform* X : {&terms.measured, &terms.reference, &terms.goal, &rig.controller.start_pose()}) {
      EXPECT_LT((X->p - E.p).norm(), 1e-12);
      EXPECT_LT(angle(*X, E), 1e-9);
    }
    // The controller writes its anchor pose back into the shared target, so a reader sees the
    // measured position before any target is posted.
    const TargetValues published = rig.shared.target.read(1)->values;
    EXPECT_LT((Vector3d(published[0], published[1], published[2]) - E.p).norm(), 1e-12);
    EXPECT_LT(largest(terms.q_goal, kHome), 1e-9);
    EXPECT_EQ(terms.goal_velocity, Vec7{});
    // e_q = 0: damping on the measured velocity, through the Jacobian and per joint, plus Coriolis.
    const model::Jacobian J = model_of(m)->ee_zero_jacobian(kHome, kTool);
    const Vec7 c = model_of(m)->coriolis(kHome, rig.state.dq, rig.state.I_total, rig.state.F_x_Ctotal,
                                         {0, 0, -9.81}, 1.0);
    // The velocity error is the goal velocity, zero on the first cycle, minus the measured
    // velocity.
    Vec7 minus_dq;
    for (std::size_t i = 0; i < 7; ++i) minus_dq[i] = -rig.state.dq[i];
    const ImpedanceTorques law = impedance_law(J, Vec7{}, minus_dq, ImpedanceGains::CARTESIAN, false, 0.05, c,
                                               ImpedanceOptions{}.torque_limits);
    // The controller's torque must match the law evaluated by hand, joint by joint, to within 1e-6
    // Nm.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(t.tau_J[i], law.total[i], 1e-6) << i;
    EXPECT_FALSE(t.motion_finished);
  }
}

TEST(PoseController, LeashBoundsTheReferenceAheadOfAHeldArm) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    Rig rig(m);
    rig.cycle();
    const RigidTransform E = ee(m, kHome);
    // 1.118 m away (1.0 along x, -0.5 along z) and turned 1 rad about the base z axis, so both
    // leash parts must clip.
    RigidTransform far = E;
    far.p += Vector3d(1.0, 0.0, -0.5);
    far.R = model::exp_rotation({0.0, 0.0, 1.0}) * E.R;
    rig.post(far);
    const Leash& leash = impedance(rig.options).leash;
    // 0.3 m/s times the 0.001 s cycle gives 0.0003 m: the goal may lead the leashed reference by
    // at most this step.
    const double step = 0.3 * 0.001;  // the translation budget's velocity over one cycle
    double cut = 0, rot_cut = 0, ahead = 0;
    // At 0.3 mm a cycle, 3000 cycles cover 0.9 m, enough for the reference to reach the leash
    // boundary and stay pinned there.
    for (int n = 0; n < 3000; ++n) {
      // cycle() instead of follow(): the joints never change, so E stays the fixed centre of the
      // leash.
      const Torques t = rig.cycle();  // the arm does not move
      const PoseCycleTerms& terms = rig.terms();
      ASSERT_LE((terms.reference.p - E.p).norm(), leash.translation + 1e-12);
      ASSERT_LE(angle(terms.reference, E), leash.rotation + 1e-9);
      ASSERT_LE((terms.goal.p - E.p).norm(), leash.translation + step + 1e-9);
      for (std::size_t i = 0; i < 7; ++i) ASSERT_LE(std::abs(t.tau_J[i]), ImpedanceOptions{}.torque_limits[i]);
      cut = std::max(cut, terms.leash_cut[0]);
      rot_cut = std::max(rot_cut, terms.leash_cut[1]);
      ahead = std::max(ahead, (terms.reference.p - E.p).norm());
    }
    EXPECT_GT(cut, 0.0);
    EXPECT_GT(rot_cut, 0.0);
    // The reference ends exactly on the leash radius, which shows the limit is reached and not
    // merely stayed under.
    EXPECT_NEAR(ahead, leash.translation, 1e-9);
  }
}

TEST(PoseController, ToolChangeKeepsTheJointGoal) {
  const Pose tool = model::pose_of({model::exp_rotation({0.2, 0.0, 0.3}), {0.03, -0.02, 0.15}});
  for (const ArmModel m : kModels) {
    // The at-rest case has no goal motion; the moving case first records the largest per-cycle
    // goal change, which bounds the jump allowed at the tool change.
    for (const bool moving : {false, true}) {
      SCOPED_TRACE(name(m) + (moving ? " moving" : " at rest"));
      Rig rig(m);
      rig.follow();
      double step = 0;
      if (moving) {
        RigidTransform target = ee(m, kHome);
        target.p += Vector3d(0.1, 0.05, 0.0);
        rig.post(target);
        Vec7 before = rig.terms().q_goal;
        for (int n = 0; n < 300; ++n) {
          rig.follow();
          step = std::max(step, largest(rig.terms().q_goal, before));
          before = rig.terms().q_goal;
        }
      }
      const Vec7 goal_before = rig.terms().q_goal;
      // Only the tool changes; the joints stay put and O_T_EE is recomputed for the new frame.
      rig.state.F_T_EE = tool;
      rig.measure();
      rig.cycle();
      EXPECT_EQ(rig.controller.ik().F_T_EE(), tool);
      // At rest the generator's first jerk-limited step moves nanometres; moving, no more than a cycle's step.
      EXPECT_LE(largest(rig.terms().q_goal, goal_before), moving ? 1.5 * step : 1e-6);
      // The start pose moved with the tool: it is the new frame at the start configuration.
      const RigidTransform expected = ee(m, kHome, tool);
      EXPECT_LT((rig.controller.start_pose().p - expected.p).norm(), 1e-9);
      EXPECT_LT(angle(rig.controller.start_pose(), expected), 1e-9);
      EXPECT_FALSE(rig.terms().freeze_requested);
    }
  }
}

TEST(PoseController, PostureAbsentHoldsTheStartConfigurationAndAPosturePulls) {
  // posture offset from the start (none: absent) -> the joint goal stays, or moves towards the posture
  const struct { bool given; double offset; } cases[] = {{false, 0.0}, {true, 0.0}, {true, 0.3}};
  for (const ArmModel m : kModels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name(m) + (c.given ? " posture offset " + std::to_string(c.offset) : " no posture"));
      CartesianTargetOptions o;
      Vec7 posture = kHome;
      posture[2] += c.offset;
      posture[0] -= c.offset;
      if (c.given) impedance(o).posture = posture;
      Rig rig(m, o);
      // 2000 cycles give the nullspace pull time to move the goal noticeably.
      for (int n = 0; n < 2000; ++n) rig.follow();
      EXPECT_EQ(rig.controller.posture(), c.given ? posture : kHome);
      const RigidTransform E = ee(m, kHome);
      // The end effector stays within 0.2 mm of its start while the joints move.
      EXPECT_LT((ee(m, rig.terms().q_goal).p - E.p).norm(), 2e-4);  // the pull stays in the nullspace
      if (c.offset == 0.0) {
        EXPECT_LT(largest(rig.terms().q_goal, kHome), 1e-6);
      } else {
        // With offset 0.3 the start is 0.3 rad from the posture, so the goal must end closer than
        // 0.24 rad.
        EXPECT_LT(largest(rig.terms().q_goal, posture), 0.8 * largest(kHome, posture));
      }
    }
  }
}

TEST(PoseController, FinishedFollowerFreezesTheGoal) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    CartesianTargetOptions o;
    o.settle = {0.001, 20};
    Rig rig(m, o);
    rig.follow();
    RigidTransform target = ee(m, kHome);
    target.p += Vector3d(0.0, 0.03, 0.02);
    rig.post(target);
    for (int n = 0; n < 100; ++n) rig.follow();
    // After the stop request the follower winds down; the loop runs until the anchor switches to
    // Holding, for at most 5000 cycles.
    rig.shared.stop_requested = true;
    int n = 0;
    for (; n < 5000 && rig.controller.anchor() != PoseAnchor::Holding; ++n) rig.follow();
    ASSERT_EQ(rig.controller.anchor(), PoseAnchor::Holding);
    const RigidTransform held = rig.terms().goal;
    // The held goal is within 1.5 mm of the posted target after the 100 cycles of motion and the
    // stop.
    EXPECT_LT((held.p - target.p).norm(), 1.5e-3);
    for (int k = 0; k < 10; ++k) {
      rig.follow();
      // Holding means the goal position is bit-identical from cycle to cycle and the goal velocity
      // is exactly zero.
      EXPECT_EQ(rig.terms().goal.p, held.p);
      EXPECT_EQ(rig.terms().goal_velocity, Vec7{});
    }
    // Pushed away, the arm is pulled back towards the held pose, re-leashed: the goal never runs on.
    rig.state.q[0] += 0.3;
    rig.measure();
    rig.cycle();
    const RigidTransform E = ee(m, rig.state.q);
    const Vector3d towards = (held.p - E.p).normalized();
    // The goal sits exactly on the leash radius from the pushed arm and points within about 2.6
    // degrees of the direction back to the held pose.
    EXPECT_NEAR((rig.terms().goal.p - E.p).norm(), impedance(rig.options).leash.translation, 1e-9);
    EXPECT_GT((rig.terms().goal.p - E.p).normalized().dot(towards), 0.999);
  }
}

TEST(PoseController, TargetOutOfReachStopsOnTheStall) {
  // Straight below the base: the arm reaches down until a joint's goal meets its margin.
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    CartesianTargetOptions o;
    o.max_deviation = 2.0;
    o.max_angular_deviation = 3.0;
    Rig rig(m, o);
    rig.follow();
    RigidTransform target = ee(m, kHome);
    // 0.9 m straight down from the start, which the test expects the arm not to reach.
    target.p += Vector3d(0.0, 0.0, -0.9);
    rig.post(target);
    const JointEnvelope& e = rig.controller.envelope();
    bool blocked = false;
    for (int n = 0; n < 6000; ++n) {
      rig.follow();
      blocked = blocked || rig.terms().blocked;
      for (std::size_t i = 0; i < 7; ++i) {
        // Every cycle's joint goal stays inside the envelope shrunk by its margin on both sides,
        // with 1e-9 slack.
        ASSERT_GE(rig.terms().q_goal[i], e.lower()[i] + e.margin() - 1e-9) << i;
        ASSERT_LE(rig.terms().q_goal[i], e.upper()[i] - e.margin() + 1e-9) << i;
      }
    }
    EXPECT_TRUE(blocked);
    EXPECT_LT((ee(m, rig.state.q).p - target.p).norm(), 0.1);  // as far as it goes, still short of it
    rig.shared.stop_requested = true;
    int n = 0;
    // Once the goal is stalled on a margin, stopping must finish in well under 1000 cycles, not
    // run to the follower's own cap.
    for (; n < 5000 && !rig.controller.follower().finished(); ++n) rig.follow();
    EXPECT_TRUE(rig.controller.follower().finished());
    EXPECT_LT(n, 1000);  // the follower's own cap is 5000 stopping cycles
    EXPECT_LT(rig.controller.follower().stop_count(), 1000u);
  }
}

TEST(PoseController, GoalVelocityFilterOnAndOff) {
  // cutoff [Hz] -> filtered
  const struct { double cutoff; bool filtered; } cases[] = {{1000.0, false}, {2000.0, false}, {20.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cutoff " + std::to_string(c.cutoff));
    CartesianTargetOptions o;
    impedance(o).velocity_feedforward_cutoff = c.cutoff;
    Rig rig(ArmModel::ZK2, o);
    rig.follow();
    RigidTransform target = ee(ArmModel::ZK2, kHome);
    target.p += Vector3d(0.05, 0.0, 0.05);
    rig.post(target);
    // First-order low-pass coefficient dt/(RC+dt) with RC = 1/(2 pi f) and dt = 0.001 s; at 20 Hz,
    // RC is about 0.00796 s, so alpha is about 0.112.
    const double alpha = 0.001 / (1.0 / (2.0 * std::numbers::pi * c.cutoff) + 0.001);
    // The reference filter starts at zero, and previous is the goal from the settling cycle, so
    // the first difference quotient covers one cycle of motion.
    Vec7 previous = rig.terms().q_goal, filter{};
    double fastest = 0, lag = 0;
    for (int n = 0; n < 400; ++n) {
      rig.follow();
      const PoseCycleTerms& t = rig.terms();
      for (std::size_t i = 0; i < 7; ++i) {
        const double quotient = (t.q_goal[i] - previous[i]) / 0.001;
        filter[i] = c.filtered ? alpha * quotient + (1 - alpha) * filter[i] : quotient;
        // Unfiltered, the goal velocity must equal the backward difference (q_goal - previous) /
        // 0.001; filtered, it must equal the same quotient run through the filter.
        ASSERT_NEAR(t.goal_velocity[i], filter[i], 1e-9) << n << " " << i;
        fastest = std::max(fastest, std::abs(quotient));
        lag = std::max(lag, std::abs(quotient - t.goal_velocity[i]));
      }
      previous = t.q_goal;
    }
    // A peak joint speed above 0.05 rad/s shows the goal actually moved, so the filter checks are
    // not trivially met.
    EXPECT_GT(fastest, 0.05);
    if (c.filtered) {
      EXPECT_GT(lag, 1e-3);
    } else {
      // Exactly zero: with the filter off, the controller's velocity is the raw quotient, with no
      // residual from a blend.
      EXPECT_EQ(lag, 0.0);
    }
  }
}

TEST(PoseController, LiveTuningTakesEffectWithoutATorqueJump) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    Rig rig(m);
    ASSERT_TRUE(rig.controller.live_tuning());
    rig.cycle();
    // Joint 0 is held 0.01 rad off the goal, so the spring torque is steady before the retune and
    // any torque change comes from the new gains.
    rig.state.q[0] += 0.01;  // held off the goal: a steady spring torque
    rig.measure();
    Vec7 before = rig.cycle().tau_J;
    TuningValues values = tuning_values_of(impedance(rig.options), rig.options.limits, rig.options.rotation_limits);
    values[14] = 3000.0;  // Cartesian stiffness
    values[0] = 400.0;    // joint 1 stiffness
    values[21] = 200.0;   // translation jerk budget
    rig.shared.tuning.write(values);
    double jump = 0;
    // 5000 cycles let the new gains ramp all the way in; jump tracks the largest change between
    // consecutive cycles.
    for (int n = 0; n < 5000; ++n) {
      const Vec7 t = rig.cycle().tau_J;
      jump = std::max(jump, largest(t, before));
      before = t;
    }
    const Vec7 after = rig.cycle().tau_J;
    const ImpedanceGains& g = rig.controller.impedance().gains;
    EXPECT_NEAR(g.cartesian_stiffness[0], 3000.0, 0.01);
    // The retuned Cartesian stiffness stays a scaled set, all axes derived from the first entry.
    EXPECT_EQ(g.cartesian_stiffness, ImpedanceGains::scaled(g.cartesian_stiffness[0]).cartesian_stiffness);
    EXPECT_NEAR(g.joint_stiffness[0], 400.0, 0.01);
    // The translation jerk budget is spread over the three axes: 200 / sqrt(3), about 115.47, per
    // axis.
    EXPECT_DOUBLE_EQ(rig.controller.follower().generator().axis(0).max_jerk, 200.0 / std::sqrt(3.0));
    // A fresh Rig with default tuning, held off by the same 0.01 rad, gives the torque the retune
    // is measured against.
    const double change = largest(after, [&] {
      Rig fresh(m);
      fresh.cycle();
      fresh.state.q[0] += 0.01;
      fresh.measure();
      return fresh.cycle().tau_J;
    }());
    EXPECT_GT(change, 1.0);            // the stiffer gains act
    EXPECT_LT(jump, 0.01 * change);    // smoothly: no cycle changes the torque by a visible step
  }
}

TEST(PoseController, LiveTuningDuringAMotionAddsNoTorqueStep) {
  // Two controllers see the same held arm while their target runs away; one of them is retuned.
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    // Both rigs only call cycle(), so their arms stay at kHome while the goals run towards the
    // target.
    Rig tuned(m), plain(m);
    RigidTransform target = ee(m, kHome);
    target.p += Vector3d(0.2, -0.1, 0.0);
    Vec7 tau_tuned = tuned.cycle().tau_J, tau_plain = plain.cycle().tau_J;
    tuned.post(target);
    plain.post(target);
    TuningValues values = tuning_values_of(impedance(tuned.options), tuned.options.limits,
                                           tuned.options.rotation_limits);
    // Cartesian stiffness 2000 and the first seven entries, the joint stiffnesses, tripled;
    // written at cycle 200, mid-motion.
    values[14] = 2000.0;
    for (std::size_t i = 0; i < 7; ++i) values[i] *= 3.0;
    double extra_step = 0, apart = 0;
    for (int n = 0; n < 3000; ++n) {
      if (n == 200) tuned.shared.tuning.write(values);
      const Vec7 t = tuned.cycle().tau_J, p = plain.cycle().tau_J;
      // The per-cycle torque change of the tuned rig minus that of the plain one, so the step both
      // share from the running target cancels out.
      extra_step = std::max(extra_step, largest(t, tau_tuned) - largest(p, tau_plain));
      apart = std::max(apart, largest(t, p));
      tau_tuned = t;
      tau_plain = p;
    }
    EXPECT_GT(apart, 2.0);                 // the stiffer gains act
    EXPECT_LT(extra_step, 0.01 * apart);  // and come in without a step
  }
}

TEST(PoseController, GainsThatAreNotAScaledSetHaveNoLiveTuning) {
  CartesianTargetOptions o;
  // One damping axis changed by hand means the gains are no longer a scaled set, and the
  // controller turns live tuning off.
  impedance(o).gains.cartesian_damping[2] = 60.0;
  Rig rig(ArmModel::ZK2, o);
  EXPECT_FALSE(rig.controller.live_tuning());
  TuningValues values = tuning_values_of(impedance(o), o.limits, o.rotation_limits);
  values[14] = 3000.0;
  rig.shared.tuning.write(values);
  for (int n = 0; n < 100; ++n) rig.cycle();
  // The tuning write is ignored: after 100 cycles the gains still equal the configured ones
  // exactly.
  EXPECT_EQ(rig.controller.impedance().gains, impedance(o).gains);
}

TEST(PoseController, TorquesStayWithinTheLimitsOnRandomStates) {
  // A fixed seed makes the random states the same on every run.
  std::mt19937 rng(5);
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    CartesianTargetOptions o;
    o.max_deviation = 100.0;
    o.max_angular_deviation = 100.0;
    // Deliberately low per-joint limits, with feedforward and gain projection on, so more of the
    // torque terms risk crossing them.
    impedance(o).torque_limits = {40, 60, 30, 87, 5, 12, 2};
    impedance(o).velocity_feedforward = true;
    impedance(o).project_joint_gains = true;
    Rig rig(m, o);
    const JointEnvelope& e = rig.controller.envelope();
    for (int n = 0; n < 3000; ++n) {
      testing::random_joints(rig.state, e, rng);
      rig.measure();
      // Every 100 cycles the target jumps to the current random pose; the other cycles leave the
      // goal chasing a stale target.
      if (n % 100 == 0) rig.post(ee(m, rig.state.q));
      const Torques t = rig.cycle();
      for (std::size_t i = 0; i < 7; ++i) ASSERT_LE(std::abs(t.tau_J[i]), impedance(o).torque_limits[i]) << i;
      ASSERT_TRUE(all_finite(rig.terms().q_goal));
    }
  }
}

TEST(PoseController, NonFiniteInputsGiveFiniteTorques) {
  using Edit = void (*)(RobotState&);
  // A tool unknown at the start anchors on the identity; the real one then counts as a tool change
  // that moves the start pose, which may freeze.
  const struct { const char* label; Edit edit; bool may_freeze_first; } cases[] = {
      {"q", [](RobotState& s) { s.q[1] = kNaN; }, false},
      {"dq", [](RobotState& s) { s.dq[3] = kInf; }, false},
      {"all q and dq", [](RobotState& s) { s.q.fill(kNaN); s.dq.fill(-kInf); }, false},
      {"F_T_EE", [](RobotState& s) { s.F_T_EE[13] = kNaN; }, true},
      {"EE_T_K", [](RobotState& s) { s.EE_T_K[0] = kInf; }, false},
      {"O_T_EE", [](RobotState& s) { s.O_T_EE.fill(kNaN); }, false},
      {"load", [](RobotState& s) { s.m_total = kInf; s.F_x_Ctotal[0] = kNaN; s.I_total[4] = kNaN; }, false},
  };
  for (const ArmModel m : kModels) {
    for (const auto& c : cases) {
      // Each edit is applied both on the first cycle, where it hits the anchoring, and after 50
      // cycles of motion.
      for (const bool first : {true, false}) {
        SCOPED_TRACE(name(m) + " " + c.label + (first ? " in the first cycle" : " later"));
        Rig rig(m);
        if (!first) {
          rig.follow();
          RigidTransform target = ee(m, kHome);
          target.p += Vector3d(0.05, 0.0, 0.0);
          rig.post(target);
          for (int n = 0; n < 50; ++n) rig.follow();
        }
        // A copy of the state before the edit, restored to check that the controller recovers and
        // stays finite.
        const RobotState good = rig.state;
        c.edit(rig.state);
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(all_finite(rig.cycle().tau_J));
        rig.state = good;
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(all_finite(rig.cycle().tau_J));
        EXPECT_TRUE(all_finite(rig.terms().q_goal));
        // Only the F_T_EE edit on the first cycle may freeze, as the comment above the cases
        // explains.
        if (!(first && c.may_freeze_first)) {
          EXPECT_FALSE(rig.terms().freeze_requested);
        }
      }
    }
  }
}

TEST(PoseController, CycleDoesNotAllocate) {
  for (const bool filtered : {false, true}) {
    CartesianTargetOptions o;
    impedance(o).velocity_feedforward = filtered;
    impedance(o).project_joint_gains = filtered;
    // The filtered run also enables projection and a 30 Hz cutoff, so the filter path runs inside
    // the counted cycles.
    if (filtered) impedance(o).velocity_feedforward_cutoff = 30.0;
    Rig rig(ArmModel::ZK2, o);
    rig.follow();
    RigidTransform target = ee(ArmModel::ZK2, kHome);
    target.p += Vector3d(0.6, 0.0, 0.0);  // out of reach: the IK meets its bounds, the restart step runs
    target.R = model::exp_rotation({0.3, 0.0, 0.0}) * target.R;
    TuningValues values = tuning_values_of(impedance(o), o.limits, o.rotation_limits);
    values[14] = 1000.0;
    // The count is taken after the Rig is built and the first cycle has run, so only the target
    // and tuning writes and the 6000 cycles are counted.
    const std::size_t before = korvex::testing::thread_allocations();
    rig.post(target);
    rig.shared.tuning.write(values);
    for (int n = 0; n < 3000; ++n) rig.follow();
    rig.shared.stop_requested = true;
    // The stop phase is counted too, through to the follower finishing.
    for (int n = 0; n < 3000; ++n) rig.follow();
    EXPECT_EQ(korvex::testing::thread_allocations() - before, 0u);
    EXPECT_TRUE(rig.controller.follower().finished());
  }
}

// --- against the simulated arm in lockstep ---

class PoseImpedanceSim : public ::testing::TestWithParam<ArmModel> {};
// Names the instances by model, so each test name shows which arm ran.
INSTANTIATE_TEST_SUITE_P(Models, PoseImpedanceSim, ::testing::Values(ArmModel::ZK2, ArmModel::ZK1),
                         [](const auto& info) { return info.param == ArmModel::ZK2 ? "ZK2" : "ZK1"; });

// A move with a rotation: the arm settles on the target, the torques stay within their limits and
// finite, and stop() succeeds.
TEST_P(PoseImpedanceSim, MoveSettlesWithinTheTorqueLimits) {
  const ArmModel m = GetParam();
  Arm arm(m);
  std::vector<Vec7> torques;
  // The hook appends only while size is below the reserved capacity, so push_back never
  // reallocates inside it.
  torques.reserve(100000);
  CartesianTargetOptions o;
  o.cycle_hook = [&](const CycleRecord& r) {
    if (torques.size() < torques.capacity() && r.pose_terms) torques.push_back(r.pose_terms->torque);
  };
  // Runs the controller against the simulated arm through a live connection, not by direct calls
  // as in the Rig tests.
  auto t = start_cartesian_targets(arm.conn, o);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(t->live_tuning().has_value());
  const RigidTransform S = model::transform_of(t->latest_state().O_T_EE);
  RigidTransform goal = S;
  goal.p += Vector3d(0.05, -0.04, 0.03);
  // 5 cm, -4 cm and 3 cm in position, turned 0.2 rad about the base z axis.
  goal.R = model::exp_rotation({0.0, 0.0, 0.2}) * S.R;
  ASSERT_TRUE(t->set_target(target_of(goal)).has_value());
  // The larger of the position error in metres and the orientation error in radians, from forward
  // kinematics of the latest joints and tool.
  const auto error = [&] {
    const RobotState s = t->latest_state();
    const RigidTransform X = ee(m, s.q, s.F_T_EE);
    return std::max((X.p - goal.p).norm(), angle(X, goal));
  };
  EXPECT_TRUE(wait_until([&] { return error() < 0.001; })) << error();
  const Status stopped = t->stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // After stop() the arm is still within 2 mm or 2 mrad of the goal.
  EXPECT_LT(error(), 0.002);
  // More than 500 recorded cycles shows the hook ran for the whole move.
  ASSERT_GT(torques.size(), 500u);
  const Vec7& limits = ImpedanceOptions{}.torque_limits;
  for (const Vec7& tau : torques)
    for (std::size_t i = 0; i < 7; ++i) ASSERT_LE(std::abs(tau[i]), limits[i]) << i;
}

TEST(PoseImpedanceStart, ModelFailureStartsNothing) {
  // The shared helper receives a call that starts Cartesian targets with default options on the
  // connection it provides.
  testing::expect_model_failure_starts_nothing(
      [](const std::shared_ptr<Connection>& conn) { return start_cartesian_targets(conn, CartesianTargetOptions{}); });
}

}  // namespace
}  // namespace korvex
