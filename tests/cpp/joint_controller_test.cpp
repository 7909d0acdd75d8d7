// The joint impedance controller on scripted robot states: first cycle, leash, envelope scaling with the
// generator's replacement state, the impedance law, freeze, finishing, non-finite inputs, allocations.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/LU>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex/model/builtin_zk1.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/target_control/control_thread.hpp"
#include "korvex/robot/target_control/cycle_record.hpp"
#include "korvex/robot/target_control/torque/joint.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "sim/arm_simulator.hpp"
#include "sim/description.hpp"
#include "support/allocations.hpp"
#include "support/controller_fixtures.hpp"

namespace korvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Vec7 kHome{0.0, -0.3, 0.0, -2.0, 0.0, 1.8, 0.8};
// Sixteen entries with ones at positions 0, 5, 10 and 15 form the 4x4 identity in either storage
// order, so the end-effector frame coincides with the flange.
constexpr Pose kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

using testing::Arm;
using testing::kModels;
using testing::model_of;
using testing::name;
using testing::wait_until;

// A fresh default each call, so a test can edit its copy without affecting other Rigs.
JointTargetOptions defaults() { return JointTargetOptions{}; }
// Dereferences the impedance settings with no check, so it relies on the options holding them, as
// the default-constructed options used throughout this file are expected to.
ImpedanceOptions& impedance(JointTargetOptions& o) { return *o.backend.impedance; }

// Gives all seven joints the same velocity, acceleration and jerk bounds, so a case's behaviour
// does not depend on the arm's own table.
std::array<OtgLimits, 7> uniform_budget(double v, double a, double j) {
  std::array<OtgLimits, 7> b;
  b.fill(OtgLimits{v, a, j});
  return b;
}

// Drives a controller by hand on one scripted RobotState. `options` and `shared` are declared
// before `controller`, so both are built before the controller's initializer reads them. Without
// an explicit budget, the controller gets joint_budget(arm, 0.2).
struct Rig {
  explicit Rig(ArmModel arm, JointTargetOptions o = defaults(), std::optional<std::array<OtgLimits, 7>> budget = {})
      : options(std::move(o)),
        controller(*JointImpedanceController::create(budget ? *budget : joint_budget(arm, 0.2), options, arm,
                                                     model_of(arm), shared, FirstCycleSender(shared))) {
    // Measured and desired positions both start at kHome, so the first cycle anchors there.
    state.q = kHome;
    state.q_d = kHome;
    state.F_T_EE = kIdentity;
  }
  // Advances the state's clock by one before each call, so successive cycles carry increasing
  // times.
  Torques cycle() {
    state.time += 1;
    return controller(state, 1);
  }
  //! One cycle, after which the arm is where the goal was, at the goal's velocity.
  Torques follow() {
    const Torques t = cycle();
    // Reads the terms after the cycle, so the arm lands on the goal this cycle just produced, and
    // the next cycle measures zero position error.
    state.q = terms().goal;
    state.dq = terms().goal_velocity;
    return t;
  }
  // Returns a reference to the controller's record of its latest cycle; each cycle overwrites it.
  const JointCycleTerms& terms() const { return controller.last_cycle(); }
  // Goes through the same shared slot the controller reads, so the target only takes effect on a
  // later cycle.
  void post(const Vec7& target) { shared.target.write(target); }

  // This copy is what the controller was built from, so tests read leash and gains here instead of
  // from the defaults.
  JointTargetOptions options;
  TargetShared shared;
  JointImpedanceController controller;
  RobotState state{};
};

