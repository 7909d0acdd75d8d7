// The motion loop against a scripted arm: TCP through the loopback peer, states and commands over UDP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvex/robot/connection.hpp"
#include "korvex/robot/logger.hpp"
#include "korvex/robot/motion_claim.hpp"
#include "korvex/robot/robot_impl/exception.hpp"
#include "korvex/robot/robot_impl/motion.hpp"
#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "support/loopback_peer.hpp"
#include "support/allocations.hpp"

namespace korvex {
namespace {

using testing::LoopbackPeer;
using testing::PeerMessage;

// Command ids the fake arm checks on the TCP side, against the values the client sends.
constexpr std::uint32_t kMove = 1;
constexpr std::uint32_t kStopMove = 2;
constexpr std::uint32_t kGetRobotModel = 11;
// The message every refused second loop must carry, word for word.
constexpr std::string_view kBusy =
    "libkorvex robot: Cannot perform this operation while another control or read operation is running.";

// A robot description with seven revolute joints, all with the same limits. Version 10 asks for it
// during the handshake.
std::string description() {
  std::string s = "<robot name=\"arm\">";
  for (int i = 1; i <= 7; ++i)
    s += "<joint name=\"joint" + std::to_string(i) +
         "\" type=\"revolute\"><limit lower=\"-2.8\" upper=\"2.8\" velocity=\"2.5\" effort=\"87\"/>"
         "<position_based_velocity_limits velocity_offset=\"0.1\" deceleration_limit=\"10\"/></joint>";
  return s + "</robot>";
}

// A 4×4 identity transform as 16 values.
Pose identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

//! The arm's UDP side, with bounded waits.
class ArmUdp {
 public:
  ArmUdp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free loopback port. States go out from it, and commands come
    // back to it.
    sockaddr_in a = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("arm udp: bind");
  }
  ~ArmUdp() { ::close(fd_); }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) {
    const sockaddr_in a = loopback(port);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0)
      throw std::runtime_error("arm udp: send");
  }
  // Waits at most `wait` for one datagram. It returns nullopt when poll times out or fails, and
  // otherwise the datagram cut to its real length from a 4096-byte buffer.
  std::optional<net::Bytes> receive_for(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    net::Bytes out(4096);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0) throw std::runtime_error("arm udp: receive");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // htonl and htons put address and port in network byte order, as sockaddr_in requires.
    a.sin_port = htons(port);
    return a;
  }
  int fd_ = -1;
};

//! A scripted arm: the test thread plays it step by step.
struct FakeArm {
  // Starts Idle at identity poses, with a fixed desired joint position, elbow (0, -1) and a
  // success rate of 1.0. Tests change these fields before sending.
  explicit FakeArm(std::uint16_t v) : version(v) {
    state.robot_mode = RobotMode::Idle;
    state.O_T_EE_c = identity();
    state.O_T_EE = identity();
    state.q_d = {0, -0.3, 0, -2.0, 0, 1.9, 0.8};
    state.elbow_c = {0, -1};
    state.control_command_success_rate = 1.0;
  }

  //! Connect, the first state, and on version 10 the model description.
  void handshake() {
    // The order must be kept: the connect reply, then the first UDP state the client waits for,
    // and only then, on version 10, the model request.
    accept_connect();
    send_state();
    if (version == 10) {
      const PeerMessage m = tcp.read_message();
      EXPECT_EQ(m.command, kGetRobotModel);
      // A leading zero byte, then the description text.
      net::Bytes payload{0};
      const std::string text = description();
      payload.insert(payload.end(), text.begin(), text.end());
      tcp.reply(m.command, m.id, payload);
    }
  }

  void accept_connect() {
    const PeerMessage connect = tcp.read_message();
    EXPECT_EQ(connect.command, 0u);
    // The connect payload is little-endian: the version in bytes 0–1 and the client's UDP port in
    // bytes 2–3.
    EXPECT_EQ(connect.payload.at(0) | connect.payload.at(1) << 8, version);
    // Recorded so send_state knows where the client listens.
    client_port = static_cast<std::uint16_t>(connect.payload.at(2) | connect.payload.at(3) << 8);
    const std::uint8_t reply[] = {0, static_cast<std::uint8_t>(version), 0};
    tcp.reply(0, connect.id, reply);
  }

  PeerMessage expect(std::uint32_t command) {
    PeerMessage m = tcp.read_message();
    EXPECT_EQ(m.command, command);
    return m;
  }
  // Answers with a single status byte. The tests pass 1 to start a motion and 0 for its successful
  // end.
  void reply(const PeerMessage& m, std::uint8_t status) {
    const std::uint8_t payload[] = {status};
    tcp.reply(m.command, m.id, payload);
  }

  void running(std::uint8_t generator, std::uint8_t controller) {
    // The third field is overwritten from state.robot_mode by send_state anyway.
    modes = {generator, controller, 2};
    state.robot_mode = RobotMode::Move;
  }
  void ended(RobotMode mode) {
    // Zero generator and controller make the next state show no motion running.
    modes = {0, 0, static_cast<std::uint8_t>(mode)};
    state.robot_mode = mode;
  }

