/*
 * Client-side codec of the arm's TCP command channel: maps each command to its per-version wire
 * id, encodes request payloads and turns reply status bytes into success or an error whose text
 * names the command. Replies go through per-version outcome tables indexed by the status byte, and
 * reply_status and move_status_byte run the same tables backwards for a serving side. Version 5
 * has its own ids and tables; every other version uses the version 10 ones. Robot model text
 * passes through a lossy UTF-8 decoder, so invalid bytes never fail that reply.
 */
#include "korvex/wire/robot/protocol.hpp"

#include <algorithm>

#include "korvex/format.hpp"
#include "korvex/wire/bytes.hpp"

namespace korvex {
namespace {

// Marks a command with no id on that version; command_id turns it into an invalid-operation error.
constexpr std::int32_t kAbsent = -1;

struct CommandInfo {
  std::string_view name;
  std::int32_t id_v5;
  std::int32_t id_v10;
};

// Indexed by the Command value: command_name and command_from_name convert between row index and
// enum, so row order must follow the enum. Example: Set Load is id 10 on version 5 and 9 on
// version 10.
constexpr std::array<CommandInfo, 14> kCommands = {{
    {"Connect", 0, 0},
    {"Move", 1, 1},
    {"Stop Move", 2, 2},
    {"Get Cartesian Limit", 3, kAbsent},
    {"Set Collision Behavior", 4, 3},
    {"Set Joint Impedance", 5, 4},
    {"Set Cartesian Impedance", 6, 5},
    {"Set Guiding Mode", 7, 6},
    {"Set EE to K", 8, 7},
    {"Set NE to EE", 9, 8},
    {"Set Load", 10, 9},
    {"Set Filters", 11, kAbsent},
    {"Automatic Error Recovery", 12, 10},
    {"Get Robot Model", kAbsent, 11},
}};

// Every version but the legacy one uses the current tables.
bool legacy(std::uint16_t version) { return version == kLegacyVersion; }

// Command reply status bytes are read right after this long header.
constexpr std::size_t kHeader = wire::header_size(wire::HeaderVariant::Long);

using namespace korvex::wire;

Error size_error() { return Error::protocol("libkorvex: Incorrect TCP message size."); }

Error unexpected(std::string_view name) {
  return Error::protocol("libkorvex: Unexpected response while handling " + std::string(name) + " command!");
}

using Outcome = ReplyOutcome;
using O = ReplyOutcome;
// Each table's index is the wire status byte. Example: Stop Move status 2 is UserStop on version 5
// but SafetyRejectedMove on version 10; NotPossible appears twice, so both of its bytes map to it.
constexpr Outcome kStopMoveV10[] = {O::Success, O::NotPossible, O::SafetyRejectedMove, O::UserStop,
                                    O::ReflexAborted, O::NotPossible};
constexpr Outcome kStopMoveV5[] = {O::Success, O::NotPossible, O::UserStop, O::ReflexAborted, O::NotPossible};
constexpr Outcome kSetV10[] = {O::Success, O::NotPossible, O::InvalidArgument, O::SafetyRejectedTrailing};
constexpr Outcome kSetV5[] = {O::Success, O::NotPossible, O::InvalidArgument};
constexpr Outcome kRecoveryV10[] = {O::Success,       O::NotPossible, O::SafetyRejectedMove, O::ManualRecovery,
                                    O::ReflexAborted, O::UserStop,    O::Aborted};
constexpr Outcome kRecoveryV5[] = {O::Success,       O::NotPossible, O::ManualRecovery,
                                   O::ReflexAborted, O::UserStop,    O::Aborted};
constexpr Outcome kRobotModelV10[] = {O::Success, O::NotPossible, O::SafetyRejected};

// All set commands share one table; a command without one gets an empty span, which check_reply
// rejects and reply_status answers with none. Get Robot Model has no version 5 table.
std::span<const Outcome> outcomes(Command command, bool v5) {
  if (is_set_command(command)) return v5 ? std::span<const Outcome>(kSetV5) : kSetV10;
  switch (command) {
    case Command::StopMove: return v5 ? std::span<const Outcome>(kStopMoveV5) : kStopMoveV10;
    case Command::AutomaticErrorRecovery: return v5 ? std::span<const Outcome>(kRecoveryV5) : kRecoveryV10;
    case Command::GetRobotModel: return v5 ? std::span<const Outcome>() : kRobotModelV10;
    default: return {};
  }
}

constexpr std::string_view kSafety =
    " command rejected due to activated safety function! Please disable all safety functions.";

std::string outcome_text(Outcome outcome, std::string_view name, RobotMode mode) {
  std::string out = "libkorvex: ";
  switch (outcome) {
    // Success has no text; check_reply returns before asking for it.
    case O::Success: return {};
    case O::NotPossible: return out.append(name).append(mode_text(mode));
    case O::InvalidArgument: return out.append(name).append(" command rejected: invalid argument!");
    case O::SafetyRejected: return out.append(name).append(kSafety);
    case O::SafetyRejectedTrailing: return out.append(name).append(kSafety).append(" ");
    // Names Move whatever command was sent, e.g. a Stop Move reply with status 2 on version 10.
    case O::SafetyRejectedMove: return out.append("Move").append(kSafety);
    case O::UserStop: return out.append(name).append(" command aborted: User Stop pressed!");
    case O::ReflexAborted: return out.append(name).append(" command aborted: motion aborted by reflex!");
    case O::ManualRecovery:
      return out.append(name).append(" command rejected: manual error recovery required!");
    case O::Aborted: return out.append(name).append(" command aborted!");
  }
  // Reached only for a value outside the listed enumerators, and gives just the prefix.
  return out;
}

// Move wire values of version 5 lack the two safety statuses.
constexpr MoveStatus kMoveV5[] = {
    MoveStatus::Success,
    MoveStatus::MotionStarted,
    MoveStatus::Preempted,
    MoveStatus::CommandNotPossibleRejected,
    MoveStatus::StartAtSingularPoseRejected,
    MoveStatus::InvalidArgumentRejected,
    MoveStatus::ReflexAborted,
    MoveStatus::EmergencyAborted,
    MoveStatus::InputErrorAborted,
    MoveStatus::Aborted,
};
// Version 10 Move bytes are the MoveStatus values themselves, so 0 to 11 are valid; version 5
// bytes index kMoveV5 instead.
constexpr std::size_t kMoveV10Count = 12;

}  // namespace

// Set Filters counts as a set command on every version, but command_id rejects it on version 10
// before any table is used.
bool is_set_command(Command command) {
  switch (command) {
    case Command::SetCollisionBehavior:
    case Command::SetJointImpedance:
    case Command::SetCartesianImpedance:
    case Command::SetGuidingMode:
    case Command::SetEeToK:
    case Command::SetNeToEe:
    case Command::SetLoad:
    case Command::SetFilters:
      return true;
    default:
      return false;
  }
}

// No bounds check: command must be one of the 14 rows of kCommands.
std::string_view command_name(Command command) { return kCommands[static_cast<std::size_t>(command)].name; }

// Exact, case-sensitive match on the display name; the row index found is cast back to Command.
std::optional<Command> command_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (kCommands[i].name == name) return static_cast<Command>(i);
  return std::nullopt;
}