TEST(JointController, FirstCycleHoldsTheMeasuredPositionWithDampingAndCoriolis) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    Rig rig(m);
    // The helper edits the state before the first cycle; the expected torque below is rebuilt from
    // whatever velocity and load it leaves.
    testing::move_with_load(rig.state);
    const Torques t = rig.cycle();
    EXPECT_EQ(rig.shared.first_cycle.load(), TargetShared::Signalled);
    EXPECT_EQ(rig.controller.anchor(), AnchorState::Anchored);
    EXPECT_EQ(rig.controller.start(), kHome);
    EXPECT_EQ(rig.terms().goal, kHome);
    EXPECT_EQ(rig.terms().goal_velocity, Vec7{});
    // Recomputes the Coriolis term from the same model with the state's load, so the comparison
    // isolates the controller's own composition of the torque.
    const Vec7 c = model_of(m)->coriolis(kHome, rig.state.dq, rig.state.I_total, rig.state.F_x_Ctotal,
                                         {0, 0, -9.81}, 1.0);
    const ImpedanceGains& g = ImpedanceGains::JOINT;
    // With the goal equal to the measured position, the stiffness term is zero, leaving damping on
    // dq plus Coriolis.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(t.tau_J[i], -g.joint_damping[i] * rig.state.dq[i] + c[i], 1e-9);
    EXPECT_FALSE(t.motion_finished);
    EXPECT_EQ(rig.controller.cycle_count(), 1u);
  }
}

TEST(JointController, LeashKeepsTheGoalNearAHeldArm) {
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    Rig rig(m);
    const auto budget = joint_budget(m, 0.2);
    rig.cycle();
    Vec7 target = kHome;
    target[0] += 1.0;
    target[6] -= 1.0;
    rig.post(target);
    // The arm never moves, so the goal can only drift ahead of kHome by the leash plus at most one
    // cycle's step.
    const double leash = impedance(rig.options).leash.joint;
    double furthest = 0, largest_excess = 0;
    Vec7 previous = kHome;
    for (int n = 0; n < 3000; ++n) {
      rig.cycle();  // the arm does not move
      const JointCycleTerms& t = rig.terms();
      for (std::size_t i = 0; i < 7; ++i) {
        // One cycle's largest step at the budget velocity; for example, 2 rad/s gives 0.002 rad.
        const double step_budget = budget[i].max_velocity * 0.001;
        ASSERT_LE(std::abs(t.goal[i] - kHome[i]), leash + step_budget + 1e-12) << i;
        ASSERT_LE(std::abs(t.goal[i] - previous[i]), step_budget + 1e-12) << i;
        // With the goal error bounded as above, the joint stiffness torque can be no larger than
        // stiffness times that bound.
        ASSERT_LE(std::abs(t.law.joint[i]), ImpedanceGains::JOINT.joint_stiffness[i] * (leash + step_budget) + 1e-9);
        furthest = std::max(furthest, std::abs(t.goal[i] - kHome[i]));
      }
      largest_excess = std::max(largest_excess, t.leash_excess);
      previous = t.goal;
    }
    // Reaching the leash, and recording a positive excess, shows that the leash actually engaged
    // instead of the goal merely lagging.
    EXPECT_GE(furthest, leash);
    EXPECT_GT(largest_excess, 0.0);
  }
}

