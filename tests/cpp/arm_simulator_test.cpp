/*
 * Runs the simulated arm over local sockets, with a client written by hand that sends Connect and
 * Move on TCP, then answers each UDP state with one command and polls for the Move's final reply.
 * Tests cover starting, tracking and ending motions, the reflexes for pushes, torque jumps and
 * silence, fault injection, and the cleanup after a forced disconnect. The remaining tests drive
 * the arm's physics directly on the built-in engine and on MuJoCo: energy loss without torque,
 * agreement between the two engines, and end stops. Each test starts its own simulator through
 * Started, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "korvex/model/builtin_zk1.hpp"
#include "korvex/model/dynamics.hpp"
#include "korvex/network/connect.hpp"
#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "sim/arm_simulator.hpp"
#include "sim/description.hpp"
#include "sim/mjcf.hpp"
#include "sim/mujoco_world.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using sim::ArmModel;
using sim::ArmSimulator;
using sim::Pacing;

// Plays the client side by hand on the bare channels: Connect, Move, one command per state, the replies.
class Client {
 public:
  // Connects to port 1337 of the simulator with long headers and two 1 s durations, then sends
  // Connect at once. Any failure throws, since a constructor has no Result to return.
  Client(const std::string& address, std::uint16_t version) : version_(version) {
    auto channels = net::connect(address, 1337, net::HeaderVariant::Long, 1s, 1s);
    if (!channels) throw std::runtime_error(channels.error().message());
    ch_ = std::move(*channels);
    // The request names the UDP port of the channel just opened, so the arm streams states there;
    // 0 is passed as the command id for Connect.
    const auto request = connect_request(version, ch_.udp_port);
    auto reply = ch_.tcp->receive_reply(ch_.tcp->send(0, request).value());
    if (!reply || !parse_connect_reply(*reply, net::HeaderVariant::Long, version))
      throw std::runtime_error("Connect failed");
  }

  std::uint16_t version() const { return version_; }
  net::TcpChannel& tcp() { return *ch_.tcp; }

  //! Sends a request and waits for its reply.
  Result<net::Bytes> exchange(Command command, std::span<const std::uint8_t> payload = {}) {
    // send returns the request's id, and receive_reply waits for the reply carrying that id.
    auto id = ch_.tcp->send(*command_id(command, version_), payload);
    if (!id) return fail(id.error());
    return ch_.tcp->receive_reply(*id);
  }

  Status command(Command command) {
    auto reply = exchange(command);
    if (!reply) return fail(reply.error());
    // Error texts quote the mode of the last state read. Before any state() call this is the Other
    // of a default RobotState.
    return check_reply(command, *reply, version_, last_.robot_mode);
  }

  MoveStatus start(ControllerMode controller, MotionGeneratorMode generator) {
    auto payload = move_request(version(), controller, generator, kMoveDeviation, kMoveDeviation);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void. The values are dereferenced either way.
    EXPECT_TRUE(payload.has_value());
    auto id = ch_.tcp->send(*command_id(Command::Move, version()), *payload);
    EXPECT_TRUE(id.has_value());
    // The Move's id is kept because the arm sends a second reply under it when the motion ends,
    // which final_status polls for.
    move_id_ = *id;
    auto reply = ch_.tcp->receive_reply(move_id_);
    EXPECT_TRUE(reply.has_value());
    return *parse_move_reply(*reply, version());
  }

  //! The newest state, waiting for one when none is queued.
  RobotState state() {
    std::array<std::uint8_t, kMaxStateSize> buffer{};
    std::optional<RobotState> newest;
    // Drains every datagram already queued without blocking and keeps the newest one that decodes.
    // Stale states would otherwise make the client answer cycles the arm has already left behind.
    for (;;) {
      auto n = ch_.udp->try_receive(buffer);
      if (!n || !*n) break;
      if (auto s = decode_state(std::span(buffer).first(**n), version_)) newest = *s;
    }
    if (!newest) {
      // Nothing was queued, so this blocks for the next state. A failed receive decodes zero bytes
      // and falls back to a default state.
      auto n = ch_.udp->receive(buffer);
      EXPECT_TRUE(n.has_value()) << n.error().message();
      newest = decode_state(std::span(buffer).first(n.value_or(0)), version_).value_or(RobotState{});
    }
    last_ = *newest;
    return last_;
  }

  void send(RobotCommand c) {
    // Stamps the command with the time of the last state read, which is how the arm matches a
    // command to its cycle.
    c.message_id = last_.time;
    CommandBuffer buf{};
    ASSERT_TRUE(ch_.udp->send(encode_command(c, version(), buf)).has_value());
  }

  std::optional<MoveStatus> final_status() {
    // Non-blocking: a failed poll and "no reply yet" both give nullopt.
    auto r = ch_.tcp->try_receive_reply(move_id_);
    if (!r || !*r) return std::nullopt;
    return *parse_move_reply(**r, version());
  }

  // Sends `make(state)` every cycle until the arm ends the motion or `cycles` pass.
  template <class Make>
  std::optional<MoveStatus> run(int cycles, Make&& make) {
    // Each cycle reads a state, then checks for the final reply, and only then sends. No command
    // follows the end of the motion, and make sees the state it answers.
    for (int i = 0; i < cycles; ++i) {
      const RobotState s = state();
      if (auto f = final_status()) return f;
      send(make(s, i));
    }
    // Up to 50 further states are read without sending, so a final reply caused by the last
    // command, such as a finish flag, is still caught.
    for (int i = 0; i < 50; ++i) {  // the last command may still end the motion
      state();
      if (auto f = final_status()) return f;
    }
    return std::nullopt;
  }

  std::uint32_t move_id() const { return move_id_; }

 private:
  std::uint16_t version_;
  net::Channels ch_;
  std::uint32_t move_id_ = 0;
  RobotState last_{};
};

// The arm waits long enough for a client that the host stalled (tens of ms on a loaded VM): a missed
// command in a position motion would be judged as a jump when the next one arrives.
struct Started {
  explicit Started(ArmModel model = ArmModel::ZK2, int lockstep_deadline_ms = 200)
      : sim({model, "127.0.0.1", 0, true, Pacing::Lockstep, lockstep_deadline_ms}) {
    EXPECT_TRUE(sim.start().has_value());
  }
  // The client asks for the simulator's own version, so Connect matches on both arm models.
  Client client() { return Client(sim.address(), sim.version()); }
  ArmSimulator sim;
};

// Largest absolute joint difference between two configurations; 0 when they are equal.
double max_abs_diff(const Vec7& a, const Vec7& b) {
  double m = 0;
  for (int j = 0; j < 7; ++j) m = std::max(m, std::fabs(a[j] - b[j]));
  return m;
}

TEST(ArmSimulator, StatesCarryTheModelsPoses) {
  Started s;
  Client c = s.client();
  const RobotState st = c.state();
  EXPECT_EQ(st.robot_mode, RobotMode::Idle);
  // The end effector of the home pose hangs in front of the base, pointing down.
  EXPECT_GT(st.O_T_EE[12], 0.2);
  EXPECT_GT(st.O_T_EE[14], 0.2);
  EXPECT_NEAR(st.O_T_EE[10], -1.0, 1e-9);
  EXPECT_NEAR(st.m_total, 0.73, 1e-6);
}

TEST(ArmSimulator, ZeroTorquesHoldTheArmAndFinish) {
  for (ArmModel model : {ArmModel::ZK2, ArmModel::ZK1}) {
    Started s(model);
    Client c = s.client();
    // Version 5 refuses generator None, so the ZK1 arm runs a joint velocity motion with zero
    // commands and ends it with motion_generation_finished instead of torque_command_finished.
    const bool v10 = c.version() == 10;
    ASSERT_EQ(c.start(ControllerMode::ExternalController,
                      v10 ? MotionGeneratorMode::None : MotionGeneratorMode::JointVelocity),
              MoveStatus::MotionStarted);
    // States sent before the Move was taken may still be on their way.
    RobotState first = c.state();
    for (int i = 0; i < 50 && first.robot_mode != RobotMode::Move; ++i) first = c.state();
    EXPECT_EQ(first.robot_mode, RobotMode::Move);
    auto end = c.run(300, [&](const RobotState&, int i) {
      RobotCommand cmd;
      // The finish flag goes out only on cycle 299, the last of the 300 that run sends.
      cmd.control.torque_command_finished = v10 && i == 299;
      cmd.motion.motion_generation_finished = !v10 && i == 299;
      return cmd;
    });
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, MoveStatus::Success);
    const RobotState last = c.state();
    EXPECT_EQ(last.robot_mode, RobotMode::Idle);
    // Gravity is compensated by the arm: nothing moves without a torque.
    EXPECT_LT(max_abs_diff(first.q, last.q), 1e-6);
    // A rate above 0.99 means nearly every cycle's command reached the arm before its deadline.
    EXPECT_GT(last.control_command_success_rate, 0.99);
  }
}

TEST(ArmSimulator, JointPositionsAreTrackedByTheInternalController) {
  Started s;
  Client c = s.client();
  ASSERT_EQ(c.start(ControllerMode::JointImpedance, MotionGeneratorMode::JointPosition), MoveStatus::MotionStarted);
  const Vec7 q0 = c.state().q;
  Vec7 goal = q0;
  goal[6] += 0.2;
  goal[0] -= 0.1;
  // 800 cycles of ramp, then 400 of holding at the goal.
  const int n = 800;
  auto end = c.run(n + 400, [&](const RobotState&, int i) {
    // Smooth cosine ramp, then hold.
    const double a = i < n ? 0.5 - 0.5 * std::cos(M_PI * i / n) : 1.0;
    RobotCommand cmd;
    for (int j = 0; j < 7; ++j) cmd.motion.q_c[j] = q0[j] + a * (goal[j] - q0[j]);
    cmd.motion.motion_generation_finished = i == n + 399;
    return cmd;
  });
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, MoveStatus::Success);
  // After the 400 held cycles the internal controller must have settled within 5e-3 rad of the
  // goal on every joint.
  EXPECT_LT(max_abs_diff(c.state().q, goal), 5e-3);
}

TEST(ArmSimulator, AbnormalEnds) {
  const struct {
    const char* name;
    void (*inject)(ArmSimulator&, Client&);
    MoveStatus status;
    RobotMode mode;
    const char* flag;
  } cases[] = {
      {"push", [](ArmSimulator& s, Client&) { s.push({40, 0, 0, 0, 0, 0, 0}, {}, 50); }, MoveStatus::ReflexAborted,
       RobotMode::Reflex, "joint_reflex"},
      {"forced reflex",
       [](ArmSimulator& s, Client&) {
         const std::string_view flags[] = {"cartesian_reflex"};
         // One known flag, so the reflex is raised with cartesian_reflex set.
         ASSERT_TRUE(s.trigger_reflex(flags).has_value());
       },
       MoveStatus::ReflexAborted, RobotMode::Reflex, "cartesian_reflex"},
      {"user stop", [](ArmSimulator& s, Client&) { s.press_user_stop(); }, MoveStatus::EmergencyAborted,
       RobotMode::UserStopped, nullptr},
      {"stop move", [](ArmSimulator&, Client& c) { ASSERT_TRUE(c.command(Command::StopMove).has_value()); },
       MoveStatus::Preempted, RobotMode::Idle, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Started s;
    Client c = s.client();
    ASSERT_EQ(c.start(ControllerMode::ExternalController, MotionGeneratorMode::None), MoveStatus::MotionStarted);
    auto end = c.run(500, [&](const RobotState&, int i) {
      // Injection happens inside the callback, after cycle 20's state was read and before its
      // command is sent, so the motion is under way.
      if (i == 20) k.inject(s.sim, c);
      return RobotCommand{};
    });
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, k.status);
    const RobotState after = c.state();
    EXPECT_EQ(after.robot_mode, k.mode);
    // Only the reflex cases name a flag. They also check that Automatic Error Recovery brings the
    // arm back to Idle; user stop and Stop Move leave no reflex to recover from.
    if (k.flag) {
      EXPECT_NE(after.last_motion_errors.display().find(k.flag), std::string::npos)
          << after.last_motion_errors.display();
      ASSERT_TRUE(c.command(Command::AutomaticErrorRecovery).has_value());
      EXPECT_EQ(s.sim.robot_mode(), RobotMode::Idle);
    }
  }
}

TEST(ArmSimulator, TorqueJumpsAndSilenceAreReflexes) {
  const struct {
    const char* name;
    double torque;
    int silent_after;
    const char* flag;
  } cases[] = {
      {"torque jump", 5.0, 1000, "controller_torque_discontinuity"},
      {"missed commands", 0.0, 10, "communication_constraints_violation"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A 50 ms deadline keeps the silence case short, since each silent cycle costs the arm one
    // full wait.
    Started s(ArmModel::ZK2, 50);  // silence is waited out once per cycle
    Client c = s.client();
    ASSERT_EQ(c.start(ControllerMode::ExternalController, MotionGeneratorMode::None), MoveStatus::MotionStarted);
    std::optional<MoveStatus> end;
    // A manual loop instead of run, because the silence case must keep reading states after it
    // stops sending.
    for (int i = 0; i < 200 && !end; ++i) {
      c.state();
      end = c.final_status();
      // In the silence case commands stop after cycle 10. The torque-jump case never reaches its
      // 1000 within 200 cycles, so it keeps sending.
      if (end || i >= k.silent_after) continue;
      RobotCommand cmd;
      // Only cycle 5 carries 5 Nm on joint 1; the zero commands around it make the torque jump up
      // and back down.
      if (i == 5) cmd.control.tau_J_d[0] = k.torque;
      c.send(cmd);
    }
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, MoveStatus::ReflexAborted);
    EXPECT_NE(c.state().last_motion_errors.display().find(k.flag), std::string::npos);
  }
}

TEST(ArmSimulator, MoveIsRefusedOutsideIdle) {
  Started s;
  // With the brakes closed the Move must be refused and no motion may start.
  s.sim.set_brakes_open(false);
  Client c = s.client();
  EXPECT_EQ(c.start(ControllerMode::ExternalController, MotionGeneratorMode::None),
            MoveStatus::CommandNotPossibleRejected);
  EXPECT_FALSE(s.sim.motion_running());
}

// Drops the count so command_count's failure fits the Status column of the table.
Status as_status(const Result<std::uint64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

TEST(ArmSimulator, FaultInjectionRejectsUnknownNames) {
  // Never started: name checks happen without a connection or a motion.
  ArmSimulator sim;
  // One known and one unknown flag. The whole request fails, and the check at the end shows that
  // no reflex was raised.
  const std::string_view unknown_flag[] = {"joint_reflex", "knee_reflex"};
  const struct {
    const char* name;
    Status status;
    std::string message;
  } cases[] = {
      {"force_status", sim.force_status("Jump", 1), "korvex-sim: unknown arm command \"Jump\""},
      {"command_count", as_status(sim.command_count("set joint impedance")),
       "korvex-sim: unknown arm command \"set joint impedance\""},
      {"trigger_reflex", sim.trigger_reflex(unknown_flag), "korvex-sim: unknown error flag \"knee_reflex\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_TRUE(c.status.error().message().starts_with(c.message)) << c.status.error().message();
  }
  EXPECT_EQ(sim.robot_mode(), RobotMode::Idle);  // the reflex with an unknown flag did not happen
  // Names are matched as command_name writes them; "set joint impedance" in lower case was refused
  // above. The count is zero because no client ever sent the command.
  EXPECT_EQ(sim.command_count("Get Robot Model"), 0u);
}

enum class Engine { Own, Mujoco };

// Builds the arm's kinematic model from the ZK1 or ZK2 URDF. The default engine integrates it
// directly, while Mujoco passes a factory that loads an empty MJCF scene made from the same model,
// so both engines start from one description.
sim::ArmPhysics physics_of(ArmModel model, const Vec7& q0, Engine engine = Engine::Own) {
  auto built = model == ArmModel::ZK1 ? model::NativeBackend::from_urdf(std::string(model::builtin_zk1_urdf()))
                                      : model::NativeBackend::from_urdf(sim::zk2_description());
  EXPECT_TRUE(built.has_value());
  if (engine == Engine::Own) return sim::ArmPhysics(std::move(*built), arm_spec(model), q0);
  return sim::ArmPhysics(std::move(*built), arm_spec(model), q0, [&](const model::NativeBackend& arm) {
    auto world = sim::MujocoWorld::load(*sim::scene_mjcf(arm, arm_spec(model), "empty"), arm);
    EXPECT_TRUE(world.has_value()) << world.error().message();
    return std::move(*world);
  });
}

// Kinetic energy of links and motors [J].
double kinetic_energy(const sim::ArmPhysics& p, const sim::Payload& load) {
  // Mass matrix of links plus load at the current configuration, read column-major below, as index
  // c * 7 + r.
  const model::Mat7 m = model::mass_matrix(p.model(), p.q(), load.I_total, load.F_x_Ctotal, load.m_total);
  double e = 0;
  for (int r = 0; r < 7; ++r) {
    // Adds each motor's armature as a rotor inertia term 0.5 * armature * dq^2, which the mass
    // matrix does not hold.
    e += 0.5 * sim::ArmPhysics::armature()[r] * p.dq()[r] * p.dq()[r];
    // Accumulates the link term 0.5 * dq^T M dq element by element.
    for (int c = 0; c < 7; ++c) e += 0.5 * p.dq()[r] * m[c * 7 + r] * p.dq()[c];
  }
  return e;
}

class PhysicsEngines : public ::testing::TestWithParam<Engine> {};
// Runs each parameterised test once per engine, named Own or Mujoco.
INSTANTIATE_TEST_SUITE_P(Engines, PhysicsEngines, ::testing::Values(Engine::Own, Engine::Mujoco),
                         [](const auto& info) { return info.param == Engine::Own ? "Own" : "Mujoco"; });

TEST_P(PhysicsEngines, WithoutTorqueAStillArmStaysStillAndAMovingOneOnlyLosesEnergy) {
  const sim::Payload load = sim::kHandPayload;
  const Vec7 q0{0.3, -0.7, 0.5, -2.0, 0.4, 1.6, -0.8};
  const Vec7 kick{8, -8, 6, -6, 2, -2, 2};  // [Nm], for 100 ms
  for (ArmModel model : {ArmModel::ZK2, ArmModel::ZK1}) {
    SCOPED_TRACE(model == ArmModel::ZK2 ? "zk2" : "zk1");
    sim::ArmPhysics p = physics_of(model, q0, GetParam());
    const auto none = [](const Vec7&, const Vec7&) { return Vec7{}; };
    // 500 ms with zero torque at rest under the hand payload.
    for (int i = 0; i < 500; ++i) p.step(0.001, none, {}, load);
    // Gravity is compensated exactly (MuJoCo's compensation rounds differently).
    for (int j = 0; j < 7; ++j) EXPECT_NEAR(p.q()[j], q0[j], GetParam() == Engine::Own ? 0.0 : 1e-9);
    // 100 ms of the kick sets the arm moving; more than 0.1 J must result, or the energy checks
    // below would prove nothing.
    for (int i = 0; i < 100; ++i) p.step(0.001, [&](const Vec7&, const Vec7&) { return kick; }, {}, load);
    const double start = kinetic_energy(p, load);
    ASSERT_GT(start, 0.1);
    double energy = start;
    for (int i = 0; i < 3000; ++i) {
      p.step(0.001, none, {}, load);
      const double next = kinetic_energy(p, load);
      // Energy is checked after every 1 ms step, so a single step that adds energy fails the test.
      ASSERT_LE(next, energy) << "ms " << i;
      energy = next;
    }
    EXPECT_LT(energy, 0.05 * start) << start;  // friction takes it
  }
}

// The same torques on both engines move the arm alike: the largest difference of any joint over 2 s.
TEST(ArmPhysics, EnginesAgreeInFreeSpace) {
  const Vec7 q0{0.3, -0.7, 0.5, -2.0, 0.4, 1.6, -0.8};
  for (ArmModel model : {ArmModel::ZK2, ArmModel::ZK1}) {
    SCOPED_TRACE(model == ArmModel::ZK2 ? "zk2" : "zk1");
    sim::ArmPhysics own = physics_of(model, q0, Engine::Own), mujoco = physics_of(model, q0, Engine::Mujoco);
    double worst = 0;
    for (int i = 0; i < 2000; ++i) {
      Vec7 tau{};
      // Each joint gets its own frequency and phase, 6 Nm on the first four joints and 1.5 Nm on
      // the rest. Joint 1, for example, gets 6 sin(0.008 i) at step i.
      for (int j = 0; j < 7; ++j) tau[j] = (j < 4 ? 6.0 : 1.5) * std::sin(0.004 * (j + 2) * i + j);
      const auto torque = [&](const Vec7&, const Vec7&) { return tau; };
      own.step(0.001, torque, {}, sim::kHandPayload);
      mujoco.step(0.001, torque, {}, sim::kHandPayload);
      for (int j = 0; j < 7; ++j) worst = std::max(worst, std::abs(own.q()[j] - mujoco.q()[j]));
    }
    // Below 1e-3 rad on every joint at every step, measured against the largest difference seen.
    EXPECT_LT(worst, 1e-3);
    std::printf("free-space difference over 2 s: %.3g rad\n", worst);
  }
}

TEST(ArmPhysics, EndStopsHoldAJointThatIsDrivenIntoThem) {
  for (ArmModel model : {ArmModel::ZK2, ArmModel::ZK1}) {
    // One run per model, joint and direction, each from a fresh physics state.
    const JointRange& stops = arm_spec(model).joint_range;
    for (int j = 0; j < 7; ++j) {
      for (double direction : {-1.0, 1.0}) {
        SCOPED_TRACE(::testing::Message() << (model == ArmModel::ZK2 ? "zk2" : "zk1") << " joint " << j + 1 << " "
                                          << direction);
        Vec7 q0{0, -0.3, 0, -2.0, 0, 1.9, 0};
        // The tested joint starts mid-range, the others in a fixed pose.
        q0[j] = 0.5 * (stops.lower[j] + stops.upper[j]);
        sim::ArmPhysics p = physics_of(model, q0);
        Vec7 push{};
        push[j] = 5.0 * direction;
        for (int i = 0; i < 3000; ++i) {
          // 5 Nm toward one stop for 3 s with no payload; the bounds are checked after every step.
          p.step(0.001, [&](const Vec7&, const Vec7&) { return push; }, {}, {});
          ASSERT_GE(p.q()[j], stops.lower[j]);
          ASSERT_LE(p.q()[j], stops.upper[j]);
        }
        // Exact equality: the stop clamps the position to the limit and zeroes the velocity
        // instead of letting it bounce.
        EXPECT_EQ(p.q()[j], direction > 0 ? stops.upper[j] : stops.lower[j]);
        EXPECT_EQ(p.dq()[j], 0.0);
      }
    }
  }
}

std::size_t open_descriptors() {
  // Counts entries of /proc/self/fd. The iterator's own descriptor is counted the same way on
  // every call, so comparing counts stays valid.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

template <class Done>
bool within(std::chrono::milliseconds limit, Done&& done) {
  // Polls every 5 ms until the limit passes, then checks once more so a condition met during the
  // last sleep still counts.
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return done();
}

TEST(ArmSimulator, ForcedDisconnectDuringAMotionLeaksNoSocketAndNoReply) {
  Started s;
  // Taken after the simulator started, so its own sockets are part of the baseline.
  const std::size_t before = open_descriptors();
  std::uint32_t stale_move_id;
  {
    Client first = s.client();
    ASSERT_EQ(first.start(ControllerMode::ExternalController, MotionGeneratorMode::None), MoveStatus::MotionStarted);
    stale_move_id = first.move_id();
    // Closing from the arm's side mid-motion makes the next exchange fail with a network error.
    s.sim.close_connection();
    auto after = first.exchange(Command::StopMove);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), ErrorKind::Network);
    EXPECT_TRUE(within(2s, [&] { return !s.sim.motion_running(); }));
  }
  // The first client's sockets close at the end of its scope. The count must then return to the
  // baseline, so nothing from the dropped connection stays open.
  EXPECT_TRUE(within(2s, [&] { return open_descriptors() == before; })) << open_descriptors() << " vs " << before;

  // The next client starts afresh; the aborted Move's final reply went nowhere.
  Client second = s.client();
  ASSERT_TRUE(second.command(Command::StopMove).has_value());
  // Polling the old Move id on the new connection finds nothing: the call succeeds, but its
  // optional is empty.
  auto stale = second.tcp().try_receive_reply(stale_move_id);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());
  // Connect is counted across connections, so both clients show up.
  EXPECT_EQ(s.sim.command_count("Connect"), 2u);
}

}  // namespace
}  // namespace korvex