Result<std::uint32_t> command_id(Command command, std::uint16_t version) {
  const CommandInfo& info = kCommands[static_cast<std::size_t>(command)];
  // Version 5 uses the first id column, any other version the second.
  const std::int32_t id = legacy(version) ? info.id_v5 : info.id_v10;
  if (id == kAbsent)
    return fail(Error::invalid_operation("libkorvex: " + std::string(info.name) + " is not available on KXP version " +
                                         fmt::number(version) + "."));
  return static_cast<std::uint32_t>(id);
}

std::array<std::uint8_t, 4> connect_request(std::uint16_t version, std::uint16_t udp_port) {
  std::array<std::uint8_t, 4> out{};
  put_u16(out.data(), version);
  put_u16(out.data() + 2, udp_port);
  return out;
}

Result<Payload> move_request(std::uint16_t version, ControllerMode controller, MotionGeneratorMode generator,
                             const Deviation& max_path_deviation, const Deviation& max_goal_pose_deviation) {
  // Checked before the payload is built, so an unavailable generator mode yields no bytes at all.
  if (legacy(version) && generator == MotionGeneratorMode::None)
    return fail(Error::invalid_argument("libkorvex: Move: motion generator mode None is not available on KXP version 5."));
  Payload out(legacy(version) ? 56 : 113, 0);  // version 10: 57 reserved zero bytes after the deviations
  std::uint8_t* p = out.data();
  put_u32(p, static_cast<std::uint32_t>(controller));
  put_u32(p + 4, static_cast<std::uint32_t>(generator));
  p += 8;
  // Each deviation is translation, rotation and elbow as f64: the path one at 8, the goal pose one
  // at 32, where decode_move_request reads them.
  for (const Deviation* d : {&max_path_deviation, &max_goal_pose_deviation}) {
    put_f64(p, d->translation);
    put_f64(p + 8, d->rotation);
    put_f64(p + 16, d->elbow);
    p += 24;
  }
  return out;
}