TEST(JointController, GoalStepsScaledIntoTheEnvelopeWithTheGeneratorReplaced) {
  // joint, direction, distance of the start from the limit band (0: middle of the range), budget
  // velocity -> code of that joint in the scaled cycles
  const struct { std::size_t joint; double direction, from_band, velocity; std::int8_t code; } cases[] = {
      {0, +1, 0.0, 5.0, kLimitVelocityUpper}, {0, -1, 0.0, 5.0, kLimitVelocityLower},
      {1, +1, 0.12, 2.0, kLimitBrakingUpper}, {3, -1, 0.12, 2.0, kLimitBrakingLower},
  };
  for (const ArmModel m : kModels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name(m) + " joint " + std::to_string(c.joint + 1) + " code " + std::to_string(c.code));
      Rig rig(m, defaults(), uniform_budget(c.velocity, 60.0, 6000.0));
      const JointEnvelope& e = rig.controller.envelope();
      const double margin = e.margin();
      // The edge of the allowed goal range on the side the case moves toward: upper minus margin,
      // or lower plus margin.
      const double band = c.direction > 0 ? e.upper()[c.joint] - margin : e.lower()[c.joint] + margin;
      Vec7 start = kHome;
      // Only the braking cases start near the band, 0.12 rad inside it; the velocity cases start
      // at kHome and move 1 rad.
      if (c.from_band > 0) start[c.joint] = band - c.direction * c.from_band;
      rig.state.q = start;
      rig.follow();
      Vec7 target = start;
      target[c.joint] = c.from_band > 0 ? band : start[c.joint] + c.direction * 1.0;
      const std::size_t other = c.joint == 0 ? 2 : 0;  // a second joint moving at half the amount
      // The second joint travels half as far. Its code must stay free, showing that scaling is
      // uniform across joints and not clipped per joint.
      target[other] += 0.5 * (target[c.joint] - start[c.joint]);
      rig.post(target);

      int scaled = 0;
      for (int n = 0; n < 4000; ++n) {
        // The goal before this cycle, used to compare the scaled step against the generator's full
        // step.
        const Vec7 g = rig.terms().goal;
        rig.follow();
        const JointCycleTerms& t = rig.terms();
        ASSERT_LE(t.goal[c.joint], e.upper()[c.joint] - margin + 1e-12);
        ASSERT_GE(t.goal[c.joint], e.lower()[c.joint] + margin - 1e-12);
        // Unscaled cycles are skipped; the checks below apply only where the envelope shrank the
        // step.
        if (t.scale >= 1.0) continue;
        ++scaled;
        EXPECT_EQ(t.codes[c.joint], c.code) << n;
        EXPECT_EQ(t.codes[other], kLimitFree) << n;
        // While a replacement is pending, the generator still holds its own unscaled state, so the
        // scaled goal and replacement are compared against it.
        const Vec7 v = rig.controller.follower().generator().velocities();
        const Vec7 a = rig.controller.follower().generator().accelerations();
        const Vec7 c_pos = rig.controller.follower().generator().positions();
        ASSERT_TRUE(rig.controller.replacement_pending());
        // The test treats codes of magnitude 1 as the braking ones.
        const bool braking = std::abs(c.code) == 1;
        for (std::size_t i = 0; i < 7; ++i) {
          // The goal moves by scale times the generator's proposed step; for example, with scale
          // 0.5 and a 0.004 rad proposal, it moves 0.002 rad.
          EXPECT_NEAR(t.goal[i] - g[i], t.scale * (c_pos[i] - g[i]), 1e-12) << i;
          EXPECT_NEAR(rig.controller.replacement_velocity()[i], t.scale * v[i], 1e-12) << i;
          const double sva = t.scale * v[i] * a[i];
          // Acceleration survives only where it opposes the scaled velocity. Braking codes need
          // strict opposition, while velocity codes also keep it when the product is zero.
          const bool kept = braking ? sva < 0 : sva <= 0;
          EXPECT_EQ(rig.controller.replacement_acceleration()[i], kept ? a[i] : 0.0) << i;
        }
      }
      EXPECT_GT(scaled, 0);
      // Scaling slows the approach but does not stop it; the goal still arrives at the target.
      EXPECT_NEAR(rig.terms().goal[c.joint], target[c.joint], 1e-3);
    }
  }
}

TEST(JointController, VelocityFeedForwardOnAndOff) {
  // With the arm tracking a moving goal, feed-forward with gain g damps only dq - g * goal velocity.
  const struct { bool on; double gain; } cases[] = {{false, 1.0}, {true, 1.0}, {true, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on ? "on" : "off") + " gain " + std::to_string(c.gain));
    JointTargetOptions o = defaults();
    impedance(o).velocity_feedforward = c.on;
    impedance(o).velocity_feedforward_gain = c.gain;
    Rig rig(ArmModel::ZK2, o);
    rig.follow();
    Vec7 target = kHome;
    target[4] += 0.5;
    rig.post(target);
    double moving = 0;
    for (int n = 0; n < 300; ++n) {
      rig.follow();
      // After follow() places the arm at the goal, this cycle measures exactly there, so the law's
      // terms can be predicted from the new goal.
      rig.cycle();  // measured at the goal, at its velocity
      const JointCycleTerms& t = rig.terms();
      const double v = rig.state.dq[4];
      // With feed-forward off, the damping acts on the full dq; with it on, it acts on dq minus
      // gain times the goal velocity.
      const double expected = ImpedanceGains::JOINT.joint_stiffness[4] * (t.goal[4] - rig.state.q[4]) +
                              ImpedanceGains::JOINT.joint_damping[4] *
                                  ((c.on ? c.gain * t.goal_velocity[4] : 0.0) - v);
      ASSERT_NEAR(t.law.joint[4], expected, 1e-9);
      // Moves the arm onto the new goal by hand, since cycle() alone does not.
      rig.state.q = t.goal;
      rig.state.dq = t.goal_velocity;
      moving = std::max(moving, std::abs(v));
    }
    // Ensures the goal really moved, so the feed-forward term was exercised and not multiplied by
    // zero velocity.
    EXPECT_GT(moving, 0.1);
  }
}

