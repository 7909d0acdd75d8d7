/*
 * Turns one TCP request into the arm's reply and its side effects without touching any state.
 * handle_arm_command finds the command for the arm's protocol version, checks the arm's mode and
 * the payload, and builds a status byte that a per-command forced status from ArmView may replace.
 * Set commands go through set_command, which validates into a copy of the settings and hands the
 * copy back in ArmEffects only on success. The caller must check is_arm_command first and then
 * apply the returned effects itself.
 */
#include "sim/arm_commands.hpp"

#include <algorithm>
#include <cmath>

namespace korvex::sim {
namespace {

// Searches every command index in turn; the first whose id for this version equals `wire` wins,
// and a command without an id in this version never matches.
std::optional<Command> command_of(std::uint32_t wire, std::uint16_t version) {
  for (std::size_t i = 0; i < kArmCommandCount; ++i) {
    const auto c = static_cast<Command>(i);
    if (auto id = command_id(c, version); id && *id == wire) return c;
  }
  return std::nullopt;
}

// All three components of a Move deviation must be finite and non-negative; a NaN or -0.1 in any
// of them rejects the request as an invalid argument.
bool valid_deviation(const Deviation& d) {
  return std::isfinite(d.translation) && std::isfinite(d.rotation) && std::isfinite(d.elbow) && d.translation >= 0 &&
         d.rotation >= 0 && d.elbow >= 0;
}

//! A Connect status outside the defined ones: the client reads a protocol error.
constexpr std::uint8_t kConnectMalformed = 2;

template <class... Vecs>
bool finite_non_negative(const Vecs&... vecs) {
  const auto ok = [](const auto& v) {
    for (double x : v)
      if (!std::isfinite(x) || x < 0) return false;
    return true;
  };
  return (ok(vecs) && ...);
}

// Checks finiteness only: unlike finite_non_negative it lets negatives pass, so a load's F_x_Cload
// and I_load may hold negative entries.
template <class... Vecs>
bool finite(const Vecs&... vecs) {
  const auto ok = [](const auto& v) { return std::ranges::all_of(v, [](double x) { return std::isfinite(x); }); };
  return (ok(vecs) && ...);
}

//! Answers a Set command (or Get Cartesian Limit, whose replies the library never reads).
std::uint8_t set_command(const ArmView& arm, Command command, std::span<const std::uint8_t> payload,
                         ArmEffects& effects) {
  // Get Cartesian Limit is answered with the Set table's bytes.
  const Command table = is_set_command(command) ? command : Command::SetCollisionBehavior;
  // reply_status is dereferenced unchecked, so every outcome used below must have a byte in the
  // chosen table's command for this version.
  const auto status = [&](ReplyOutcome o) { return *reply_status(table, o, arm.version); };
  // Outside Idle every Set command is refused before its payload is decoded.
  if (arm.mode != RobotMode::Idle) return status(ReplyOutcome::NotPossible);
  // Changes go into a copy, so a rejected request leaves effects.settings empty and the arm's
  // settings untouched.
  ArmSettings settings = *arm.settings;
  switch (command) {
    case Command::SetJointImpedance: {
      const auto k = decode_set_joint_impedance_request(payload);
      if (!k || !finite_non_negative(*k)) return status(ReplyOutcome::InvalidArgument);
      settings.joint_stiffness = *k;
      break;
    }
    case Command::SetCartesianImpedance: {
      const auto k = decode_set_cartesian_impedance_request(payload);
      if (!k || !finite_non_negative(*k)) return status(ReplyOutcome::InvalidArgument);
      settings.cartesian_stiffness = *k;
      break;
    }
    case Command::SetCollisionBehavior: {
      const auto t = decode_set_collision_behavior_request(payload);
      if (!t || !finite_non_negative(t->lower_torque_acceleration, t->upper_torque_acceleration,
                                     t->lower_torque_nominal, t->upper_torque_nominal, t->lower_force_acceleration,
                                     t->upper_force_acceleration, t->lower_force_nominal, t->upper_force_nominal))
        return status(ReplyOutcome::InvalidArgument);
      // Only the nominal thresholds are kept: the upper ones become the collision limits and the
      // lower ones the contact limits; the acceleration thresholds are validated and then dropped.
      settings.collision_torque = t->upper_torque_nominal;
      settings.collision_force = t->upper_force_nominal;
      settings.contact_torque = t->lower_torque_nominal;
      settings.contact_force = t->lower_force_nominal;
      break;
    }
    case Command::SetLoad: {
      const auto load = decode_set_load_request(payload);
      // The mass must be finite and non-negative, while the centre of mass and inertia need only
      // be finite. The load leaves as its own effect, and no settings are reported.
      if (!load || !finite_non_negative(std::array{load->mass}) || !finite(load->F_x_Cload, load->I_load))
        return status(ReplyOutcome::InvalidArgument);
      effects.load = *load;
      return status(ReplyOutcome::Success);
    }
    default: return status(ReplyOutcome::Success);  // accepted without effect
  }
  effects.settings = settings;
  return status(ReplyOutcome::Success);
}

}  // namespace

bool is_arm_command(std::uint32_t wire_command, std::uint16_t version) {
  return command_of(wire_command, version).has_value();
}

ArmResponse handle_arm_command(const ArmView& arm, std::uint32_t wire_command, std::span<const std::uint8_t> payload) {
  ArmResponse r;
  // Precondition: is_arm_command returned true for this id and version, because the optional is
  // dereferenced unchecked.
  r.command = *command_of(wire_command, arm.version);
  const std::optional<std::uint8_t> forced = (*arm.forced)[static_cast<std::size_t>(r.command)];
  const auto status = [&](ReplyOutcome o) { return *reply_status(r.command, o, arm.version); };
  const auto move_byte = [&](MoveStatus s) { return *move_status_byte(s, arm.version); };
  ArmEffects& effects = r.effects;

  std::uint8_t answer = 0;
  switch (r.command) {
    case Command::Connect: {
      const auto request = decode_connect_request(payload);
      std::uint8_t code = kConnectMalformed;
      if (request)
        code = static_cast<std::uint8_t>(request->version == arm.version ? ConnectStatus::Success
                                                                          : ConnectStatus::IncompatibleVersion);
      // A forced code overrides even the malformed case. The stream opens only when the final code
      // is Success and the payload decoded, so forcing Success on an undecodable request opens
      // nothing.
      code = forced.value_or(code);
      if (code == static_cast<std::uint8_t>(ConnectStatus::Success) && request)
        effects.stream_to_port = request->udp_port;
      // Connect builds its own reply with the long header and returns here, so it bypasses the
      // generic forced override and status_reply at the end.
      r.reply = connect_reply(wire::HeaderVariant::Long, code, arm.version);
      return r;
    }
    case Command::Move: {
      const auto request = decode_move_request(payload, arm.version);
      // The request is refused as not possible when the arm is not Idle, a Move is already running
      // or the payload fails to decode; only after that are the deviations checked.
      if (arm.mode != RobotMode::Idle || arm.moving || !request) {
        answer = move_byte(MoveStatus::CommandNotPossibleRejected);
      } else if (!valid_deviation(request->max_path_deviation) ||
                 !valid_deviation(request->max_goal_pose_deviation)) {
        answer = move_byte(MoveStatus::InvalidArgumentRejected);
      } else {
        answer = move_byte(MoveStatus::MotionStarted);
        // A forced refusal leaves no motion behind.
        if (!forced || *forced == answer) effects.start_motion = *request;
      }
      break;
    }
    // In any mode other than Other and UserStopped, Stop Move is accepted; it preempts only when a
    // motion runs and otherwise changes nothing.
    case Command::StopMove:
      // The requests without payload: any byte makes them malformed.
      if (arm.mode == RobotMode::Other || !payload.empty()) answer = status(ReplyOutcome::NotPossible);
      else if (arm.mode == RobotMode::UserStopped) answer = status(ReplyOutcome::UserStop);
      else effects.preempt_motion = arm.moving;
      break;
    // It uses the same gate as Stop Move; recovery is requested only from Reflex, so in the other
    // accepted modes the request succeeds without effect.
    case Command::AutomaticErrorRecovery:
      if (arm.mode == RobotMode::Other || !payload.empty()) answer = status(ReplyOutcome::NotPossible);
      else if (arm.mode == RobotMode::UserStopped) answer = status(ReplyOutcome::UserStop);
      else effects.recover = arm.mode == RobotMode::Reflex;
      break;
    // Any payload byte refuses the request; an empty payload keeps the initial answer and may
    // later receive the description.
    case Command::GetRobotModel:
      if (!payload.empty()) answer = status(ReplyOutcome::NotPossible);
      break;
    // Every remaining command, Get Cartesian Limit included, is answered by set_command.
    default: answer = set_command(arm, r.command, payload, effects);
  }
  // This runs after the switch, so a forced byte changes only the reply. Settings, preemption or
  // recovery decided above still take effect; only Move checks `forced` itself before starting a
  // motion.
  if (forced) answer = *forced;
  // The description is sent only when the final byte equals Get Robot Model's Success status, so a
  // forced refusal drops it.
  const bool with_text = r.command == Command::GetRobotModel && answer == status(ReplyOutcome::Success);
  r.reply = status_reply(answer, with_text ? arm.description : std::string_view());
  return r;
}

}  // namespace korvex::sim
