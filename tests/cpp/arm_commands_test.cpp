// The simulated arm's command handling without sockets: its replies read back through the library's own
// parsers, and the changes each request asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "korvex/wire/bytes.hpp"
#include "korvex/wire/frame.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "sim/arm_commands.hpp"

namespace korvex {
namespace {

using sim::ArmResponse;
using sim::ArmView;

// Version aliases used by the case tables below, so an arm can be written as {kV5} in aggregate
// initialisation.
constexpr std::uint16_t kV10 = kCurrentVersion;
constexpr std::uint16_t kV5 = kLegacyVersion;

// Holds the simulated arm's visible state, with defaults for the common case: version 10, Idle,
// not moving, default settings and no forced statuses. Cases override the leading fields in order,
// as {kV5} or {kV10, RobotMode::Reflex, true}.
struct Arm {
  std::uint16_t version = kV10;
  RobotMode mode = RobotMode::Idle;
  bool moving = false;
  sim::ArmSettings settings{};
  sim::ForcedStatuses forced{};

  ArmResponse handle(Command command, std::span<const std::uint8_t> payload = {}) const {
    // The model text is fixed to "<robot/>", which the Get Robot Model case reads back. Settings
    // and forced statuses are passed by address, so handle sees any change made to those fields
    // between calls, and handle itself changes nothing on the Arm.
    const ArmView view{version, mode, moving, &settings, "<robot/>", &forced};
    // The arm receives the wire id rather than the Command, so it decodes ids per version as a
    // real arm would. value() assumes the command exists on this version.
    return sim::handle_arm_command(view, command_id(command, version).value(), payload);
  }
};

// Builds a raw Move payload of the version's size (56 or 113 bytes) with controller JointImpedance
// at offset 0, the generator at offset 4, and every deviation and reserved byte zero. Unlike
// move_request it does not refuse None on version 5, so the arm's own check can be tested.
Payload move_payload(std::uint16_t version, MotionGeneratorMode generator) {
  Payload p(version == kV5 ? 56 : 113, 0);
  wire::put_u32(p.data(), static_cast<std::uint32_t>(ControllerMode::JointImpedance));
  wire::put_u32(p.data() + 4, static_cast<std::uint32_t>(generator));
  return p;
}

//! A Move payload with one byte or one deviation value (index 0 to 5) changed.
Payload move_with_byte(std::uint16_t version, std::size_t offset, std::uint8_t value) {
  Payload p = move_payload(version, MotionGeneratorMode::JointPosition);
  // at() keeps the offset inside the payload; 112 is the last byte on version 10.
  p.at(offset) = value;
  return p;
}
Payload move_with_deviation(std::uint16_t version, std::size_t index, double value) {
  Payload p = move_payload(version, MotionGeneratorMode::JointPosition);
  // The six deviations follow the two mode words as doubles from offset 8, path values at indices
  // 0 to 2 and goal values at 3 to 5, in Deviation's order. Index 5 (goal elbow) therefore writes
  // offset 48.
  wire::put_f64(p.data() + 8 + 8 * index, value);
  return p;
}

//! What the library makes of the reply: "" for success, the move status name, or the error text.
std::string library_reading(const Arm& arm, Command command, const ArmResponse& r) {
  // Wraps the raw reply in a long-header frame, so the library's parsers, which take whole
  // messages, read it as the TCP channel would deliver it.
  const auto message = wire::frame(wire::HeaderVariant::Long, *command_id(command, arm.version), 0, r.reply);
  if (command == Command::Move) {
    // A rejected Move still parses to a MoveStatus, so the reading is the status name; only a
    // malformed reply gives error text.
    auto status = parse_move_reply(message, arm.version);
    return status ? std::string(move_status_name(*status)) : status.error().message();
  }
  if (command == Command::Connect) {
    // The requested version is always 10 here, so a version 5 arm's answer reads as the
    // incompatible-version error of the second case.
    auto version = parse_connect_reply(message, wire::HeaderVariant::Long, kV10);
    return version ? "version " + std::to_string(*version) : version.error().message();
  }
  if (command == Command::GetRobotModel) {
    auto text = parse_robot_model_reply(message, arm.version, arm.mode);
    return text ? *text : text.error().message();
  }
  // Every other command goes through check_reply, whose texts quote the arm's mode, as "Reflex" in
  // the collision behavior case.
  auto status = check_reply(command, message, arm.version, arm.mode);
  return status ? "" : status.error().message();
}

TEST(ArmCommands, RepliesReadBackAsTheArmMeantThem) {
  // Four bytes asking the arm to stream to UDP port 4242; the cases copy them into a Payload.
  const auto connect = connect_request(kV10, 4242);
  const Vec7 stiffness{1, 2, 3, 4, 5, 6, 7};
  const Vec7 negative{1, 2, 3, -4, 5, 6, 7};
  const std::string not_possible = " command rejected: command not possible in the current mode (\"";
  // Each case pairs an arm and a request with the library's reading of the answer. Together they
  // cover size, reserved-byte, non-finite and negative-value checks, the version 5 refusal of
  // generator None, and the mode checks whose texts name the mode.
  const struct {
    const char* name;
    Arm arm;
    Command command;
    Payload payload;
    std::string reading;
  } cases[] = {
      {"connect v10", {}, Command::Connect, {connect.begin(), connect.end()}, "version 10"},
      {"connect asking 10 of a v5 arm", {kV5}, Command::Connect, {connect.begin(), connect.end()},
       "libkorvex: Incompatible library version (server version: 5, library version: 10)."},
      {"move idle", {}, Command::Move, move_payload(kV10, MotionGeneratorMode::None), "MotionStarted"},
      {"move v5 idle", {kV5}, Command::Move, move_payload(kV5, MotionGeneratorMode::JointPosition), "MotionStarted"},
      {"move v5 without generator", {kV5}, Command::Move, move_payload(kV5, MotionGeneratorMode::None),
       "CommandNotPossibleRejected"},
      {"connect, short payload", {}, Command::Connect, Payload(3),
       "libkorvex: Protocol error during connection attempt"},
      {"move short payload", {}, Command::Move, Payload(56), "CommandNotPossibleRejected"},
      {"move, last reserved byte set", {}, Command::Move, move_with_byte(kV10, 112, 1), "CommandNotPossibleRejected"},
      {"move, NaN path translation", {}, Command::Move, move_with_deviation(kV10, 0, std::nan("")),
       "InvalidArgumentRejected"},
      {"move v5, negative goal elbow", {kV5}, Command::Move, move_with_deviation(kV5, 5, -1.0),
       "InvalidArgumentRejected"},
      {"move v5, infinite goal rotation", {kV5}, Command::Move,
       move_with_deviation(kV5, 4, std::numeric_limits<double>::infinity()), "InvalidArgumentRejected"},
      {"move while moving", {kV10, RobotMode::Move, true}, Command::Move, move_payload(kV10, MotionGeneratorMode::None),
       "CommandNotPossibleRejected"},
      {"move v5 in reflex", {kV5, RobotMode::Reflex}, Command::Move, move_payload(kV5, MotionGeneratorMode::JointVelocity),
       "CommandNotPossibleRejected"},
      {"stop move, brakes closed", {kV10, RobotMode::Other}, Command::StopMove, {},
       "libkorvex: Stop Move" + not_possible + "Other\")! Did you open the brakes?"},
      {"stop move v5, user stop", {kV5, RobotMode::UserStopped}, Command::StopMove, {},
       "libkorvex: Stop Move command aborted: User Stop pressed!"},
      {"stop move while moving", {kV10, RobotMode::Move, true}, Command::StopMove, {}, ""},
      {"stop move with a payload", {kV10, RobotMode::Move, true}, Command::StopMove, Payload(1),
       "libkorvex: Stop Move" + not_possible + "Move\")!"},
      {"recovery v5 with a payload", {kV5, RobotMode::Reflex}, Command::AutomaticErrorRecovery, Payload(4),
       "libkorvex: Automatic Error Recovery" + not_possible + "Reflex\")!"},
      {"robot model with a payload", {}, Command::GetRobotModel, Payload(1),
       "libkorvex: Get Robot Model" + not_possible + "Idle\")!"},
      {"recovery v10, user stop", {kV10, RobotMode::UserStopped}, Command::AutomaticErrorRecovery, {},
       "libkorvex: Automatic Error Recovery command aborted: User Stop pressed!"},
      {"recovery v5, user stop", {kV5, RobotMode::UserStopped}, Command::AutomaticErrorRecovery, {},
       "libkorvex: Automatic Error Recovery command aborted: User Stop pressed!"},
      {"recovery from reflex", {kV5, RobotMode::Reflex}, Command::AutomaticErrorRecovery, {}, ""},
      {"joint impedance", {}, Command::SetJointImpedance, set_joint_impedance_request(stiffness), ""},
      {"joint impedance v5, negative", {kV5}, Command::SetJointImpedance, set_joint_impedance_request(negative),
       "libkorvex: Set Joint Impedance command rejected: invalid argument!"},
      {"cartesian impedance, wrong size", {}, Command::SetCartesianImpedance, Payload(40),
       "libkorvex: Set Cartesian Impedance command rejected: invalid argument!"},
      {"collision behavior in reflex", {kV10, RobotMode::Reflex}, Command::SetCollisionBehavior,
       set_collision_behavior_request({}), "libkorvex: Set Collision Behavior" + not_possible + "Reflex\")!"},
      {"robot model", {}, Command::GetRobotModel, {}, "<robot/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case handles its request on its own copy of the arm, so no case sees another's effects.
    EXPECT_EQ(library_reading(c.arm, c.command, c.arm.handle(c.command, c.payload)), c.reading);
  }
}

TEST(ArmCommands, ForcedStatusesReplaceTheAnswer) {
  Arm arm;
  // Forced statuses are indexed by the Command's enum position and hold the status byte sent in
  // place of the arm's own answer; here it is the version 10 byte for ReflexAborted.
  arm.forced[static_cast<std::size_t>(Command::Move)] = *move_status_byte(MoveStatus::ReflexAborted, kV10);
  // Byte 1 on Get Robot Model reads back as the not-possible rejection, as the expectation below
  // shows.
  arm.forced[static_cast<std::size_t>(Command::GetRobotModel)] = 1;
  arm.forced[static_cast<std::size_t>(Command::Connect)] = 1;
  const auto move = arm.handle(Command::Move, move_payload(kV10, MotionGeneratorMode::None));
  EXPECT_EQ(library_reading(arm, Command::Move, move), "ReflexAborted");
  // The Move payload itself is valid, so only the forced status keeps the motion from starting.
  EXPECT_FALSE(move.effects.start_motion.has_value());  // a forced refusal leaves no motion behind
  EXPECT_EQ(library_reading(arm, Command::GetRobotModel, arm.handle(Command::GetRobotModel)),
            "libkorvex: Get Robot Model" + std::string(" command rejected: command not possible in the current mode "
                                                       "(\"Idle\")!"));
  const auto connect = connect_request(kV10, 4242);
  // A forced Connect status leaves no UDP port to stream to.
  EXPECT_FALSE(arm.handle(Command::Connect, connect).effects.stream_to_port.has_value());
}

// Accepted requests report effects for the caller to apply, and the arm's fields stay as set.
// Every request here therefore meets the default Idle, non-moving arm until mode and moving are
// changed by hand.
TEST(ArmCommands, EffectsOfEachRequest) {
  Arm arm;
  const auto connect = connect_request(kV10, 4242);
  EXPECT_EQ(arm.handle(Command::Connect, connect).effects.stream_to_port, 4242);

  // Built with move_request and kMoveDeviation, so the started motion must carry the modes and
  // deviations decoded from a real library payload.
  Payload move = move_request(kV10, ControllerMode::CartesianImpedance, MotionGeneratorMode::CartesianVelocity,
                              kMoveDeviation, kMoveDeviation)
                     .value();
  const auto started = arm.handle(Command::Move, move).effects.start_motion;
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->controller, ControllerMode::CartesianImpedance);
  EXPECT_EQ(started->generator, MotionGeneratorMode::CartesianVelocity);
  EXPECT_EQ(started->max_goal_pose_deviation.rotation, kMoveDeviation.rotation);

  const Vec7 stiffness{100, 200, 300, 400, 500, 600, 700};
  EXPECT_EQ(arm.handle(Command::SetJointImpedance, set_joint_impedance_request(stiffness)).effects.settings->joint_stiffness,
            stiffness);
  const Vec6 cartesian{1, 2, 3, 0.1, 0.2, 0.3};
  EXPECT_EQ(arm.handle(Command::SetCartesianImpedance, set_cartesian_impedance_request(cartesian))
                .effects.settings->cartesian_stiffness,
            cartesian);
  // Only the upper nominal thresholds are set, because the settings keep those as collision_torque
  // and collision_force.
  CollisionThresholds t;
  t.upper_torque_nominal = {11, 12, 13, 14, 15, 16, 17};
  t.upper_force_nominal = {21, 22, 23, 24, 25, 26};
  const auto collision = arm.handle(Command::SetCollisionBehavior, set_collision_behavior_request(t)).effects.settings;
  EXPECT_EQ(collision->collision_torque, t.upper_torque_nominal);
  EXPECT_EQ(collision->collision_force, t.upper_force_nominal);
  // 55 bytes, one short of seven doubles, is refused, so no settings are returned.
  EXPECT_FALSE(arm.handle(Command::SetJointImpedance, Payload(55)).effects.settings.has_value());

  arm.mode = RobotMode::Move;
  arm.moving = true;
  EXPECT_TRUE(arm.handle(Command::StopMove).effects.preempt_motion);
  // Stop Move preempts only with an empty payload; one extra byte is rejected, as in the case
  // table.
  EXPECT_FALSE(arm.handle(Command::StopMove, Payload(1)).effects.preempt_motion);
  arm.mode = RobotMode::Reflex;
  arm.moving = false;
  EXPECT_TRUE(arm.handle(Command::AutomaticErrorRecovery).effects.recover);
}

TEST(ArmCommands, OnlyTheVersionsCommandsAreKnown) {
  // Wire ids are per version: 11 is known on version 10 but 12 is not, while on version 5, 12 is
  // Automatic Error Recovery and 13 is unknown.
  EXPECT_TRUE(sim::is_arm_command(11, kV10));   // Get Robot Model
  EXPECT_FALSE(sim::is_arm_command(12, kV10));
  EXPECT_TRUE(sim::is_arm_command(12, kV5));    // Automatic Error Recovery
  EXPECT_FALSE(sim::is_arm_command(13, kV5));
}

}  // namespace
}  // namespace korvex