TEST(JointController, ProjectionActsOnlyInTheNullspace) {
  const model::Jacobian J = model_of(ArmModel::ZK2)->ee_zero_jacobian(kHome, kIdentity);
  const Eigen::Map<const Eigen::Matrix<double, 6, 7>> Jm(J.data());
  // A 6x7 Jacobian has at least a one-dimensional kernel; its first basis vector is a joint
  // direction that produces no end-effector motion.
  const Eigen::Matrix<double, 7, 1> nullspace = Jm.fullPivLu().kernel().col(0).normalized();
  // A torque of the form J^T w lies entirely in the task space, so projection should remove it.
  const Eigen::Matrix<double, 7, 1> row = Jm.transpose() * Eigen::Matrix<double, 6, 1>(1, -2, 0.5, 0.3, 0.1, -0.4);
  ImpedanceGains gains = ImpedanceGains::JOINT;
  // Unit stiffness and no damping make the law's joint output equal to the projected position
  // error.
  gains.joint_stiffness.fill(1.0);
  gains.joint_damping.fill(0.0);
  Vec7 limits;
  // The limits are far above any output, so clamping never masks the projection.
  limits.fill(1e6);
  const auto law = [&](const Eigen::Matrix<double, 7, 1>& e_q, bool project, double lambda,
                       const model::Jacobian& jac) {
    Vec7 e;
    Eigen::Map<Eigen::Matrix<double, 7, 1>>(e.data()) = e_q;
    const Vec7 out = impedance_law(jac, e, Vec7{}, gains, project, lambda, Vec7{}, limits).joint;
    return Eigen::Map<const Eigen::Matrix<double, 7, 1>>(out.data()).eval();
  };
  // A nullspace torque passes unchanged; a task-space torque is removed (up to the damping lambda).
  EXPECT_LT((law(nullspace, true, 0.05, J) - nullspace).norm(), 1e-12);
  // A tiny lambda removes almost all of the task-space torque; the larger 0.05 still removes more
  // than half of it.
  EXPECT_LT(law(row, true, 1e-6, J).norm(), 1e-6 * row.norm());
  EXPECT_LT(law(row, true, 0.05, J).norm(), 0.5 * row.norm());
  EXPECT_LT((law(row, false, 0.05, J) - row).norm(), 1e-12);
  // A singular J J^T + lambda^2 I skips the projection.
  EXPECT_LT((law(row, true, 0.0, model::Jacobian{}) - row).norm(), 1e-12);
}

TEST(JointController, CartesianGainsActThroughTheJacobian) {
  const model::Jacobian J = model_of(ArmModel::ZK1)->ee_zero_jacobian(kHome, kIdentity);
  const Eigen::Map<const Eigen::Matrix<double, 6, 7>> Jm(J.data());
  const Vec7 e_q{0.01, -0.02, 0.0, 0.03, 0.0, -0.01, 0.02}, e_v{0.1, 0, -0.1, 0, 0.2, 0, 0};
  const Vec7 c{0.5, -0.5, 0.1, 0, 0, 0.01, 0};
  Vec7 limits;
  limits.fill(1e6);
  const ImpedanceGains& g = ImpedanceGains::CARTESIAN;
  const ImpedanceTorques out = impedance_law(J, e_q, e_v, g, false, 0.05, c, limits);
  // The Cartesian stiffness and damping are applied per component to the task-space error J e_q
  // and velocity J e_v, then mapped back through J^T.
  const Eigen::Matrix<double, 6, 1> w =
      Eigen::Map<const Eigen::Matrix<double, 6, 1>>(g.cartesian_stiffness.data()).cwiseProduct(
          Jm * Eigen::Map<const Eigen::Matrix<double, 7, 1>>(e_q.data())) +
      Eigen::Map<const Eigen::Matrix<double, 6, 1>>(g.cartesian_damping.data()).cwiseProduct(
          Jm * Eigen::Map<const Eigen::Matrix<double, 7, 1>>(e_v.data()));
  const Eigen::Matrix<double, 7, 1> tau_c = Jm.transpose() * w;
  for (std::size_t i = 0; i < 7; ++i) {
    const double joint = g.joint_stiffness[i] * e_q[i] + g.joint_damping[i] * e_v[i];
    // The total is the Cartesian part plus joint stiffness and damping plus the passed-in term c.
    EXPECT_NEAR(out.total[i], tau_c[static_cast<Eigen::Index>(i)] + joint + c[i], 1e-9) << i;
  }
  const Vec7 small{1, 1, 1, 1, 0.1, 0.1, 0.1};
  // The seventh argument here is large enough that every entry exceeds the small limits, so each
  // entry must land exactly on plus or minus its limit.
  const ImpedanceTorques clamped = impedance_law(J, e_q, e_v, g, false, 0.05, Vec7{50, -50, 50, -50, 5, -5, 5}, small);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(std::abs(clamped.total[i]), small[i]) << i;
}