  std::uint64_t send_state() {
    // Every state gets a new, increasing time; skipping next_id values simulates lost states. The
    // time is returned so a caller can wait for its answer.
    state.time = next_id++;
    modes.robot_mode = static_cast<std::uint8_t>(state.robot_mode);
    std::array<std::uint8_t, kMaxStateSize> buffer{};
    // encode_state fills the max-sized buffer and returns just the bytes of this version's state.
    udp.send_to(client_port, encode_state(state, modes, version, buffer));
    return state.time;
  }

  //! Sends states until a command comes back: while starting and in its first cycle the client sends none.
  std::pair<RobotCommand, net::Bytes> cycle() {
    // Each attempt sends a fresh state, since the client skips states while starting. 100 attempts
    // of 20 ms bound the wait at about 2 s.
    for (int attempt = 0; attempt < 100; ++attempt) {
      send_state();
      if (auto bytes = udp.receive_for(std::chrono::milliseconds(20))) {
        // Every command must have exactly the size of its version.
        EXPECT_EQ(bytes->size(), command_size(version));
        auto command = decode_command(*bytes, version);
        if (!command) throw std::runtime_error("arm: undecodable command");
        return {*command, *bytes};
      }
    }
    throw std::runtime_error("arm: no command within 2 s");
  }

  //! Waits for the command that answers the state with this id.
  RobotCommand answer(std::uint64_t id) {
    // Sends nothing and drops commands that answer other states, up to 100 datagrams 2 s apart.
    for (int i = 0; i < 100; ++i) {
      auto bytes = udp.receive_for(std::chrono::milliseconds(2000));
      if (!bytes) break;
      auto command = decode_command(*bytes, version);
      if (command && command->message_id == id) return *command;
    }
    throw std::runtime_error("arm: no answer to state " + std::to_string(id));
  }

  //! Runs cycles until a command carries a finished flag; returns every command.
  std::vector<RobotCommand> cycles_until_finished() {
    std::vector<RobotCommand> out;
    for (int i = 0; i < 5000; ++i) {
      out.push_back(cycle().first);
      // Either flag ends it: the torque tests here finish through torque_command_finished on
      // version 10 and through motion_generation_finished on version 5.
      if (out.back().motion.motion_generation_finished || out.back().control.torque_command_finished) return out;
    }
    throw std::runtime_error("arm: the motion never finished");
  }

  //! After a cancel: Stop Move answered, and a state that shows the motion over.
  void serve_cancel() {
    // Stop Move is answered first, then a state; callers must have called ended() so that state
    // shows the motion over.
    reply(expect(kStopMove), 0);
    send_state();
  }

  std::uint16_t version;
  LoopbackPeer tcp;
  ArmUdp udp;
  std::uint16_t client_port = 0;
  // Starts at 1000 so state times and elapsed values are large and clearly told apart.
  std::uint64_t next_id = 1000;
  RobotState state;
  // No generator or controller. The third field is replaced at each send.
  StateModes modes{0, 0, 1};
};

//! Creates a connection and runs `body` in its own thread (connections raise their thread to SCHED_FIFO).
class Client {
 public:
  Client(FakeArm& arm, std::function<Status(Connection&)> body, std::size_t log_size = 50) : arm_(arm) {
    // The protocol choice follows the fake arm's version, so both sides speak the same one.
    const auto choice = arm.version == 5 ? ProtocolChoice::V5 : ProtocolChoice::V10;
    thread_ = std::thread([this, address = arm.tcp.address(), body = std::move(body), log_size, choice] {
      auto c = Connection::create(address, true, log_size, choice);
      if (!c) {
        // A failed create becomes the result, so join() always has a Status to return.
        result_.emplace(fail(c.error()));
        done_ = true;
        return;
      }
      connection_ = *c;
      result_.emplace(body(**c));
      // done_ is set after result_, so done() may be polled while the thread runs.
      done_ = true;
    });
  }
  ~Client() {
    if (!thread_.joinable()) return;
    // Only reached when join() was never called. Closing the TCP side ends the client's blocking
    // waits, so the join below returns.
    arm_.tcp.close();  // a failed script: let the client's waits end
    thread_.join();
  }
  Status join() {
    thread_.join();
    // Call at most once; result_ is set before the thread ends.
    return *result_;
  }
  bool done() const { return done_; }
  //! Valid after join().
  Connection& connection() { return *connection_; }

 private:
  FakeArm& arm_;
  std::thread thread_;
  std::optional<Status> result_;
  std::shared_ptr<Connection> connection_;
  std::atomic<bool> done_{false};
};

double f64_at(const net::Bytes& b, std::size_t offset) {
  double x;
  // memcpy reads the double at any offset without an aligned load, in host byte order.
  std::memcpy(&x, b.data() + offset, 8);
  return x;
}

void expect_move_payload(const PeerMessage& move, std::uint16_t version, std::uint32_t controller,
                         std::uint32_t generator) {
  // The Move payload is 56 bytes on version 5 and 113 on version 10. The controller is read from
  // bytes 0–1 and the generator from bytes 4–5, both little-endian.
  ASSERT_EQ(move.payload.size(), version == 5 ? 56u : 113u);
  EXPECT_EQ(move.payload[0] | move.payload[1] << 8, static_cast<int>(controller));
  EXPECT_EQ(move.payload[4] | move.payload[5] << 8, static_cast<int>(generator));
  // Two groups of three doubles at offsets 8 and 32 must both hold 10.0, 3.12 and 2π.
  for (std::size_t base : {8u, 32u}) {
    EXPECT_EQ(f64_at(move.payload, base), 10.0);
    EXPECT_EQ(f64_at(move.payload, base + 8), 3.12);
    EXPECT_EQ(f64_at(move.payload, base + 16), 2 * std::numbers::pi);
  }
}