// Field order must match decode_set_collision_behavior_request; each put_f64s returns the pointer
// past what it wrote.
Payload set_collision_behavior_request(const CollisionThresholds& t) {
  Payload out(52 * 8);
  std::uint8_t* p = out.data();
  p = put_f64s(p, t.lower_torque_acceleration);
  p = put_f64s(p, t.upper_torque_acceleration);
  p = put_f64s(p, t.lower_torque_nominal);
  p = put_f64s(p, t.upper_torque_nominal);
  p = put_f64s(p, t.lower_force_acceleration);
  p = put_f64s(p, t.upper_force_acceleration);
  p = put_f64s(p, t.lower_force_nominal);
  put_f64s(p, t.upper_force_nominal);
  return out;
}

Payload set_joint_impedance_request(const Vec7& stiffness) {
  Payload out(7 * 8);
  put_f64s(out.data(), stiffness);
  return out;
}

Payload set_cartesian_impedance_request(const Vec6& stiffness) {
  Payload out(6 * 8);
  put_f64s(out.data(), stiffness);
  return out;
}

Payload set_load_request(const Load& load) {
  Payload out(13 * 8);
  std::uint8_t* p = out.data();
  put_f64(p, load.mass);
  // mass fills bytes 0-7, F_x_Cload starts at 8 and I_load follows straight after it.
  p = put_f64s(p + 8, load.F_x_Cload);
  put_f64s(p, load.I_load);
  return out;
}

// message includes the header. Example: the long header needs at least header + 3 bytes (u8
// status, u16 version), the short one header + 4. On success the server's version is returned for
// check_connect_version to compare.
Result<std::uint16_t> parse_connect_reply(std::span<const std::uint8_t> message, wire::HeaderVariant variant,
                                          std::uint16_t requested_version) {
  const std::size_t header = wire::header_size(variant);
  const bool wide_status = variant == wire::HeaderVariant::Short;
  const std::size_t status_size = wide_status ? 2 : 1;
  if (message.size() < header + status_size + 2) return fail(size_error());
  const std::uint8_t* p = message.data() + header;
  const std::uint16_t status = wide_status ? get_u16(p) : p[0];
  const std::uint16_t version = get_u16(p + status_size);
  switch (static_cast<ConnectStatus>(status)) {
    case ConnectStatus::Success: return version;
    case ConnectStatus::IncompatibleVersion: return fail(Error::incompatible_version(version, requested_version));
    // Any status other than Success or IncompatibleVersion becomes a protocol error.
    default: return fail(Error::protocol("libkorvex: Protocol error during connection attempt"));
  }
}

Status check_connect_version(std::uint16_t server_version, std::uint16_t requested_version) {
  if (server_version != requested_version)
    return fail(Error::incompatible_version(server_version, requested_version));
  return {};
}

// Appended after "libkorvex: " and a command name; RobotMode::Other adds a hint about the brakes.
std::string mode_text(RobotMode mode) {
  std::string out = " command rejected: command not possible in the current mode (\"";
  out += robot_mode_display(mode);
  out += "\")!";
  if (mode == RobotMode::Other) out += " Did you open the brakes?";
  return out;
}

// Order matters: a command absent on the version fails as an invalid operation before its size is
// checked, and a command without an outcome table fails before the message is read.
Status check_reply(Command command, std::span<const std::uint8_t> message, std::uint16_t version,
                   RobotMode mode) {
  const std::string_view name = command_name(command);
  if (auto id = command_id(command, version); !id) return fail(std::move(id.error()));
  const auto table = outcomes(command, legacy(version));
  if (table.empty())  // Connect and Move have their own parsers; Get Cartesian Limit is never sent
    return fail(Error::invalid_operation("libkorvex: " + std::string(name) + " replies are not handled here."));
  // The message must hold the header and at least one status byte; bytes after the status are
  // ignored.
  if (message.size() <= kHeader) return fail(size_error());
  const std::uint8_t status = message[kHeader];
  // A status past the table's end is reported as an unexpected response rather than read out of
  // range.
  if (status >= table.size()) return fail(unexpected(name));
  const Outcome outcome = table[status];
  if (outcome == O::Success) return {};
  return fail(Error::command(outcome_text(outcome, name, mode)));
}

// Reverse lookup for a serving side, returning the first byte with that outcome. Example:
// NotPossible for Stop Move on version 5 gives 1, never 4.
std::optional<std::uint8_t> reply_status(Command command, ReplyOutcome outcome, std::uint16_t version) {
  const auto table = outcomes(command, legacy(version));
  const auto it = std::find(table.begin(), table.end(), outcome);
  if (it == table.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - table.begin());
}