TEST(JointController, DeviationBeyondTheLimitFreezesAndFinishesFromRest) {
  // deviation of joint 3 from the start [rad] -> frozen
  const struct { double deviation; bool frozen; } cases[] = {{0.5, false}, {1.0, false}, {1.01, true}, {-1.2, true}};
  for (const ArmModel m : kModels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name(m) + " deviation " + std::to_string(c.deviation));
      JointTargetOptions o = defaults();
      o.settle = {0.001, 20};
      Rig rig(m, o);
      rig.cycle();
      rig.state.q[2] += c.deviation;
      int n = 0;
      bool finished = false;
      // Nothing is posted and no stop is requested, so an unfrozen controller never finishes
      // within the 2000 cycles.
      for (; n < 2000 && !finished; ++n) finished = rig.cycle().motion_finished;
      EXPECT_EQ(rig.controller.follower().frozen(), c.frozen);
      EXPECT_EQ(rig.terms().freeze_requested, c.frozen);
      EXPECT_EQ(finished, c.frozen);
      if (c.frozen) {
        // A freeze must lead to a finish well before the loop's cap.
        EXPECT_LT(n, 200);
      }
    }
  }
}

TEST(JointController, FinishesOnceStillOrAfterTheCap) {
  // joint speed while stopping -> done cycles until the motion finishes
  const struct { double speed; std::uint32_t cycles; } cases[] = {
      {0.0, 1}, {0.0099, 1}, {-0.0099, 1}, {0.01, 5001}, {-0.5, 5001}};
  for (const auto& c : cases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed));
    JointTargetOptions o = defaults();
    o.settle = {0.001, 3};
    Rig rig(ArmModel::ZK1, o);
    rig.cycle();
    rig.state.dq[5] = c.speed;
    rig.shared.stop_requested = true;
    bool finished = false;
    for (int n = 0; n < 10000 && !finished; ++n) {
      finished = rig.cycle().motion_finished;
      // Checked every cycle: finished becomes true exactly when the finish count reaches the
      // expected value, never earlier.
      EXPECT_EQ(finished, rig.controller.finish_count() == c.cycles);
    }
    EXPECT_TRUE(finished);
    // After finishing, the controller is back to holding.
    EXPECT_EQ(rig.controller.anchor(), AnchorState::Holding);
  }
}

TEST(JointController, NonFiniteInputsGiveFiniteTorques) {
  using Edit = void (*)(RobotState&);
  const struct { const char* label; Edit edit; } cases[] = {
      {"q", [](RobotState& s) { s.q[1] = kNaN; }},
      {"dq", [](RobotState& s) { s.dq[3] = kInf; }},
      {"all q and dq", [](RobotState& s) { s.q.fill(kNaN); s.dq.fill(-kInf); }},
      {"F_T_EE", [](RobotState& s) { s.F_T_EE[13] = kNaN; }},
      {"load", [](RobotState& s) { s.m_total = kInf; s.F_x_Ctotal[0] = kNaN; s.I_total[4] = kNaN; }},
  };
  for (const ArmModel m : kModels) {
    for (const auto& c : cases) {
      // Corrupts the state either before anchoring or after 50 cycles of tracking a target 0.3 rad
      // away.
      for (const bool first : {true, false}) {
        SCOPED_TRACE(name(m) + " " + c.label + (first ? " in the first cycle" : " later"));
        Rig rig(m);
        Vec7 target = kHome;
        target[0] += 0.3;
        if (!first) {
          rig.follow();
          rig.post(target);
          for (int n = 0; n < 50; ++n) rig.follow();
        }
        // A copy of the last finite state, restored below to check that the controller recovers.
        const RobotState good = rig.state;
        c.edit(rig.state);
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(all_finite(rig.cycle().tau_J));
        rig.state = good;
        for (int n = 0; n < 3; ++n) EXPECT_TRUE(all_finite(rig.cycle().tau_J));
        // A finite goal after recovery shows that the bad cycles did not leave non-finite values
        // in the controller's goal.
        EXPECT_TRUE(all_finite(rig.terms().goal));
      }
    }
  }
}

