// Target controls on the robot backend against the simulated arm, on both arm models.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <Eigen/Geometry>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvex/model/velocity_limits.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/robot_impl/exception.hpp"
#include "korvex/robot/target_control/control_thread.hpp"
#include "korvex/robot/target_control/cycle_record.hpp"
#include "korvex/robot/target_control/robot_backend.hpp"
#include "korvex/robot/target_control/tuning/arm_limits.hpp"
#include "sim/arm_simulator.hpp"
#include "support/allocations.hpp"

namespace korvex {
namespace {

using sim::ArmSimulator;
using sim::Pacing;
using namespace std::chrono_literals;

struct Arm {
  explicit Arm(ArmModel model, bool ignore_realtime = true, std::string flag = std::string(kRealtimeKernelFlag),
               int lockstep_deadline_ms = 200)
      : sim({model, "127.0.0.1", 0, true, Pacing::Lockstep, lockstep_deadline_ms}) {
    EXPECT_TRUE(sim.start().has_value());
    // Connections raise their thread to SCHED_FIFO: keep that off the test runner's thread.
    std::thread([&] {
      auto c = Connection::create(sim.address(), ignore_realtime, 50, ProtocolChoice::Automatic, flag);
      EXPECT_TRUE(c.has_value()) << c.error().message();
      if (c) conn = *c;
    }).join();
  }
  ArmSimulator sim;
  std::shared_ptr<Connection> conn;
};

// Every wait is bounded; the simulator in lockstep runs faster than real time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

JointTargetOptions joint_options() {
  JointTargetOptions o;
  o.backend = TargetBackend::robot();
  return o;
}

CartesianTargetOptions cartesian_options() {
  CartesianTargetOptions o;
  o.backend = TargetBackend::robot();
  return o;
}

Eigen::Quaterniond quaternion(const TargetValues& t) { return {t[6], t[3], t[4], t[5]}; }

// The arm's last command in target form: joint positions, or position and quaternion.
TargetValues commanded(const RobotState& s, TargetKind kind) {
  if (kind == TargetKind::Joint) return s.q_d;
  const Eigen::Map<const Eigen::Matrix4d> T(s.O_T_EE_c.data());
  const Eigen::Quaterniond q(Eigen::Matrix3d(T.topLeftCorner<3, 3>()));
  return {T(0, 3), T(1, 3), T(2, 3), q.x(), q.y(), q.z(), q.w()};
}

// Largest joint difference [rad], or the larger of position distance [m] and rotation angle [rad].
double distance(const TargetValues& a, const TargetValues& b, TargetKind kind) {
  double d = 0;
  if (kind == TargetKind::Joint) {
    for (std::size_t j = 0; j < 7; ++j) d = std::max(d, std::abs(a[j] - b[j]));
    return d;
  }
  d = Eigen::Vector3d(a[0] - b[0], a[1] - b[1], a[2] - b[2]).norm();
  return std::max(d, quaternion(a).angularDistance(quaternion(b)));
}

// A joint move on joints 4 and 7, or a Cartesian move of a few centimetres with a turn about z.
TargetValues moved(const TargetValues& from, TargetKind kind, double scale) {
  TargetValues to = from;
  if (kind == TargetKind::Joint) {
    to[3] += 0.2 * scale;
    to[6] -= 0.3 * scale;
    return to;
  }
  to[0] += 0.05 * scale;
  to[2] -= 0.03 * scale;
  const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.2 * scale, Eigen::Vector3d::UnitZ())) *
                               quaternion(from);
  to[3] = q.x(), to[4] = q.y(), to[5] = q.z(), to[6] = q.w();
  return to;
}

Result<TargetControl> start(Arm& arm, TargetKind kind, const std::function<void(JointTargetOptions&)>& joint = {},
                            const std::function<void(CartesianTargetOptions&)>& cartesian = {}) {
  if (kind == TargetKind::Joint) {
    JointTargetOptions o = joint_options();
    if (joint) joint(o);
    return start_joint_targets(arm.conn, std::move(o));
  }
  CartesianTargetOptions o = cartesian_options();
  if (cartesian) cartesian(o);
  return start_cartesian_targets(arm.conn, std::move(o));
}

// Records what the control thread commanded, in target form; `final` once the motion's last command was made.
struct CommandProbe {
  TargetKind kind;
  TargetValues last{};
  std::atomic<int> cycles{0};
  std::atomic<bool> final{false};