// Version 10 sends the enum value itself; on version 5 the byte is the position in kMoveV5, and
// the two safety statuses absent there give none.
std::optional<std::uint8_t> move_status_byte(MoveStatus status, std::uint16_t version) {
  if (!legacy(version)) return static_cast<std::uint8_t>(status);
  const auto it = std::find(std::begin(kMoveV5), std::end(kMoveV5), status);
  if (it == std::end(kMoveV5)) return std::nullopt;
  return static_cast<std::uint8_t>(it - std::begin(kMoveV5));
}

// Same size rule as check_reply: the header plus one status byte.
Result<MoveStatus> parse_move_reply(std::span<const std::uint8_t> message, std::uint16_t version) {
  if (message.size() <= kHeader) return fail(size_error());
  const std::uint8_t status = message[kHeader];
  if (legacy(version)) {
    if (status >= std::size(kMoveV5)) return fail(unexpected("Move"));
    return kMoveV5[status];
  }
  if (status >= kMoveV10Count) return fail(unexpected("Move"));
  return static_cast<MoveStatus>(status);
}

// Success and MotionStarted give empty text; every other status gives "libkorvex: Move" followed
// by its text.
std::string move_status_message(MoveStatus status, RobotMode mode) {
  std::string_view text;
  switch (status) {
    case MoveStatus::Success:
    case MoveStatus::MotionStarted: return {};
    case MoveStatus::Preempted: text = " command preempted!"; break;
    case MoveStatus::PreemptedDueToActivatedSafetyFunctions:
      text = " command preempted due to activated safety function! Please disable all safety functions.";
      break;
    case MoveStatus::CommandRejectedDueToActivatedSafetyFunctions: text = kSafety; break;
    case MoveStatus::CommandNotPossibleRejected: return "libkorvex: Move" + mode_text(mode);
    case MoveStatus::StartAtSingularPoseRejected: text = " command rejected: cannot start at singular pose!"; break;
    case MoveStatus::InvalidArgumentRejected:
      text = " command rejected: maximum path deviation out of range!";
      break;
    case MoveStatus::ReflexAborted: text = " command aborted: motion aborted by reflex!"; break;
    case MoveStatus::EmergencyAborted: text = " command aborted: User Stop pressed!"; break;
    case MoveStatus::InputErrorAborted: text = " command aborted: invalid input provided!"; break;
    case MoveStatus::Aborted: text = " command aborted!"; break;
  }
  return "libkorvex: Move" + std::string(text);
}

// MotionStarted counts as success along with Success.
Status check_move_status(MoveStatus status, RobotMode mode) {
  if (status == MoveStatus::Success || status == MoveStatus::MotionStarted) return {};
  return fail(Error::command(move_status_message(status, mode)));
}

Result<std::string> parse_robot_model_reply(std::span<const std::uint8_t> message, std::uint16_t version,
                                            RobotMode mode) {
  // On version 5 this fails inside check_reply, because Get Robot Model has no id there.
  if (auto status = check_reply(Command::GetRobotModel, message, version, mode); !status)
    return fail(std::move(status.error()));
  // The text is every byte after the status byte; an empty body gives an empty string.
  return utf8_lossy(message.subspan(kHeader + 1));
}

// Copies ASCII bytes and complete well-formed sequences unchanged and replaces each invalid or
// cut-off prefix with one kReplacement, so no input byte makes the call fail.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (excludes overlongs and surrogates).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes 0x80-0xC1 and 0xF5-0xFF match no branch and keep len 0, so each is replaced on
    // its own.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // Tightened second-byte ranges: 0xE0 needs at least 0xA0 and 0xF0 at least 0x90 (no overlong
      // forms), 0xED at most 0x9F (no surrogates), 0xF4 at most 0x8F (nothing above U+10FFFF).
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Example: E2 82 41 expects three bytes; 82 passes and 41 fails, so good is 2, one replacement
    // is written, i moves to 41 and 41 is then copied as 'A'.
    std::size_t good = 1;  // bytes of the longest valid prefix
    if (len > 0) {
      // Stopping at n turns a sequence cut off by the end of input into a short prefix, replaced
      // like any other.
      while (good < len && i + good < n) {
        const std::uint8_t c = bytes[i + good];
        const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len > 0 && good == len) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    } else {
      out.append(kReplacement);
    }
    // Advancing by good rather than len leaves the byte that broke a sequence to be read again as
    // a new start.
    i += good;
  }
  return out;
}

}  // namespace korvex