TEST(JointController, TorquesStayWithinTheLimitsOnRandomStates) {
  // A fixed seed makes the random states repeat from run to run.
  std::mt19937 rng(3);
  for (const ArmModel m : kModels) {
    SCOPED_TRACE(name(m));
    JointTargetOptions o = defaults();
    impedance(o).torque_limits = {40, 60, 30, 87, 5, 12, 2};
    impedance(o).velocity_feedforward = true;
    Rig rig(m, o);
    const JointEnvelope& e = rig.controller.envelope();
    for (int n = 0; n < 3000; ++n) {
      testing::random_joints(rig.state, e, rng);
      // Every 100 cycles, the current random position is posted as the target, so the goal keeps
      // moving as well.
      if (n % 100 == 0) rig.post(rig.state.q);
      const Torques t = rig.cycle();
      for (std::size_t i = 0; i < 7; ++i) ASSERT_LE(std::abs(t.tau_J[i]), impedance(o).torque_limits[i]) << i;
    }
  }
}

TEST(JointController, CycleDoesNotAllocate) {
  for (const bool project : {false, true}) {
    JointTargetOptions o = defaults();
    // One flag controls both options, so the two passes cover the plain and the projected,
    // feed-forward paths.
    impedance(o).project_joint_gains = project;
    impedance(o).velocity_feedforward = project;
    Rig rig(ArmModel::ZK2, o);
    rig.follow();
    Vec7 target = kHome;
    target[1] += 0.4;
    target[5] -= 0.4;
    // The count is taken after construction and the first cycle, so only target handling, tracking
    // and stopping are measured.
    const std::size_t before = korvex::testing::thread_allocations();
    rig.post(target);
    for (int n = 0; n < 2000; ++n) rig.follow();
    rig.shared.stop_requested = true;
    for (int n = 0; n < 2000; ++n) rig.follow();
    EXPECT_EQ(korvex::testing::thread_allocations() - before, 0u);
    // A nonzero finish count shows that the stop path actually ran within the measured cycles.
    EXPECT_NE(rig.controller.finish_count(), 0u);
  }
}


// --- against the simulated arm in lockstep ---

