/*
 * Runs one motion on a connection: each entry point wraps its callback in a step that turns the
 * callback's output into shaped commands, and run_motion claims the connection, starts a Move with
 * MotionLoop::start_motion, then exchanges one command per received state in run_cycles until the
 * callback reports the motion finished. The finishing cycle goes to finish_motion, which resends
 * the commands with their finished flags until the arm leaves the motion; any failure after the
 * start goes to cancel_motion. The loop and the receive share the claim's bookkeeping:
 * start_motion sets the expected modes, check_motion compares each state with them, and finish or
 * cancel resets them to kNoMotion. The Move command id stays held in move_id_ from the start until
 * the final reply is read or released.
 */
#include "korvex/robot/robot_impl/motion.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "korvex/network/tcp.hpp"
#include "korvex/network/udp.hpp"
#include "korvex/network/wait.hpp"
#include "korvex/robot/bookkeeping.hpp"
#include "korvex/robot/connection.hpp"
#include "korvex/robot/logger.hpp"
#include "korvex/robot/motion_claim.hpp"
#include "korvex/robot/receive.hpp"
#include "korvex/robot/robot_impl/exception.hpp"

namespace korvex::robot_impl {
namespace {

// A ControlException raised outside a running motion: no log, no flags, no move status.
Error plain_control_error(std::string message) {
  // Only the message is set; every other field keeps its default.
  ControlException e;
  e.message = std::move(message);
  return Error::control(std::move(e));
}

void print_line(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// An arm shows a motion it accepted, finished or stopped within a few cycles; one that never does would
// otherwise keep these loops going for as long as states come. Counted on the arm's clock (state
// times), so that a busy host does not cut a real motion short [ms].
constexpr std::uint64_t kModeChangeLimitMs = 1000;

// Measures from the first state time given, so a limit created just before a wait covers that wait
// only.
class ArmClockLimit {
 public:
  //! True once the states have covered more than the limit since the first one given.
  bool passed(std::uint64_t time) {
    if (!first_) first_ = time;
    // With a first time of 5000, passed(6000) is false and passed(6001) is true.
    return time - *first_ > kModeChangeLimitMs;
  }

 private:
  std::optional<std::uint64_t> first_;
};

Error mode_timeout(std::string_view what) {
  return Error::network("libkorvex: Move: Timeout: the states " + std::string(what) + " within " +
                        net::seconds_text(std::chrono::milliseconds(kModeChangeLimitMs)) + " s");
}

Error unexpected_motion_started() {
  return Error::protocol("libkorvex: Move received unexpected motion started message.");
}

// Parts whose flag is unset stay zeroed in the log, as they are on the wire.
RobotCommandLog logged(const CycleCommands& c) {
  RobotCommandLog out{};
  if (c.has_motion) {
    out.q_c = c.motion.q_c;
    out.dq_c = c.motion.dq_c;
    out.O_T_EE_c = c.motion.O_T_EE_c;
    out.O_dP_EE_c = c.motion.O_dP_EE_c;
    out.elbow_c = c.motion.elbow_c;
  }
  if (c.has_control) out.tau_J_d = c.control.tau_J_d;
  return out;
}

// After start_motion: cycles until the step reports the motion finished or an error ends it.
// `step` fills the cycle's shaped commands and returns whether the callback finished the motion.
template <class Step>
Status run_cycles(MotionLoop& loop, Step& step) {
  // The first state after the start is received without a command and judged before the callback
  // ever runs.
  auto received = loop.update(nullptr);
  if (!received) return fail(std::move(received.error()));
  if (auto running = loop.check_motion(*received); !running) return running;
  std::uint64_t previous_time = received->state.time;
  for (;;) {
    const RobotState& state = received->state;
    // The first cycle reports 0, and so does any state whose time does not advance; states at 100
    // and then 101 give 1.
    const std::uint64_t elapsed = state.time > previous_time ? state.time - previous_time : 0;
    previous_time = state.time;
    CycleCommands commands;
    auto finished = step(loop.shaper(), state, elapsed, commands);
    if (!finished) return fail(std::move(finished.error()));
    // The finishing cycle's commands are not sent here; finish_motion sends them with the finished
    // flags set.
    if (*finished) return loop.finish_motion(commands);
    received = loop.update(&commands);
    if (!received) return fail(std::move(received.error()));
    if (auto running = loop.check_motion(*received); !running) return running;
  }
}

template <class Step>
Status run_motion(Connection& connection, ControllerMode controller, MotionGeneratorMode generator,
                  double cutoff_frequency, bool limit_rate, Step step) {
  auto claim = connection.claim_motion();
  if (!claim) return fail(std::move(claim.error()));
  MotionLoop loop(*claim, cutoff_frequency, limit_rate);
  if (auto id = loop.start_motion(controller, generator); !id) return fail(std::move(id.error()));
  Status result = run_cycles(loop, step);
  // The cancel's outcome is dropped so the caller sees the error that ended the motion; a failed
  // start_motion is returned before this and is not cancelled.
  if (!result) (void)loop.cancel_motion();
  return result;
}

}  // namespace

MotionLoop::MotionLoop(MotionClaim& claim, double cutoff_frequency, bool limit_rate)
    : claim_(claim),
      version_(claim.version()),
      shaper_(version_, claim.velocity_limits(), cutoff_frequency, limit_rate) {}

// kNoMotion as the expectation marks the connection as free for the next start_motion.
void MotionLoop::reset_expected_modes() { claim_.bookkeeping().expect(kNoMotion); }

// A MotionStarted while the bookkeeping already shows a generator running means a second start, a
// protocol error; the first reply is judged with check_move_status and later ones only as a plain
// control error.
Status MotionLoop::judge_start_reply(std::span<const std::uint8_t> reply, bool first) {
  auto status = parse_move_reply(reply, version_);
  if (!status) return fail(std::move(status.error()));
  const RobotMode mode = claim_.bookkeeping().last_robot_mode();
  if (*status == MoveStatus::MotionStarted) {
    if (claim_.bookkeeping().last_modes().generator_running()) return fail(unexpected_motion_started());
    return {};
  }
  if (*status == MoveStatus::Success) return {};
  if (first) return check_move_status(*status, mode);
  return fail(plain_control_error(move_status_message(*status, mode)));
}

Result<std::uint32_t> MotionLoop::start_motion(ControllerMode controller, MotionGeneratorMode generator) {
  auto request = move_request(version_, controller, generator, kMoveDeviation, kMoveDeviation);
  if (!request) return fail(std::move(request.error()));
  StateBookkeeping& bookkeeping = claim_.bookkeeping();
  // A failed expect_unless_running means the bookkeeping shows a motion still running, so one
  // fresh state is received and the check repeated before giving up.
  if (!bookkeeping.expect_unless_running(expected_modes(generator, controller))) {
    // The last state may predate the end of the previous motion: a finish or a cancel waits for the
    // arm's reply, not for a state. Only a state received now can show that a motion still runs.
    if (auto fresh = claim_.receive_state(); !fresh) return fail(std::move(fresh.error()));
    if (!bookkeeping.expect_unless_running(expected_modes(generator, controller)))
      return fail(plain_control_error("libkorvex robot: Attempted to start multiple motions!"));
  }

  net::TcpChannel& tcp = claim_.tcp();
  auto wire = command_id(Command::Move, version_);
  if (!wire) return fail(std::move(wire.error()));
  auto id = tcp.send(*wire, *request);
  if (!id) return fail(std::move(id.error()));
  net::ReplyWait first_wait = reply_wait(Command::Move);
  first_wait.more_follow = true;  // the final status comes under the same id
  auto reply = tcp.receive_reply(*id, first_wait);
  if (!reply) return fail(std::move(reply.error()));
  // The id is released only when the first reply ends the start; otherwise it is kept as move_id_
  // for the final reply.
  if (auto ok = judge_start_reply(*reply, true); !ok) {
    tcp.release(*id);
    return fail(std::move(ok.error()));
  }
  move_id_ = *id;

  // Waits until the states show the expected modes, a further Move reply arrives, or the arm's
  // clock passes the limit; each pass receives one state through update.
  ArmClockLimit limit;
  for (;;) {
    if (bookkeeping.shows_expected()) break;
    auto second = tcp.try_receive_reply(move_id_);
    if (!second) return fail(std::move(second.error()));
    if (*second) {
      if (auto ok = judge_start_reply(**second, false); !ok) return fail(std::move(ok.error()));
      break;
    }
    auto state = update(nullptr);
    if (!state) return fail(std::move(state.error()));
    if (limit.passed(state->state.time)) {
      tcp.release(move_id_);
      return fail(mode_timeout("did not show the motion"));
    }
  }
  (void)claim_.log().take();  // the log holds only cycles of this motion
  return move_id_;
}

Status MotionLoop::send(const CycleCommands& commands) {
  // The message id and the expected modes come from the bookkeeping in one call, so both describe
  // the same state.
  const StateBookkeeping::ForCommand now = claim_.bookkeeping().for_command();
  RobotCommand command{};
  command.message_id = now.message_id;
  const bool generator = now.expected.generator_running();
  const bool controller = now.expected.controller == StateControllerMode::ExternalController;
  if (commands.has_motion && !generator)
    return fail(plain_control_error("libkorvex robot: Trying to send motion command, but no motion generator running!"));
  if (commands.has_control && !controller)
    return fail(plain_control_error("libkorvex robot: Trying to send control command, but no controller running!"));
  // The parts sent must match the running modes exactly: a running generator with no motion part,
  // or a running controller with no control part, is rejected.
  if ((generator && !commands.has_motion) || (controller && !commands.has_control))
    return fail(plain_control_error("libkorvex robot: Trying to send partial robot command!"));
  if (commands.has_motion) command.motion = commands.motion;
  if (commands.has_control) command.control = commands.control;
  // Encodes into the member buffer, so a cycle does not allocate.
  return claim_.udp().send(encode_command(command, version_, buffer_));
}

Result<ReceivedState> MotionLoop::update(const CycleCommands* commands) {
  // Checked before sending, so that once the TCP channel has closed no further command goes out.
  if (auto open = claim_.tcp().check_open(); !open) return fail(std::move(open.error()));
  RobotCommandLog sent{};
  // A null pointer or a command with neither part sends nothing and logs a zeroed command with the
  // received state.
  if (commands && (commands->has_motion || commands->has_control)) {
    if (auto ok = send(*commands); !ok) return fail(std::move(ok.error()));
    sent = logged(*commands);
  }
  auto received = claim_.receive_state();
  if (!received) return received;
  // Pairs the command just sent with the state that came after it.
  claim_.log().record(sent, received->state);
  return received;
}

Status MotionLoop::check_motion(const ReceivedState& received) {
  // Any other robot mode or mode set means the arm ended the motion, so this blocks for the final
  // Move reply to explain why; a Success there is a protocol error because no finish was sent.
  if (received.state.robot_mode == RobotMode::Move && received.modes == claim_.bookkeeping().expected()) return {};
  auto reply = claim_.tcp().receive_reply(move_id_, reply_wait(Command::Move));
  if (!reply) return fail(std::move(reply.error()));
  auto status = parse_move_reply(*reply, version_);
  if (!status) return fail(std::move(status.error()));
  switch (*status) {
    case MoveStatus::Success: return fail(Error::protocol("Unexpected reply to a Move command"));
    case MoveStatus::MotionStarted: return fail(unexpected_motion_started());
    default: break;
  }
  const RobotMode mode = claim_.bookkeeping().last_robot_mode();
  return fail(Error::control(make_control_exception(claim_.log(), move_status_message(*status, mode), *status,
                                                    received.state.last_motion_errors)));
}

Status MotionLoop::finish_motion(CycleCommands commands) {
  StateBookkeeping& bookkeeping = claim_.bookkeeping();
  // When the states already show no motion, nothing is sent and the finish succeeds.
  if (!bookkeeping.motion_running()) {
    reset_expected_modes();
    return {};
  }
  // The motion part carries the finished flag whenever it is present; otherwise the legacy version
  // fails, and newer versions fall back to the control part's flag.
  if (commands.has_motion) {
    commands.motion.motion_generation_finished = true;
  } else if (version_ == kLegacyVersion) {
    constexpr std::string_view text = "libkorvex robot: No motion generator command given!";
    print_line(text);
    return fail(plain_control_error(std::string(text)));
  } else if (!commands.has_control) {
    constexpr std::string_view text = "libkorvex robot: No motion generator or control command given!";
    print_line(text);
    return fail(plain_control_error(std::string(text)));
  } else {
    commands.control.torque_command_finished = true;
  }

  Errors last_motion_errors{};
  ArmClockLimit limit;
  // Sends the same flagged commands every cycle until the bookkeeping shows the motion ended,
  // keeping the errors of the last state for the report.
  while (bookkeeping.motion_running()) {
    auto received = update(&commands);
    if (!received) return fail(std::move(received.error()));
    last_motion_errors = received->state.last_motion_errors;
    if (limit.passed(received->state.time)) return fail(mode_timeout("did not show the finished motion end"));
  }

  auto reply = claim_.tcp().receive_reply(move_id_, reply_wait(Command::Move));
  if (!reply) return fail(std::move(reply.error()));
  auto status = parse_move_reply(*reply, version_);
  if (!status) return fail(std::move(status.error()));
  switch (*status) {
    case MoveStatus::Success: reset_expected_modes(); return {};
    case MoveStatus::MotionStarted: return fail(unexpected_motion_started());
    // A reflex abort after a commanded finish gets its own message instead of the generic status
    // text.
    case MoveStatus::ReflexAborted:
      return fail(Error::control(make_control_exception(claim_.log(),
                                                        "Motion finished commanded, but the robot is still moving!",
                                                        *status, last_motion_errors)));
    default: break;
  }
  const RobotMode mode = bookkeeping.last_robot_mode();
  return fail(Error::control(
      make_control_exception(claim_.log(), move_status_message(*status, mode), *status, last_motion_errors)));
}

Status MotionLoop::cancel_motion() {
  net::TcpChannel& tcp = claim_.tcp();
  // With the TCP channel closed, the cancel is only reported on stderr and counts as done.
  if (!tcp.check_open()) {
    print_line("libkorvex robot: TCP connection is closed. Cannot cancel motion.");
    return {};
  }
  auto wire = command_id(Command::StopMove, version_);
  if (!wire) return fail(std::move(wire.error()));
  auto id = tcp.send(*wire, {});
  if (!id) return fail(std::move(id.error()));
  auto reply = tcp.receive_reply(*id, reply_wait(Command::StopMove));
  if (!reply) return fail(std::move(reply.error()));
  if (auto stopped = check_reply(Command::StopMove, *reply, version_, claim_.bookkeeping().last_robot_mode());
      !stopped) {
    // A Command-kind rejection of StopMove becomes a plain control error; other errors pass
    // unchanged.
    if (stopped.error().kind() == ErrorKind::Command) return fail(plain_control_error(stopped.error().message()));
    return stopped;
  }
  ArmClockLimit limit;
  // A do-while so that at least one state is received after the StopMove reply, even when the
  // bookkeeping showed no motion before.
  do {
    auto received = update(nullptr);
    if (!received) return fail(std::move(received.error()));
    if (limit.passed(received->state.time)) return fail(mode_timeout("did not show the stopped motion end"));
  } while (claim_.bookkeeping().motion_running());
  (void)tcp.try_receive_reply(move_id_);  // the final Move reply, if it came, is of no interest now
  // Releasing the Move id and resetting the expectation leave the connection ready for the next
  // start_motion.
  tcp.release(move_id_);
  reset_expected_modes();
  return {};
}

Status control_torques(Connection& connection, TorqueCallback callback, bool limit_rate, double cutoff_frequency) {
  // On the legacy version every cycle also sends a shaped zero joint velocity for the generator
  // running alongside.
  const bool legacy = connection.kxp_version() == kLegacyVersion;
  // Version 5 has no "no motion generator" mode: a zero joint-velocity generator runs alongside.
  const MotionGeneratorMode generator = legacy ? MotionGeneratorMode::JointVelocity : MotionGeneratorMode::None;
  auto step = [&](CommandShaper& shaper, const RobotState& state, std::uint64_t elapsed,
                  CycleCommands& out) -> Result<bool> {
    const Torques torques = callback(state, elapsed);
    auto control = shaper.shape_torques(torques, state);
    if (!control) return fail(std::move(control.error()));
    out.control = *control;
    out.has_control = true;
    if (legacy) {
      auto motion = shaper.shape_joint_velocities(JointVelocities{}, state);
      if (!motion) return fail(std::move(motion.error()));
      out.motion = *motion;
      out.has_motion = true;
    }
    // The callback's motion_finished flag decides whether run_cycles hands this cycle to
    // finish_motion.
    return torques.motion_finished;
  };
  return run_motion(connection, ControllerMode::ExternalController, generator, cutoff_frequency, limit_rate, step);
}

Status control_joint_positions(Connection& connection, ControllerMode controller, JointPositionCallback callback,
                               bool limit_rate, double cutoff_frequency) {
  auto step = [&](CommandShaper& shaper, const RobotState& state, std::uint64_t elapsed,
                  CycleCommands& out) -> Result<bool> {
    // Each cycle the callback gets the newest state and the arm time since the previous one; its
    // positions are shaped before they are sent.
    const JointPositions positions = callback(state, elapsed);
    auto motion = shaper.shape_joint_positions(positions, state);
    if (!motion) return fail(std::move(motion.error()));
    out.motion = *motion;
    out.has_motion = true;
    return positions.motion_finished;
  };
  return run_motion(connection, controller, MotionGeneratorMode::JointPosition, cutoff_frequency, limit_rate, step);
}

Status control_cartesian_pose(Connection& connection, ControllerMode controller, CartesianPoseCallback callback,
                              bool limit_rate, double cutoff_frequency) {
  auto step = [&](CommandShaper& shaper, const RobotState& state, std::uint64_t elapsed,
                  CycleCommands& out) -> Result<bool> {
    // Same cycle as for joint positions, with the pose shaped by shape_cartesian_pose.
    const CartesianPose pose = callback(state, elapsed);
    auto motion = shaper.shape_cartesian_pose(pose, state);
    if (!motion) return fail(std::move(motion.error()));
    out.motion = *motion;
    out.has_motion = true;
    return pose.motion_finished;
  };
  return run_motion(connection, controller, MotionGeneratorMode::CartesianPosition, cutoff_frequency, limit_rate,
                    step);
}

}  // namespace korvex::robot_impl