  CycleHook hook() {
    return [this](const CycleRecord& r) {
      if (kind == TargetKind::Joint) {
        std::copy(r.command.begin(), r.command.end(), last.begin());
      } else {
        RobotState s;
        std::copy(r.command.begin(), r.command.end(), s.O_T_EE_c.begin());
        last = commanded(s, kind);
      }
      ++cycles;
      if (r.motion_finished) final.store(true);
    };
  }
};

const char* kind_name(TargetKind kind) { return kind == TargetKind::Joint ? "joint" : "Cartesian"; }

const ControlException& control_exception(const Status& s) {
  static const ControlException none;
  EXPECT_FALSE(s.has_value());
  if (s || s.error().kind() != ErrorKind::Control) {
    ADD_FAILURE() << (s ? "success" : s.error().message());
    return none;
  }
  return *s.error().control_exception();
}

class RobotBackend : public ::testing::TestWithParam<ArmModel> {};
INSTANTIATE_TEST_SUITE_P(Models, RobotBackend, ::testing::Values(ArmModel::ZK2, ArmModel::ZK1),
                         [](const auto& info) { return info.param == ArmModel::ZK2 ? "ZK2" : "ZK1"; });

constexpr TargetKind kKinds[] = {TargetKind::Joint, TargetKind::Cartesian};

// Holds still on the start, lands on a target, stops; the cycles allocate nothing.
TEST_P(RobotBackend, HoldsStillThenSettlesOnTheTarget) {
  for (const TargetKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Arm arm(GetParam());
    const TargetValues before = commanded(arm.sim.last_state(), kind);
    CommandProbe probe{kind};
    std::atomic<long> first_count{-1}, last_count{-1};
    char thread_name[16] = {};
    int policy = -1;
    auto hook = [&, record = probe.hook()](const CycleRecord& r) {
      const long n = static_cast<long>(korvex::testing::thread_allocations());
      if (probe.cycles == 0) {
        pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
      }
      record(r);
      if (probe.cycles == 10) first_count = n;
      last_count = n;
    };
    auto t = start(arm, kind, [&](auto& o) { o.cycle_hook = hook; }, [&](auto& o) { o.cycle_hook = hook; });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_TRUE(t->is_running());
    const TargetValues origin = t->read_target();
    // The state reports version 10's desired values as floats.
    EXPECT_LT(distance(origin, before, kind), 1e-6);

    ASSERT_TRUE(wait_until([&] { return probe.cycles > 100; }));
    EXPECT_LT(distance(commanded(t->latest_state(), kind), origin, kind), 1e-6);

    const TargetValues goal = moved(origin, kind, 1.0);
    ASSERT_TRUE(t->set_target(goal).has_value());
    EXPECT_LT(distance(t->read_target(), goal, kind), 1e-15);
    ASSERT_TRUE(wait_until([&] { return distance(commanded(t->latest_state(), kind), goal, kind) < 1e-6; }));
    const Status stopped = t->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_FALSE(t->is_running());
    EXPECT_TRUE(t->stop().has_value());  // a second stop returns at once

    EXPECT_TRUE(probe.final);
    // Settled, the command holds the reference, which version 10 reports in single precision.
    EXPECT_LT(distance(probe.last, goal, kind), 1e-6);
    EXPECT_LT(distance(commanded(arm.sim.last_state(), kind), goal, kind), 5e-3);
    EXPECT_FALSE(arm.sim.motion_running());
    EXPECT_EQ(last_count - first_count, 0) << "allocations in the control thread's cycles";
    // The system keeps the first 15 characters of a thread's name.
    EXPECT_EQ(std::string(thread_name),
              std::string(kind == TargetKind::Joint ? "korvex-joint-target" : "korvex-cartesian-target").substr(0, 15));
    EXPECT_EQ(policy, SCHED_FIFO);
  }
}