double distance(const Vec7& a, const Vec7& b) {
  // The largest per-joint absolute difference, that is, the infinity norm of a minus b.
  double d = 0;
  for (std::size_t i = 0; i < 7; ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

//! Every cycle's measured state and commanded torques, recorded by the control thread.
struct Recording {
  struct Row {
    Vec7 q, dq, tau, goal;
  };
  // Reserving up front means push_back never reallocates during control cycles.
  Recording() { rows.reserve(100000); }
  CycleHook hook() {
    return [this](const CycleRecord& r) {
      // Once full, rows are dropped instead of growing the vector on the control thread.
      if (rows.size() == rows.capacity()) return;
      // The goal column is zero for cycles that carry no joint terms.
      Row row{r.state.q, r.state.dq, {}, r.joint_terms ? r.joint_terms->goal : Vec7{}};
      std::copy(r.command.begin(), r.command.end(), row.tau.begin());
      rows.push_back(row);
    };
  }
  std::vector<Row> rows;  // read after the control thread has been joined
};

class JointImpedanceSim : public ::testing::TestWithParam<ArmModel> {};
// Names each instance after its model, so failures show which arm they came from.
INSTANTIATE_TEST_SUITE_P(Models, JointImpedanceSim, ::testing::Values(ArmModel::ZK2, ArmModel::ZK1),
                         [](const auto& info) { return info.param == ArmModel::ZK2 ? "ZK2" : "ZK1"; });

// Targets at the edge of the allowed range, with the arm's whole velocity table as the budget: the goal
// stays within the margin, the arm out of the last part of each joint's range and below the velocity
// barrier, the torques within their limits.
TEST_P(JointImpedanceSim, EdgeTargetsAtFullBudgetStayInsideTheEnvelope) {
  const ArmModel m = GetParam();
  const JointEnvelope e(m, 0.05, 0.7, 0.85, ImpedanceOptions{}.torque_limits);
  for (const double side : {1.0, -1.0}) {
    SCOPED_TRACE(side > 0 ? "upper edge" : "lower edge");
    Arm arm(m);
    Recording rec;
    JointTargetOptions o;
    // The budget is the arm's full velocity table, in contrast to the 0.2 factor used by the
    // hand-driven Rig.
    o.limits = joint_budget(m, 1.0);
    o.max_deviation = 10.0;  // the edges are further than the default from the start
    impedance(o).velocity_feedforward = true;  // tracks closer, so it meets the envelope harder
    o.cycle_hook = rec.hook();
    auto t = start_joint_targets(arm.conn, o);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    Vec7 target;
    // Each joint's target sits exactly on its band edge, so all seven approach their limits at
    // once.
    for (std::size_t i = 0; i < 7; ++i) target[i] = side > 0 ? e.upper()[i] - e.margin() : e.lower()[i] + e.margin();
    ASSERT_TRUE(t->set_target(target).has_value());
    // Uniform scaling creeps the last millimetres when every joint ends at its edge: close is enough here.
    EXPECT_TRUE(wait_until([&] { return distance(t->latest_state().q, target) < 0.05; }));
    const Status stopped = t->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    // Enough recorded cycles are required for the checks below to cover the approach.
    ASSERT_GT(rec.rows.size(), 500u);
    const Vec7& limits = ImpedanceOptions{}.torque_limits;
    double closest = HUGE_VAL, fastest = 0, over_barrier = -HUGE_VAL;
    for (const Recording::Row& row : rec.rows) {
      const VelocityThresholds th = e.velocity_thresholds(row.q, row.dq);
      const auto [w_lower, w_upper] = e.direction_bounds(row.q);
      for (std::size_t i = 0; i < 7; ++i) {
        closest = std::min({closest, row.q[i] - e.lower()[i], e.upper()[i] - row.q[i]});
        ASSERT_LE(std::abs(row.tau[i]), limits[i]) << i;
        ASSERT_LE(row.goal[i], e.upper()[i] - e.margin() + 1e-12) << i;
        ASSERT_GE(row.goal[i], e.lower()[i] + e.margin() - 1e-12) << i;
        ASSERT_TRUE(std::isfinite(row.tau[i]));
        // The bound depends on direction of motion: lower-side bounds for negative velocity,
        // upper-side bounds otherwise.
        const double w = row.dq[i] < 0 ? w_lower[i] : w_upper[i];
        // The ratio of each joint's speed to its directional bound; the highest over the whole
        // recording is compared with 0.85 below.
        fastest = std::max(fastest, std::abs(row.dq[i]) / w);
        over_barrier = std::max(over_barrier, std::abs(row.dq[i]) - th.barrier[i]);
      }
    }
    EXPECT_GT(closest, e.margin() - 0.02);  // never into the spring band
    EXPECT_LT(fastest, 0.85);      // below the barrier fraction of the velocity limit
    EXPECT_LE(over_barrier, 0.0);  // and below the barrier the envelope computes where the arm is
    // Read from the simulator directly, not from the controller's recorded state.
    const Vec7 reached = arm.sim.joint_positions();
    for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(reached[i], target[i], 0.05) << i;
  }
}

TEST(JointImpedanceStart, ModelFailureStartsNothing) {
  // The helper supplies a connection whose model fails, and expects the start call to leave
  // nothing running.
  testing::expect_model_failure_starts_nothing(
      [](const std::shared_ptr<Connection>& conn) { return start_joint_targets(conn, JointTargetOptions{}); });
}

}  // namespace
}  // namespace korvex