// The expected modes a connection's bookkeeping holds once no motion runs on it.
MotionModes expected_after(Connection& c) {
  // claim_motion succeeds only when no loop holds the connection, so call this after the client
  // joined.
  auto claim = c.claim_motion();
  if (!claim) throw std::runtime_error(claim.error().message());
  return claim->bookkeeping().expected();
}

const ControlException& control_of(const Status& s) {
  // On a mismatch a failure is recorded and an empty exception returned, so later field checks
  // still run rather than crashing.
  static const ControlException none{};
  if (s || s.error().kind() != ErrorKind::Control || !s.error().control_exception()) {
    ADD_FAILURE() << "not a control error: " << (s ? std::string("success") : s.error().debug());
    return none;
  }
  return *s.error().control_exception();
}

// --- motions that end well ---

TEST(MotionLoop, TorqueMotionOnVersion10) {
  FakeArm arm(10);
  // elapsed is the difference between this state's time and the previous seen state's, and 0 on
  // the first call.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (state time, elapsed)
  Client client(arm, [&](Connection& c) {
    return c.control_torques(
        [&](const RobotState& s, std::uint64_t elapsed) {
          seen.emplace_back(s.time, elapsed);
          Torques t;
          t.tau_J = {0.1, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7};
          // tau_J[0] grows by 0.01 per call, so each command is told apart; the fourth carries
          // 0.14.
          t.tau_J[0] += 0.01 * static_cast<double>(seen.size());
          t.motion_finished = seen.size() == 4;
          return t;
        },
        true, 1000);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  expect_move_payload(move, 10, 2, 4);
  arm.reply(move, 1);  // motion started
  // Generator 5 and controller 2, as the states of a version-10 torque motion show them.
  arm.running(5, 2);
  std::vector<std::pair<RobotCommand, net::Bytes>> sent;
  for (int i = 0; i < 2; ++i) sent.push_back(arm.cycle());
  arm.next_id += 2;  // two states lost on the way
  for (int i = 0; i < 2; ++i) sent.push_back(arm.cycle());
  arm.ended(RobotMode::Idle);
  arm.send_state();
  // The Move's final Success reply ends the loop; the Idle state alone is not enough.
  arm.reply(move, 0);
  const Status result = client.join();
  ASSERT_TRUE(result.has_value()) << result.error().debug();

  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(seen[0].second, 0u);
  for (std::size_t k = 0; k < 4; ++k) {
    const RobotCommand& c = sent[k].first;
    EXPECT_EQ(c.message_id, seen[k].first) << k;  // echoes the state the callback saw
    if (k > 0) {
      EXPECT_EQ(seen[k].second, seen[k].first - seen[k - 1].first) << k;
    }
    // EXPECT_DOUBLE_EQ, since 0.1 + 0.01·(k + 1) is not exact in binary.
    EXPECT_DOUBLE_EQ(c.control.tau_J_d[0], 0.1 + 0.01 * static_cast<double>(k + 1));
    EXPECT_EQ(c.control.tau_J_d[6], 0.7);
    EXPECT_EQ(c.control.torque_command_finished, k == 3) << k;
    // No motion generator on version 10: the whole motion part is zeros.
    EXPECT_EQ(c.motion.q_c, Vec7{});
    EXPECT_EQ(c.motion.dq_c, Vec7{});
    EXPECT_FALSE(c.motion.motion_generation_finished);
  }
  // After the second cycle's state with time t, next_id is t + 1; the two skipped ids make the
  // third state t + 3, so elapsed is 3.
  EXPECT_EQ(seen[2].second, 3u);
  // The exact bytes of the finished command.
  RobotCommand expected{};
  // Only id, torques and the finished flag are set, so byte equality proves every other field of
  // the sent command is zero.
  expected.message_id = seen[3].first;
  expected.control.tau_J_d = {0.14, -0.2, 0.3, -0.4, 0.5, -0.6, 0.7};
  expected.control.torque_command_finished = true;
  CommandBuffer buffer;
  const auto bytes = encode_command(expected, 10, buffer);
  EXPECT_EQ(sent[3].second, net::Bytes(bytes.begin(), bytes.end()));

  // A finished motion resets the expected modes.
  EXPECT_TRUE(expected_after(client.connection()) == kNoMotion);
}

TEST(MotionLoop, TorqueMotionOnVersion5RunsAZeroVelocityGenerator) {
  FakeArm arm(5);
  // With dq_d 0.3 on joint 1, the zero-velocity generator has something to brake.
  arm.state.dq_d = {0.3, 0, 0, 0, 0, 0, 0};  // the generator brakes it within its jerk bound
  int calls = 0;
  Client client(arm, [&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          Torques t;
          t.tau_J.fill(0.25);
          t.motion_finished = ++calls == 3;
          return t;
        },
        true, 100);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  expect_move_payload(move, 5, 2, 1);  // external controller, joint velocity
  arm.reply(move, 1);
  // Generator 2 and controller 2, as the states show a version-5 torque motion.
  arm.running(2, 2);
  const auto commands = arm.cycles_until_finished();
  arm.ended(RobotMode::Idle);
  arm.send_state();
  arm.reply(move, 0);
  const Status result = client.join();
  ASSERT_TRUE(result.has_value()) << result.error().debug();

  ASSERT_EQ(commands.size(), 3u);
  // A first-order low-pass with a 100 Hz cutoff at 1 ms steps: gain 0.001/(0.001 + 1/(200π)) ≈
  // 0.386, so 0.25 becomes about 0.0965.
  const double filtered = 0.25 * (0.001 / (0.001 + 1 / (200 * std::numbers::pi)));
  // The fake arm's dq_d stays 0.3, so each of the three commands brakes from the same start to 0.3
  // - 0.0075 ≈ 0.2925.
  const double braked = 0.3 - 7499.999 * 1e-6;
  for (std::size_t k = 0; k < 3; ++k) {
    const RobotCommand& c = commands[k];
    EXPECT_NEAR(c.control.tau_J_d[2], filtered, 1e-15) << k;  // low-passed against tau_J_d = 0
    EXPECT_NEAR(c.motion.dq_c[0], braked, 1e-15) << k;
    EXPECT_EQ(c.motion.dq_c[1], 0.0) << k;
    EXPECT_EQ(c.motion.motion_generation_finished, k == 2) << k;
    EXPECT_FALSE(c.control.torque_command_finished);  // not sent on version 5
  }
}

TEST(MotionLoop, JointPositionMotionSendsTheCommandUnshaped) {
  FakeArm arm(10);
  const Vec7 target = {0.1, -0.2, 0.05, -2.1, 0.0, 1.8, 0.7};
  int calls = 0;
  Client client(arm, [&](Connection& c) {
    return c.control_joint_positions(
        ControllerMode::JointImpedance,
        [&](const RobotState&, std::uint64_t) { return JointPositions{target, ++calls == 2}; }, false, 1000);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  expect_move_payload(move, 10, 0, 0);
  arm.reply(move, 1);
  // Generator 1 and controller 0, as a joint-impedance position motion shows them.
  arm.running(1, 0);
  std::vector<std::pair<RobotCommand, net::Bytes>> sent{arm.cycle(), arm.cycle()};
  arm.ended(RobotMode::Idle);
  arm.send_state();
  arm.reply(move, 0);
  ASSERT_TRUE(client.join().has_value());
  for (std::size_t k = 0; k < 2; ++k) {
    RobotCommand expected{};
    expected.message_id = sent[k].first.message_id;
    expected.motion.q_c = target;
    expected.motion.motion_generation_finished = k == 1;
    CommandBuffer buffer;
    const auto bytes = encode_command(expected, 10, buffer);
    // A command with only id, q_c and the finished flag must match the sent bytes, so no velocity,
    // torque or other field is filled in.
    EXPECT_EQ(sent[k].second, net::Bytes(bytes.begin(), bytes.end())) << k;
  }
}

TEST(MotionLoop, CartesianPoseMotionCarriesTheElbow) {
  FakeArm arm(10);
  int calls = 0;
  Client client(arm, [&](Connection& c) {
    return c.control_cartesian_pose(
        ControllerMode::CartesianImpedance,
        [&](const RobotState& s, std::uint64_t) { return CartesianPose{s.O_T_EE_c, Vec2{0.0, -1.0}, ++calls == 3}; },
        true, 100);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  expect_move_payload(move, 10, 1, 2);
  arm.reply(move, 1);
  // Generator 3 and controller 1 for a Cartesian impedance motion.
  arm.running(3, 1);
  const auto commands = arm.cycles_until_finished();
  arm.ended(RobotMode::Idle);
  arm.send_state();
  arm.reply(move, 0);
  ASSERT_TRUE(client.join().has_value());
  ASSERT_EQ(commands.size(), 3u);
  for (const RobotCommand& c : commands) {
    EXPECT_EQ(c.motion.O_T_EE_c, identity());
    EXPECT_EQ(c.motion.elbow_c, (Vec2{0.0, -1.0}));
    EXPECT_TRUE(c.motion.valid_elbow);
    // No torque part is sent with an internal controller.
    EXPECT_EQ(c.control.tau_J_d, Vec7{});
  }
  EXPECT_TRUE(commands.back().motion.motion_generation_finished);
}

// --- abnormal ends ---

TEST(MotionLoop, ReflexAbortCarriesFlagsLogAndSuccessRate) {
  FakeArm arm(10);
  int calls = 0;
  Client client(
      arm,
      [&](Connection& c) {
        return c.control_torques(
            [&](const RobotState&, std::uint64_t) {
              ++calls;
              // The callback never finishes, so only the arm's reflex ends this loop.
              return Torques{{0.5, 0, 0, 0, 0, 0, 0}, false};
            },
            true, 1000);
      },
      4);
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  arm.running(5, 2);
  for (int i = 0; i < 5; ++i) arm.cycle();
  // Set before the last states, so the message reports the arm's rate and the lost states.
  arm.state.control_command_success_rate = 0.95;
  arm.answer(arm.send_state());  // the client now waits for the next state with nothing queued
  arm.next_id += 2;  // two states lost before the reflex state
  arm.ended(RobotMode::Reflex);
  arm.state.last_motion_errors.flags[6] = true;  // joint_reflex
  ::testing::internal::CaptureStderr();
  // Kept to check that the last log entry is the reflex state itself.
  const std::uint64_t reflex_time = arm.send_state();
  arm.reply(move, 8);  // reflex aborted
  // After the reflex the client cancels; the arm must serve that Stop Move before join() returns.
  arm.serve_cancel();
  const Status result = client.join();
  const std::string err = ::testing::internal::GetCapturedStderr();

  const std::string message =
      "libkorvex: Move command aborted: motion aborted by reflex! [\"joint_reflex\"]\n"
      "control_command_success_rate: 0.931 packets lost in a row in the last sample: 2";
  const ControlException& e = control_of(result);
  EXPECT_EQ(e.message, message);
  EXPECT_EQ(e.move_status, MoveStatus::ReflexAborted);
  EXPECT_TRUE(e.last_motion_errors.flags[6]);
  ASSERT_EQ(e.log.size(), 4u);  // log_size 4: the last four cycles, oldest first
  EXPECT_EQ(e.log.back().state.time, reflex_time);
  EXPECT_EQ(e.log.back().command.tau_J_d[0], 0.5);
  // Log entries must be strictly increasing in state time.
  for (std::size_t k = 1; k < e.log.size(); ++k) EXPECT_LT(e.log[k - 1].state.time, e.log[k].state.time);
  // The same message also goes to stderr, followed by a newline.
  EXPECT_NE(err.find(message + "\n"), std::string::npos) << err;
}

TEST(MotionLoop, PreemptedMotionAndUserStop) {
  const struct {
    std::uint8_t status;
    MoveStatus move_status;
    RobotMode mode;
    const char* message;
  } cases[] = {
      {2, MoveStatus::Preempted, RobotMode::Idle, "libkorvex: Move command preempted!"},
      {9, MoveStatus::EmergencyAborted, RobotMode::UserStopped, "libkorvex: Move command aborted: User Stop pressed!"},
  };
  // The arm's final status 2 must become Preempted and status 9 EmergencyAborted, each with its
  // own fixed message.
  for (const auto& c : cases) {
    FakeArm arm(10);
    Client client(arm, [&](Connection& conn) {
      return conn.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
    });
    arm.handshake();
    const PeerMessage move = arm.expect(kMove);
    arm.reply(move, 1);
    arm.running(5, 2);
    for (int i = 0; i < 3; ++i) arm.cycle();
    arm.ended(c.mode);
    arm.state.last_motion_errors.flags[7] = true;  // not listed: only a reflex lists flags
    ::testing::internal::CaptureStderr();
    arm.send_state();
    arm.reply(move, c.status);
    arm.serve_cancel();
    const Status result = client.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const ControlException& e = control_of(result);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.move_status, c.move_status);
    EXPECT_FALSE(e.log.empty());
    // Stderr must hold exactly the message and a newline, with no flag list.
    EXPECT_EQ(err, std::string(c.message) + "\n");
  }
}

TEST(MotionLoop, FinishAnsweredWithReflexOrUnexpectedSuccess) {
  // A final ReflexAborted after finishing, and a Success while the library had not finished the motion.
  for (bool finish : {true, false}) {
    FakeArm arm(10);
    int calls = 0;
    Client client(arm, [&](Connection& c) {
      return c.control_torques(
          [&](const RobotState&, std::uint64_t) { return Torques{{}, finish && ++calls == 2}; }, true, 1000);
    });
    arm.handshake();
    const PeerMessage move = arm.expect(kMove);
    arm.reply(move, 1);
    arm.running(5, 2);
    arm.cycle();
    arm.cycle();
    arm.ended(RobotMode::Reflex);
    arm.state.last_motion_errors.flags[7] = true;  // cartesian_reflex
    ::testing::internal::CaptureStderr();
    arm.send_state();
    // ReflexAborted after a finish, or Success for a motion the client never finished.
    arm.reply(move, finish ? 8 : 0);
    arm.serve_cancel();
    const Status result = client.join();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result.has_value());
    if (finish) {
      const ControlException& e = control_of(result);
      EXPECT_EQ(e.message.rfind("Motion finished commanded, but the robot is still moving! [\"cartesian_reflex\"]\n"
                                "control_command_success_rate: 1",
                                0),
                0u)
          << e.message;
      EXPECT_EQ(e.move_status, MoveStatus::ReflexAborted);
    } else {
      // A Success the library had not asked for is a protocol error, not a control exception.
      EXPECT_EQ(result.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(result.error().message(), "Unexpected reply to a Move command");
    }
  }
}

TEST(MotionLoop, AFinalReplyThatNeverComesEndsAtTheMoveDeadline) {
  FakeArm arm(10);
  Client client(arm, [&](Connection& c) {
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 1000);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  arm.running(5, 2);
  arm.cycle();
  arm.ended(RobotMode::Idle);
  arm.send_state();  // the arm ended the motion; its final reply never comes
  // 4.5 s is short of the 5 s Move deadline, so the client must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_FALSE(client.done());
  // Blocks until the client, once the deadline passed, sends its Stop Move, then answers it.
  arm.serve_cancel();
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(result.error().message(), "libkorvex: TCP receive: Timeout: no reply to Move within 5 s");
}

TEST(MotionLoop, ShapingErrorCancelsTheMotion) {
  FakeArm arm(10);
  int calls = 0;
  Client client(arm, [&](Connection& c) {
    return c.control_joint_positions(
        ControllerMode::JointImpedance,
        [&](const RobotState& s, std::uint64_t) {
          JointPositions p{s.q_d, false};
          // The NaN comes on the third call with rate limiting off. The loop's finite check
          // rejects it before anything is sent.
          if (++calls == 3) p.q[4] = std::numeric_limits<double>::quiet_NaN();
          return p;
        },
        false, 1000);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  arm.running(1, 0);
  arm.cycle();
  arm.cycle();
  arm.send_state();  // the callback's third state; the NaN command is never sent
  const PeerMessage stop = arm.expect(kStopMove);
  // The cancel's Stop Move carries no payload.
  EXPECT_TRUE(stop.payload.empty());
  arm.reply(stop, 0);
  arm.ended(RobotMode::Idle);
  arm.send_state();
  arm.reply(move, 2);  // the Move's own end, discarded by the cancel
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(result.error().message(), "Commanding value is infinite or NaN.");
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(expected_after(client.connection()) == kNoMotion);  // reset by the cancel
  // No UDP command follows the cancel.
  EXPECT_FALSE(arm.udp.receive_for(std::chrono::milliseconds(20)).has_value());
}

TEST(MotionLoop, StartRefused) {
  // Move rejected: the Command error unchanged, the expected modes left set, no cancel.
  FakeArm arm(10);
  bool called = false;
  Client client(arm, [&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          called = true;
          return Torques{};
        },
        true, 100);
  });
  arm.handshake();
  // Status 5 refuses the start; the message names the arm's current mode, Idle.
  arm.reply(arm.expect(kMove), 5);
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Command);
  EXPECT_EQ(result.error().message(),
            "libkorvex: Move command rejected: command not possible in the current mode (\"Idle\")!");
  EXPECT_FALSE(called);
  // The external-controller modes set for the start stay expected, since no cancel resets them.
  EXPECT_TRUE(expected_after(client.connection()) ==
              (MotionModes{StateGeneratorMode::None, StateControllerMode::ExternalController}));
}

TEST(MotionLoop, SecondReplyWhileStartingIsAControlException) {
  FakeArm arm(10);
  Client client(arm, [&](Connection& c) {
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  // Status 11 right after the start reply, while the states still show Idle.
  arm.reply(move, 11);  // aborted before the states ever showed the motion
  // Idle states keep the start loop polling for the second reply.
  for (int i = 0; i < 400 && !client.done(); ++i) {
    arm.send_state();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const Status result = client.join();
  const ControlException& e = control_of(result);
  EXPECT_EQ(e.message, "libkorvex: Move command aborted!");
  EXPECT_FALSE(e.move_status.has_value());
  EXPECT_TRUE(e.log.empty());
}

TEST(MotionLoop, AMoveConfirmedButNeverShownEndsAfterASecondOfTheArmsStates) {
  // A first reply Success with idle states ever after: the start polled for ever.
  FakeArm arm(10);
  Client client(arm, [&](Connection& c) {
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
  });
  arm.handshake();
  arm.reply(arm.expect(kMove), 0);
  // 1500 states with 200 µs pauses take well under a second of wall time, so the states, not the
  // clock, measure the second.
  for (int i = 0; i < 1500 && !client.done(); ++i) {
    arm.send_state();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(result.error().message(), "libkorvex: Move: Timeout: the states did not show the motion within 1 s");
}

TEST(MotionLoop, AnArmThatNeverEndsAFinishedOrStoppedMotionIsLeftAfterASecondOfItsStates) {
  FakeArm arm(10);
  Client client(arm, [&](Connection& c) {
    // Every command finishes, yet the arm keeps showing Move.
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{.motion_finished = true}; },
                             true, 1000);
  });
  arm.handshake();
  arm.reply(arm.expect(kMove), 1);
  arm.running(5, 2);
  const auto still_moving = [&](int states) {
    for (int i = 0; i < states && !client.done(); ++i) {
      arm.send_state();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  still_moving(1100);  // the finished commands change nothing
  arm.reply(arm.expect(kStopMove), 0);
  still_moving(3000);  // neither does the Stop Move it acknowledged
  EXPECT_TRUE(client.done());  // before the states ran out
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(result.error().message(),
            "libkorvex: Move: Timeout: the states did not show the finished motion end within 1 s");
}

TEST(MotionLoop, StartRefusedWhileAnotherMotionRuns) {
  // The last state shows a running external controller; so does the arm's next one: nothing is sent.
  FakeArm arm(10);
  // The second field, 2, makes every state show an external controller running.
  arm.modes = {0, 2, 1};
  Client client(arm, [&](Connection& c) {
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
  });
  arm.handshake();
  // A second state that still shows the motion. The client refuses without sending Move, so the
  // fake arm never reads one.
  arm.send_state();
  const Status result = client.join();
  const ControlException& e = control_of(result);
  EXPECT_EQ(e.message, "libkorvex robot: Attempted to start multiple motions!");
  EXPECT_TRUE(e.log.empty());
  EXPECT_FALSE(e.move_status.has_value());
  EXPECT_FALSE(e.last_motion_errors.any());
}

TEST(MotionLoop, AMotionThatEndedUnseenDoesNotBlockTheNextStart) {
  // The last state received still showed the previous motion (a finish waits for the reply, not for a
  // state); the arm has ended it since: the start asks the arm and goes on.
  FakeArm arm(10);
  // The handshake's state shows a running controller. ended() below makes the next state show it
  // over.
  arm.running(0, 2);
  Client client(arm, [&](Connection& c) {
    return c.control_torques([&](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
  });
  arm.handshake();
  arm.ended(RobotMode::Idle);
  arm.send_state();
  // Status 5 refuses the start; the test only needs to see that the Move was sent at all.
  arm.reply(arm.expect(kMove), 5);  // refused: the start went as far as asking
  const Status result = client.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Command) << result.error().message();
}

TEST(MotionLoop, BusyGuardRefusesASecondLoop) {
  FakeArm arm(10);
  int calls = 0;
  std::vector<Status> refused;
  Client client(arm, [&](Connection& c) {
    return c.control_torques(
        [&](const RobotState&, std::uint64_t) {
          if (++calls == 2) {
            // Three starts of all three kinds from a nested thread while the first loop is in its
            // callback. The join finishes them before this call returns.
            std::thread([&] {
              refused.push_back(c.control_torques([](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100));
              refused.push_back(c.control_joint_positions(
                  ControllerMode::JointImpedance, [](const RobotState&, std::uint64_t) { return JointPositions{}; },
                  true, 100));
              refused.push_back(c.control_cartesian_pose(
                  ControllerMode::CartesianImpedance,
                  [](const RobotState&, std::uint64_t) { return CartesianPose{}; }, true, 100));
            }).join();
          }
          // The fourth call finishes, so cycles_until_finished sees four commands.
          return Torques{{}, calls == 4};
        },
        true, 100);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  arm.running(5, 2);
  EXPECT_EQ(arm.cycles_until_finished().size(), 4u);
  arm.ended(RobotMode::Idle);
  arm.send_state();
  arm.reply(move, 0);
  const Status result = client.join();
  EXPECT_TRUE(result.has_value());  // the first loop is untouched
  ASSERT_EQ(refused.size(), 3u);
  for (const Status& r : refused) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(r.error().message(), kBusy);
  }
}

TEST(MotionLoop, CommandPartsMustMatchTheExpectedModes) {
  // Driving the loop's operations directly: a controller mode the arm has no motion part for.
  FakeArm arm(10);
  std::vector<Status> sends;
  Client client(arm, [&](Connection& c) -> Status {
    auto claim = c.claim_motion();
    if (!claim) return fail(claim.error());
    // Drives the loop directly on a held claim, without any Move exchange.
    robot_impl::MotionLoop loop(*claim, 1000, false);
    // Both a generator and a controller are expected, so a command with only one part is partial.
    claim->bookkeeping().expect({StateGeneratorMode::JointPosition, StateControllerMode::ExternalController});
    robot_impl::CycleCommands motion_only;
    motion_only.has_motion = true;
    robot_impl::CycleCommands control_only;
    control_only.has_control = true;
    auto a = loop.update(&motion_only);
    auto b = loop.update(&control_only);
    // With no generator and an internal controller, both the motion part and the control part are
    // refused.
    claim->bookkeeping().expect({StateGeneratorMode::None, StateControllerMode::JointImpedance});
    auto d = loop.update(&motion_only);
    auto e = loop.update(&control_only);
    for (auto* r : {&a, &b, &d, &e}) sends.push_back(r->has_value() ? Status{} : fail(r->error()));
    return Status{};
  });
  arm.handshake();
  ASSERT_TRUE(client.join().has_value());
  const char* expected[] = {
      "libkorvex robot: Trying to send partial robot command!",
      "libkorvex robot: Trying to send partial robot command!",
      "libkorvex robot: Trying to send motion command, but no motion generator running!",
      "libkorvex robot: Trying to send control command, but no controller running!",
  };
  ASSERT_EQ(sends.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(control_of(sends[k]).message, expected[k]) << k;
  // No refused update reached the arm.
  EXPECT_FALSE(arm.udp.receive_for(std::chrono::milliseconds(20)).has_value());
}

TEST(MotionLoop, CheckMotionJudgesTheStateItIsGiven) {
  // The connection's last state (the handshake's) shows no motion, the given one shows the expected
  // modes: the motion runs on, and no final Move reply is awaited.
  FakeArm arm(10);
  std::optional<Status> judged;
  Client client(arm, [&](Connection& c) -> Status {
    auto claim = c.claim_motion();
    if (!claim) return fail(claim.error());
    robot_impl::MotionLoop loop(*claim, 1000, false);
    const MotionModes expected{StateGeneratorMode::JointPosition, StateControllerMode::JointImpedance};
    claim->bookkeeping().expect(expected);
    ReceivedState given;
    given.state.robot_mode = RobotMode::Move;
    given.modes = expected;
    // The connection's last state, the handshake's, shows no motion, so success proves only the
    // given state is judged.
    judged = loop.check_motion(given);
    return Status{};
  });
  arm.handshake();
  ASSERT_TRUE(client.join().has_value());
  ASSERT_TRUE(judged.has_value());
  EXPECT_TRUE(judged->has_value()) << judged->error().message();
}

TEST(Connect, FirstStateOfAnotherSizeIsRefused) {
  // A longer datagram is refused too, not truncated into a state of the right size.
  for (const std::uint16_t version : {5, 10}) {
    const std::size_t size = state_size(version);
    // One byte short, one byte long, and a far larger datagram.
    for (const std::size_t bad : {size - 1, size + 1, std::size_t{2400}}) {
      SCOPED_TRACE(std::to_string(version) + ": " + std::to_string(bad));
      FakeArm arm(version);
      Client client(arm, [](Connection&) { return Status{}; });
      arm.accept_connect();
      std::array<std::uint8_t, kMaxStateSize> buffer{};
      const auto datagram = encode_state(arm.state, arm.modes, version, buffer);
      net::Bytes bytes(datagram.begin(), datagram.end());
      // resize cuts the encoded state or pads it with zeros to the bad size.
      bytes.resize(bad, 0);
      arm.udp.send_to(arm.client_port, bytes);
      const Status result = client.join();
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ErrorKind::Protocol);
      // The client must reject the first state at connect, before the body runs.
      EXPECT_EQ(result.error().message(), "libkorvex: incorrect object size");
    }
  }
}

TEST(MotionLoop, LostStateStreamEndsWithTheNetworkError) {
  FakeArm arm(5);
  Client client(arm, [&](Connection& c) {
    return c.control_torques([](const RobotState&, std::uint64_t) { return Torques{}; }, true, 100);
  });
  arm.handshake();
  const PeerMessage move = arm.expect(kMove);
  arm.reply(move, 1);
  arm.running(2, 2);
  // After this one cycle the arm sends no more states.
  arm.cycle();
  ::testing::internal::CaptureStderr();
  // No more states: the receive times out after 1 s and the cancel finds the command channel shut.
  const Status result = client.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Network);
  EXPECT_EQ(result.error().message(), "libkorvex: UDP receive: Timeout");
  // The cancel cannot reach the arm, and that is reported only on stderr while the result keeps
  // the UDP timeout.
  EXPECT_EQ(err, "libkorvex robot: TCP connection is closed. Cannot cancel motion.\n");
}

// --- no allocation per cycle ---

struct AllocationRun {
  std::uint16_t version;
  // Chooses which of the three control calls the run makes.
  int kind;  // 0 torques, 1 joint positions, 2 Cartesian pose
  // Mode bytes passed to running(), as that kind's states show them.
  std::uint8_t generator, controller;
};

TEST(MotionLoop, NoAllocationPerCycleAfterStartUp) {
  constexpr int kCycles = 400;
  constexpr int kWarmUp = 5;
  // Torques on both versions, joint positions on version 10, and Cartesian poses on both.
  const AllocationRun runs[] = {{10, 0, 5, 2}, {5, 0, 2, 2}, {10, 1, 1, 0}, {10, 2, 3, 1}, {5, 2, 3, 1}};
  for (const AllocationRun& run : runs) {
    FakeArm arm(run.version);
    std::vector<std::size_t> counts;
    // Reserved up front, so the push_back inside note never allocates during the counted calls.
    counts.reserve(kCycles + 1);
    const auto note = [&] {
      // Sampled at each callback on the client thread, which runs the loop.
      counts.push_back(korvex::testing::thread_allocations());
      // True on the 400th call, so exactly kCycles commands are sent.
      return static_cast<int>(counts.size()) == kCycles;
    };
    Client client(arm, [&](Connection& c) -> Status {
      switch (run.kind) {
        case 0:
          return c.control_torques(
              [&](const RobotState& s, std::uint64_t) { return Torques{s.tau_J_d, note()}; }, true, 100);
        case 1:
          return c.control_joint_positions(
              ControllerMode::JointImpedance,
              [&](const RobotState& s, std::uint64_t) { return JointPositions{s.q_d, note()}; }, true, 100);
        default:
          return c.control_cartesian_pose(
              ControllerMode::CartesianImpedance,
              [&](const RobotState& s, std::uint64_t) { return CartesianPose{s.O_T_EE_c, s.elbow_c, note()}; },
              true, 100);
      }
    });
    arm.handshake();
    const PeerMessage move = arm.expect(kMove);
    arm.reply(move, 1);
    arm.running(run.generator, run.controller);
    EXPECT_EQ(arm.cycles_until_finished().size(), static_cast<std::size_t>(kCycles));
    arm.ended(RobotMode::Idle);
    arm.send_state();
    arm.reply(move, 0);
    const Status result = client.join();
    ASSERT_TRUE(result.has_value()) << result.error().debug();
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kCycles));
    // The count at the 400th call must equal the one at the sixth. The first five calls may
    // allocate during start-up, which leaves 394 cycles measured.
    EXPECT_EQ(counts.back() - counts[kWarmUp], 0u)
        << "version " << run.version << " kind " << run.kind << ": allocations across "
        << kCycles - 1 - kWarmUp << " cycles";
  }
}

}  // namespace
}  // namespace korvex
