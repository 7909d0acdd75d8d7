// Motion loops of the library against the simulated arm, on both arm models.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>

#include "korvex/model/kinematics.hpp"
#include "korvex/robot/commands.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/robot_impl/exception.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "sim/arm_simulator.hpp"

namespace korvex {
namespace {

using sim::ArmModel;
using sim::ArmSimulator;
using sim::Pacing;

// Passed as the cutoff of every control call here. At this value commands reach the arm as the
// callback returned them, so the step and NaN tests see their raw values.
constexpr double kNoFilter = 1000.0;

// An arm model on the project's own integrator (no scene) or standing in a MuJoCo scene.
struct Setup {
  // Compared through operator== so tests can match GetParam() to a model directly.
  ArmModel model;
  // Empty string for a run on the project's integrator with no scene loaded.
  const char* scene;
  bool operator==(ArmModel m) const { return model == m; }
};

// A started simulator with one connection to it. Each test builds a fresh Arm so a reflex or stop
// left by one run cannot reach the next.
struct Arm {
  // Patient with a client the host stalled for tens of ms: a missed position command is judged as a jump.
  explicit Arm(Setup setup) : sim({setup.model, "127.0.0.1", 0, true, Pacing::Lockstep, 200}) {
    // The scene must load before start(). An empty name skips the load.
    if (*setup.scene) {
      EXPECT_TRUE(sim.load_scene(setup.scene).has_value());
    }
    EXPECT_TRUE(sim.start().has_value());
    // Connections raise their thread to SCHED_FIFO: keep that off the test runner's thread.
    std::thread([&] {
      // The third argument is the connection's log size, the number of cycles a control error
      // carries back in its log.
      auto c = Connection::create(sim.address(), true, 50);
      EXPECT_TRUE(c.has_value()) << c.error().message();
      // The thread is joined before the constructor returns, so conn is set before any test body
      // reads it.
      if (c) conn = *c;
    }).join();
  }
  // Runs a loop in its own thread, as a control thread would.
  template <class F>
  Status run(F&& loop) {
    Status out;
    // Joining before returning keeps the references to out and loop alive for the thread's whole
    // run, and makes out ready when it is read.
    std::thread([&] { out = loop(*conn); }).join();
    return out;
  }
  ArmSimulator sim;
  std::shared_ptr<Connection> conn;
};

class MotionOnSimulator : public ::testing::TestWithParam<Setup> {};
// Every TEST_P runs four times, named ZK2, ZK1, ZK2_tabletop and ZK1_tabletop by the lambda below.
INSTANTIATE_TEST_SUITE_P(Models, MotionOnSimulator,
                         ::testing::Values(Setup{ArmModel::ZK2, ""}, Setup{ArmModel::ZK1, ""},
                                           Setup{ArmModel::ZK2, "tabletop"}, Setup{ArmModel::ZK1, "tabletop"}),
                         [](const auto& info) {
                           return std::string(info.param.model == ArmModel::ZK2 ? "ZK2" : "ZK1") +
                                  (*info.param.scene ? "_tabletop" : "");
                         });

// Rises from 0 at i = 0 to 1 at i = n with zero slope at both ends; for example i = n/2 gives 0.5.
// It is clamped to 1 beyond n so callbacks can hold the goal.
double cosine_ramp(int i, int n) { return i >= n ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * i / n); }

TEST_P(MotionOnSimulator, TorqueLoopHoldsAndFinishes) {
  Arm arm(GetParam());
  Vec7 q0{};
  int cycles = 0;
  const Status result = arm.run([&](Connection& c) {
    return c.control_torques(
        [&](const RobotState& s, std::uint64_t) {
          if (cycles == 0) q0 = s.q;
          Torques t;
          // A joint PD hold about the first state's position: stiffness 200, damping 10.
          for (int j = 0; j < 7; ++j) t.tau_J[j] = -200.0 * (s.q[j] - q0[j]) - 10.0 * s.dq[j];
          // Pre-increment makes the 500th call the one that finishes, so the callback runs exactly
          // 500 times.
          t.motion_finished = ++cycles == 500;
          return t;
        },
        true, 100.0);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(cycles, 500);
  // A finished torque motion must leave the arm Idle, not in Move or Reflex.
  EXPECT_EQ(arm.sim.robot_mode(), RobotMode::Idle);
  const Vec7 q = arm.sim.joint_positions();
  for (int j = 0; j < 7; ++j) EXPECT_NEAR(q[j], q0[j], 1e-4);
}

TEST_P(MotionOnSimulator, JointPositionStreamIsTracked) {
  Arm arm(GetParam());
  Vec7 q0{}, goal{};
  int i = 0;
  const int n = 1000;
  const Status result = arm.run([&](Connection& c) {
    return c.control_joint_positions(
        ControllerMode::JointImpedance,
        [&](const RobotState& s, std::uint64_t) {
          if (i == 0) {
            q0 = goal = s.q;
            // Moves joints 7 and 4 by 0.3 and 0.2 rad over n cycles.
            goal[6] += 0.3;
            goal[3] += 0.2;
          }
          JointPositions p;
          const double a = cosine_ramp(i, n);
          for (int j = 0; j < 7; ++j) p.q[j] = q0[j] + a * (goal[j] - q0[j]);
          // 300 cycles of holding the goal after the ramp let the impedance controller settle
          // before the 5e-3 check.
          p.motion_finished = ++i == n + 300;
          return p;
        },
        true, kNoFilter);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const Vec7 q = arm.sim.joint_positions();
  for (int j = 0; j < 7; ++j) EXPECT_NEAR(q[j], goal[j], 5e-3) << "joint " << j + 1;
}

TEST_P(MotionOnSimulator, CartesianPoseStreamIsTracked) {
  Arm arm(GetParam());
  Pose start{};
  int i = 0;
  const int n = 1500;
  const Status result = arm.run([&](Connection& c) {
    return c.control_cartesian_pose(
        ControllerMode::CartesianImpedance,
        [&](const RobotState& s, std::uint64_t) {
          // Starts from the commanded pose O_T_EE_c, so the first command repeats what the arm
          // already commands.
          if (i == 0) start = s.O_T_EE_c;
          CartesianPose p;
          p.O_T_EE = start;
          // Entries 12 to 14 of the 16-value pose are the translation x, y, z; the ramp moves 5 cm
          // along x and -3 cm along z.
          p.O_T_EE[12] += 0.05 * cosine_ramp(i, n);
          p.O_T_EE[14] -= 0.03 * cosine_ramp(i, n);
          p.motion_finished = ++i == n + 500;
          return p;
        },
        true, kNoFilter);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Checks the measured O_T_EE, so tracking is judged on where the arm went, not on what was sent.
  const RobotState s = arm.sim.last_state();
  EXPECT_NEAR(s.O_T_EE[12], start[12] + 0.05, 5e-3);
  EXPECT_NEAR(s.O_T_EE[13], start[13], 5e-3);
  EXPECT_NEAR(s.O_T_EE[14], start[14] - 0.03, 5e-3);
}

// A one-cycle step (2.5 mrad, 2.5 mm, 2 Nm) sent as it is ends in a reflex naming the arm's limit;
// rate limiting shapes the same callback into a motion the arm accepts.
TEST_P(MotionOnSimulator, UnshapedStepsAreReflexesShapedOnesAreNot) {
  // A constant expression, so the captureless lambdas below can read it; they must capture nothing
  // to convert to the plain function pointer Loop.
  constexpr int kStepAt = 50;
  using Loop = Status (*)(Connection&, bool);
  const struct {
    const char* name;
    Loop loop;
    const char* flag;
  } cases[] = {
      {"joint positions",
       [](Connection& c, bool limit_rate) {
         Vec7 q0{};
         int i = 0;
         return c.control_joint_positions(
             ControllerMode::JointImpedance,
             [&](const RobotState& s, std::uint64_t) {
               // q_d is the arm's own desired position, so the 49 commands before the step change
               // nothing.
               if (i == 0) q0 = s.q_d;
               JointPositions p{q0};
               // 0.0025 rad added from one cycle to the next, held to the end.
               if (i >= kStepAt) p.q[3] += 0.0025;
               p.motion_finished = ++i == 300;
               return p;
             },
             limit_rate, kNoFilter);
       },
       "joint_motion_generator_velocity_discontinuity"},
      {"Cartesian pose",
       [](Connection& c, bool limit_rate) {
         Pose start{};
         int i = 0;
         return c.control_cartesian_pose(
             ControllerMode::CartesianImpedance,
             [&](const RobotState& s, std::uint64_t) {
               if (i == 0) start = s.O_T_EE_c;
               CartesianPose p{start, std::nullopt};
               if (i >= kStepAt) p.O_T_EE[12] += 0.0025;
               p.motion_finished = ++i == 300;
               return p;
             },
             limit_rate, kNoFilter);
       },
       "cartesian_motion_generator_velocity_discontinuity"},
      {"torques",
       [](Connection& c, bool limit_rate) {
         Vec7 q0{};
         int i = 0;
         return c.control_torques(
             [&](const RobotState& s, std::uint64_t) {
               if (i == 0) q0 = s.q;
               Torques t;
               for (int j = 0; j < 7; ++j) t.tau_J[j] = -200.0 * (s.q[j] - q0[j]) - 10.0 * s.dq[j];
               // 2 Nm added in a single cycle on joint 4.
               if (i >= kStepAt) t.tau_J[3] += 2.0;
               t.motion_finished = ++i == 300;
               return t;
             },
             limit_rate, kNoFilter);
       },
       "controller_torque_discontinuity"},
  };
  for (const auto& k : cases) {
    // Each kind runs unshaped and then rate limited, each on a new Arm, because the unshaped run
    // leaves the arm in Reflex.
    for (const bool limit_rate : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (limit_rate ? ", rate limited" : ", unshaped"));
      Arm arm(GetParam());
      const Status result = arm.run([&](Connection& c) { return k.loop(c, limit_rate); });
      if (limit_rate) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.has_value());
      ASSERT_EQ(result.error().kind(), ErrorKind::Control) << result.error().message();
      const ControlException& e = *result.error().control_exception();
      EXPECT_EQ(e.move_status, MoveStatus::ReflexAborted);
      // The flag must appear inside double quotes in the message, as well as in the listed motion
      // errors.
      EXPECT_NE(e.message.find(std::string("\"") + k.flag + "\""), std::string::npos) << e.message;
      EXPECT_NE(e.last_motion_errors.display().find(k.flag), std::string::npos);
      EXPECT_EQ(arm.sim.robot_mode(), RobotMode::Reflex);
    }
  }
}

// Version 10 takes the first command as the motion's start, unshaped: it must be where the arm is.
// Version 5 shapes it from where the arm is.
TEST_P(MotionOnSimulator, FirstCommandAwayFromTheArm) {
  Arm arm(GetParam());
  Vec7 q0{};
  int i = 0;
  const Status result = arm.run([&](Connection& c) {
    return c.control_joint_positions(
        ControllerMode::JointImpedance,
        [&](const RobotState& s, std::uint64_t) {
          // The first command is already 2.5 mrad from q_d on joint 4, with no earlier command at
          // the arm's position.
          if (i == 0) q0 = s.q_d;
          JointPositions p{q0};
          p.q[3] += 0.0025;
          p.motion_finished = ++i == 100;
          return p;
        },
        true, kNoFilter);
  });
  // Uses Setup::operator==. Only ZK1 accepts this start; the other model must refuse it.
  if (GetParam() == ArmModel::ZK1) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return;
  }
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), ErrorKind::Control) << result.error().message();
  EXPECT_EQ(result.error().control_exception()->last_motion_errors.display(),
            "[\"joint_position_motion_generator_start_pose_invalid\"]");
}

TEST_P(MotionOnSimulator, CommandedElbowMotionIsReported) {
  Arm arm(GetParam());
  Pose start{};
  Vec2 elbow{};
  double fastest = 0, strongest = 0, last = 0;
  int i = 0;
  const int n = 400;
  const Status result = arm.run([&](Connection& c) {
    return c.control_cartesian_pose(
        ControllerMode::CartesianImpedance,
        [&](const RobotState& s, std::uint64_t) {
          if (i == 0) {
            start = s.O_T_EE_c;
            elbow = s.elbow_c;
          }
          // Tracks the peaks of the commanded elbow's velocity and acceleration as the states
          // report them, over every call.
          fastest = std::max(fastest, std::abs(s.delbow_c[0]));
          strongest = std::max(strongest, std::abs(s.ddelbow_c[0]));
          last = s.elbow_c[0];
          // Only the first elbow coordinate ramps, by 0.05 rad over n = 400 cycles; the pose stays
          // at the start.
          CartesianPose p{start, Vec2{elbow[0] + 0.05 * cosine_ramp(i, n), elbow[1]}};
          p.motion_finished = ++i == n + 50;
          return p;
        },
        true, kNoFilter);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // A cosine ramp of 0.05 rad over 0.4 s peaks at 0.2 rad/s and 1.5 rad/s^2.
  EXPECT_NEAR(fastest, 0.05 * std::numbers::pi / (2 * 0.4), 0.01);
  // 0.05·(π/0.4)²/2 ≈ 1.54 rad/s², within 0.1.
  EXPECT_NEAR(strongest, 0.05 * std::pow(std::numbers::pi / 0.4, 2) / 2, 0.1);
  // After 50 hold cycles the commanded elbow must sit on the goal within 1e-6.
  EXPECT_NEAR(last, elbow[0] + 0.05, 1e-6);
}

TEST_P(MotionOnSimulator, FinishingOnTheFirstCall) {
  Arm arm(GetParam());
  int calls = 0;
  const Status result = arm.run([&](Connection& c) {
    // ++calls > 0 is true on every call, so the first command already finishes the motion.
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{{}, ++calls > 0}; }, true,
                             kNoFilter);
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // One call proves the loop stops calling the callback once a finished command is returned.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(arm.sim.motion_running());
}

TEST_P(MotionOnSimulator, NonFiniteOutputCancelsTheMotion) {
  Arm arm(GetParam());
  int calls = 0;
  const Status result = arm.run([&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          Torques t;
          // A NaN in the 10th command, with rate limiting off, so the value goes unshaped to the
          // loop's finite check.
          if (++calls == 10) t.tau_J[2] = std::numeric_limits<double>::quiet_NaN();
          return t;
        },
        false, kNoFilter);
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(result.error().message(), "Commanding value is infinite or NaN.");
  EXPECT_EQ(calls, 10);
  EXPECT_FALSE(arm.sim.motion_running());
  // Exactly one Stop Move: the cancel is sent once, and the arm ends Idle rather than in a reflex.
  EXPECT_EQ(arm.sim.command_count("Stop Move"), 1u);
  EXPECT_EQ(arm.sim.robot_mode(), RobotMode::Idle);
}

TEST_P(MotionOnSimulator, AbnormalEndsBecomeControlExceptions) {
  const struct {
    const char* name;
    void (*inject)(ArmSimulator&, Connection&, std::thread&);
    MoveStatus status;
    const char* message_start;
  } cases[] = {
      {"collision", [](ArmSimulator& s, Connection&, std::thread&) { s.push({0, 0, 0, 30, 0, 0, 0}, {}, 20); },
       MoveStatus::ReflexAborted,
       "libkorvex: Move command aborted: motion aborted by reflex! [\"joint_reflex\"]\ncontrol_command_success_rate: "},
      {"user stop", [](ArmSimulator& s, Connection&, std::thread&) { s.press_user_stop(); }, MoveStatus::EmergencyAborted,
       "libkorvex: Move command aborted: User Stop pressed!"},
      {"stop from another thread",
       [](ArmSimulator&, Connection& c, std::thread& helper) {
         // stop() is called from another thread because the loop thread is inside the callback.
         // The helper holds a reference to c and is joined only after run() returns.
         helper = std::thread([&c] { EXPECT_TRUE(c.stop().has_value()); });
       },
       MoveStatus::Preempted, "libkorvex: Move command preempted!"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Arm arm(GetParam());
    std::thread helper;
    int calls = 0;
    const Status result = arm.run([&](Connection& c) {
      return c.control_torques(
          [&](const RobotState&, std::uint64_t) {
            // All three disturbances come on the 50th call, once the motion is well under way.
            if (++calls == 50) k.inject(arm.sim, c, helper);
            return Torques{};
          },
          true, kNoFilter);
    });
    if (helper.joinable()) helper.join();
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::Control);
    const ControlException& e = *result.error().control_exception();
    EXPECT_EQ(e.move_status, k.status);
    // rfind with position 0 is a prefix test; the message goes on past the prefix, for example
    // with the success rate.
    EXPECT_EQ(e.message.rfind(k.message_start, 0), 0u) << e.message;
    EXPECT_FALSE(e.log.empty());
    EXPECT_FALSE(arm.sim.motion_running());
  }
}

TEST_P(MotionOnSimulator, ReflexWhileFinishing) {
  Arm arm(GetParam());
  int calls = 0;
  const Status result = arm.run([&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          const bool finish = ++calls == 20;
          if (finish) {
            const std::string_view flags[] = {"joint_reflex"};
            // The reflex is triggered in the same call that returns the finished flag. The error
            // must then name the reflex rather than report success.
            arm.sim.trigger_reflex(flags);
          }
          return Torques{{}, finish};
        },
        true, kNoFilter);
  });
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), ErrorKind::Control);
  const ControlException& e = *result.error().control_exception();
  EXPECT_EQ(e.move_status, MoveStatus::ReflexAborted);
  EXPECT_EQ(e.message.rfind("Motion finished commanded, but the robot is still moving! [\"joint_reflex\"]", 0), 0u)
      << e.message;
}

TEST_P(MotionOnSimulator, OneLoopAtATime) {
  Arm arm(GetParam());
  std::atomic<bool> second_done{false};
  Status second;
  int calls = 0;
  const Status first = arm.run([&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          if (++calls == 10) {
            // The second loop runs on a nested thread while the first is inside its callback.
            // Joining here makes second ready before the first loop goes on.
            std::thread([&] {
              second = c.control_torques([](const RobotState&, std::uint64_t) { return Torques{{}, true}; }, true,
                                         kNoFilter);
              second_done = true;
            }).join();
          }
          // The first loop still finishes on its 30th call, unaffected by the refused one.
          return Torques{{}, calls == 30};
        },
        true, kNoFilter);
  });
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second_done);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(second.error().message(),
            "libkorvex robot: Cannot perform this operation while another control or read operation is running.");
}

}  // namespace
}  // namespace korvex