// At rest on a target that single precision cannot hold, a stop settles at once and only holds: the
// desired positions a version 10 arm reports are rounded, and must not keep the generator from resting.
TEST_P(RobotBackend, StopAtRestOnATargetSettlesAtOnce) {
  Arm arm(GetParam());
  CommandProbe probe{TargetKind::Joint};
  JointTargetOptions o = joint_options();
  o.cycle_hook = probe.hook();
  auto t = start_joint_targets(arm.conn, o);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  TargetValues goal = t->read_target();
  for (double& g : goal) g += 0.1;
  goal[3] -= 0.2;
  ASSERT_TRUE(t->set_target(goal).has_value());
  ASSERT_TRUE(wait_until(
      [&] { return distance(commanded(t->latest_state(), TargetKind::Joint), goal, TargetKind::Joint) < 1e-6; }));
  const long at_stop = probe.cycles;
  ASSERT_TRUE(t->stop().has_value());
  EXPECT_LE(probe.cycles - at_stop, static_cast<long>(Settle{}.cycles) + 100);  // settling from landing, then the hold
}

// Stop while moving: the follower keeps the last target, settles on it, holds, and the motion ends.
TEST_P(RobotBackend, StopWhileMovingSettlesOnTheLastTarget) {
  for (const TargetKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Arm arm(GetParam());
    CommandProbe probe{kind};
    auto t = start(arm, kind, [&](auto& o) { o.cycle_hook = probe.hook(); },
                   [&](auto& o) { o.cycle_hook = probe.hook(); });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    const TargetValues origin = t->read_target();
    const TargetValues goal = moved(origin, kind, 1.5);
    ASSERT_TRUE(t->set_target(goal).has_value());
    ASSERT_TRUE(wait_until([&] { return distance(commanded(t->latest_state(), kind), origin, kind) > 0.01; }));
    EXPECT_GT(distance(commanded(t->latest_state(), kind), goal, kind), 0.05);
    const int cycles_at_stop = probe.cycles;
    const Status stopped = t->stop();
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_LT(distance(probe.last, goal, kind), Settle{}.tolerance);
    // At least the hold after settling.
    EXPECT_GT(probe.cycles - cycles_at_stop, static_cast<int>(Settle{}.cycles));
  }
}

// Dropped without stop(): the control settles on the last target and ends by itself.
TEST_P(RobotBackend, DroppedHandleSettlesAndEnds) {
  for (const TargetKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Arm arm(GetParam());
    CommandProbe probe{kind};
    TargetValues goal{};
    {
      auto t = start(arm, kind, [&](auto& o) { o.cycle_hook = probe.hook(); },
                     [&](auto& o) { o.cycle_hook = probe.hook(); });
      ASSERT_TRUE(t.has_value()) << t.error().message();
      goal = moved(t->read_target(), kind, 0.5);
      ASSERT_TRUE(t->set_target(goal).has_value());
    }
    ASSERT_TRUE(wait_until([&] { return probe.final.load(); }));
    EXPECT_LT(distance(probe.last, goal, kind), Settle{}.tolerance);
    // The detached thread holds the last other reference to the connection until it ends.
    ASSERT_TRUE(wait_until([&] { return arm.conn.use_count() == 1; }));
    EXPECT_FALSE(arm.sim.motion_running());
  }
}

// A push beyond max_deviation freezes the target where the command was; the motion finishes from rest.
TEST_P(RobotBackend, PushBeyondMaxDeviationFreezes) {
  for (const TargetKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Arm arm(GetParam());
    CommandProbe probe{kind};
    auto t = start(
        arm, kind,
        [&](auto& o) {
          o.max_deviation = 0.002;
          o.cycle_hook = probe.hook();
        },
        [&](auto& o) {
          o.max_deviation = 0.002;
          o.cycle_hook = probe.hook();
        });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    const TargetValues origin = t->read_target();
    if (kind == TargetKind::Joint)
      arm.sim.push({10, 0, 0, 0, 0, 0, 0}, {}, -1);
    else
      arm.sim.push({}, {10, 0, 0, 0, 0, 0}, -1);
    ASSERT_TRUE(wait_until([&] { return !t->is_running(); }));
    arm.sim.push({}, {}, 0);
    const Status stopped = t->stop();
    EXPECT_EQ(control_exception(stopped).message,
              "korvex target control: the measured pose strayed further than max_deviation (or "
              "max_angular_deviation) from the start; the target was frozen where the command was and the motion "
              "finished from rest.");
    EXPECT_LT(distance(probe.last, origin, kind), 1e-6);
  }
}

// Abnormal ends: the thread ends with the motion's error, targets are refused, stop() returns the error.
TEST_P(RobotBackend, AbnormalEndsAreTheResult) {
  const struct {
    const char* name;
    void (*inject)(Arm&);
    MoveStatus status;
    const char* message_start;
  } cases[] = {
      {"reflex",
       [](Arm& arm) {
         const std::string_view flags[] = {"joint_reflex"};
         EXPECT_TRUE(arm.sim.trigger_reflex(flags).has_value());
       },
       MoveStatus::ReflexAborted, "libkorvex: Move command aborted: motion aborted by reflex! [\"joint_reflex\"]"},
      {"stop from another thread",
       [](Arm& arm) { std::thread([&] { EXPECT_TRUE(arm.conn->stop().has_value()); }).join(); },
       MoveStatus::Preempted, "libkorvex: Move command preempted!"},
  };
  for (const auto& c : cases) {
    for (const TargetKind kind : kKinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind_name(kind));
      Arm arm(GetParam());
      auto t = start(arm, kind);
      ASSERT_TRUE(t.has_value()) << t.error().message();
      ASSERT_TRUE(t->set_target(moved(t->read_target(), kind, 1.0)).has_value());
      c.inject(arm);
      ASSERT_TRUE(wait_until([&] { return !t->is_running(); }));
      const Status refused = t->set_target(t->read_target());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(refused.error().message(),
                "korvex target control: the control loop has ended; stop() returns its result.");
      const Status stopped = t->stop();
      const ControlException& e = control_exception(stopped);
      EXPECT_EQ(e.move_status, c.status);
      EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
      EXPECT_TRUE(t->stop().has_value());
    }
  }
}

// An exception escaping the control thread (here from a cycle hook) ends it as a panic.
TEST_P(RobotBackend, ExceptionInTheControlThreadIsAPanic) {
  Arm arm(GetParam());
  int cycles = 0;
  auto t = start(arm, TargetKind::Joint, [&](auto& o) {
    o.cycle_hook = [&](const CycleRecord&) {
      if (++cycles == 20) throw std::runtime_error("hook failed");
    };
  });
  ASSERT_TRUE(t.has_value()) << t.error().message();
  ASSERT_TRUE(wait_until([&] { return !t->is_running(); }));
  const Status stopped = t->stop();
  EXPECT_EQ(control_exception(stopped).message, "korvex target control: the control thread panicked");
  EXPECT_EQ(cycles, 20);
}

TEST_P(RobotBackend, StartFailures) {
  for (const TargetKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    Arm arm(GetParam());
    {
      auto claim = arm.conn->claim_motion();
      ASSERT_TRUE(claim.has_value());
      auto busy = start(arm, kind);
      ASSERT_FALSE(busy.has_value());
      EXPECT_EQ(busy.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(busy.error().message(),
                "libkorvex robot: Cannot perform this operation while another control or read operation is "
                "running.");
    }
    auto invalid = start(arm, kind, [](auto& o) { o.settle.cycles = 0; }, [](auto& o) { o.settle.cycles = 0; });
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().message(),
              "target control: settle needs a finite, positive tolerance and at least one cycle, got Settle { "
              "tolerance: 0.001, cycles: 0 }");
    EXPECT_EQ(arm.sim.command_count("Move").value_or(99), 0u);
  }
}

// In enforce mode a placement the system refuses fails the start with the realtime error; ignore mode runs.
TEST_P(RobotBackend, EnforcedRealtimeFailureFailsTheStart) {
  const auto flag = std::filesystem::path(::testing::TempDir()) / ("korvex_tc_rt_" + std::to_string(::getpid()));
  std::ofstream(flag) << "1\n";
  const std::size_t absent_cpu = 1023;  // valid for the options, but no such processor here
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignore" : "enforce");
    Arm arm(GetParam(), ignore, flag.string());
    ASSERT_TRUE(arm.conn);
    auto t = start(arm, TargetKind::Joint, [&](auto& o) { o.realtime.cpu = absent_cpu; });
    if (ignore) {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_TRUE(t->stop().has_value());
      continue;
    }
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), ErrorKind::Realtime);
    EXPECT_EQ(t.error().message(), "korvex: unable to pin the thread to cpu 1023: Invalid argument");
  }
  std::filesystem::remove(flag);
}

// Half the joint table as budget, towards joint 4's upper limit: unshaped, a ZK2 arm refuses the speed
// near the limit (ZK1 has no position-based limits); rate limited, the command keeps (within the limiter's braking lag) to the
// position-based velocity limit and the arm accepts every command.
TEST_P(RobotBackend, RateLimitingNearAJointLimit) {
  const ArmModel model = GetParam();
  for (const bool limit_rate : {false, true}) {
    if (!limit_rate && model == ArmModel::ZK1) continue;
    SCOPED_TRACE(limit_rate ? "rate limited" : "unshaped");
    // A state the busy host makes the client miss would double a step, and the arm would name that
    // discontinuity first: the generous deadline keeps the verdict on the speed near the limit. It stays
    // under the client's 1 s state timeout, which a state left unanswered at the motion's start would reach.
    Arm arm(model, true, std::string(kRealtimeKernelFlag), 500);
    double worst_excess = -1, tightest = 1e9;
    auto hook = [&](const CycleRecord& r) {
      const Vec7 upper = upper_velocity_limits(kxp_version_of(model), arm.conn->velocity_limits(), r.state.q);
      worst_excess = std::max(worst_excess, (r.command[3] - r.state.q_d[3]) / 0.001 - upper[3]);
      tightest = std::min(tightest, upper[3]);
    };
    auto t = start(arm, TargetKind::Joint, [&](auto& o) {
      o.limits = joint_budget(model, 0.5);
      o.max_deviation = 3.0;
      o.limit_rate = limit_rate;
      o.cycle_hook = hook;
    });
    ASSERT_TRUE(t.has_value()) << t.error().message();
    TargetValues goal = t->read_target();
    goal[3] = joint_range(model).upper[3] - 0.02;
    ASSERT_TRUE(t->set_target(goal).has_value());
    ASSERT_TRUE(wait_until([&] { return std::abs(t->latest_state().q_d[3] - goal[3]) < 1e-6 || !t->is_running(); }));
    const Status stopped = t->stop();
    if (!limit_rate) {
      EXPECT_EQ(control_exception(stopped).last_motion_errors.display(),
                "[\"joint_motion_generator_velocity_limits_violation\"]");
      continue;
    }
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
    EXPECT_LE(worst_excess, 0.01);
    if (model == ArmModel::ZK2) {
      EXPECT_LT(tightest, joint_budget(model, 0.5)[3].max_velocity);
    }
  }
}

// Version 10 reports the last commanded pose in single precision. Turning from that reference for
// seconds with rate limiting off, every command is still a rotation to double precision: the rounding of
// one cycle is not carried into the next, where it would add up until the pose is refused.
TEST(CartesianRobotCallback, CommandsStayRotationsOnRoundedReports) {
  CartesianTargetOptions o = cartesian_options();
  o.limit_rate = false;
  o.max_angular_deviation = 1.0;  // the turn below may not freeze the target
  TargetShared shared;
  auto callback = CartesianRobotBackend::create(o, shared, FirstCycleSender(shared));
  ASSERT_TRUE(callback.has_value());
  const Eigen::Matrix3d R0 = Eigen::AngleAxisd(3.0, Eigen::Vector3d(0.99, 0.1, 0.1).normalized()).toRotationMatrix();
  RobotState state{};
  Eigen::Map<Eigen::Matrix4d> T(state.O_T_EE_c.data());
  T.setIdentity();
  T.topLeftCorner<3, 3>() = R0;
  T.col(3).head<3>() = Eigen::Vector3d(0.4, 0.0, 0.4);
  double worst = 0.0;
  for (int cycle = 0; cycle < 4000; ++cycle) {
    for (double& x : state.O_T_EE_c) x = static_cast<float>(x);
    state.O_T_EE = state.O_T_EE_c;
    if (cycle == 1) {
      const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.8, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()) * R0);
      shared.target.write({0.45, 0.05, 0.35, turned.x(), turned.y(), turned.z(), turned.w()});
    }
    state.O_T_EE_c = (*callback)(state, static_cast<std::uint64_t>(cycle)).O_T_EE;
    const Eigen::Matrix3d R = Eigen::Map<const Eigen::Matrix4d>(state.O_T_EE_c.data()).topLeftCorner<3, 3>();
    worst = std::max(worst, (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff());
  }
  EXPECT_LT(worst, 1e-12);
  const Eigen::Matrix3d R = Eigen::Map<const Eigen::Matrix4d>(state.O_T_EE_c.data()).topLeftCorner<3, 3>();
  EXPECT_GT(Eigen::AngleAxisd(R * R0.transpose()).angle(), 0.7);  // it did turn
}

}  // namespace
}  // namespace korvex
