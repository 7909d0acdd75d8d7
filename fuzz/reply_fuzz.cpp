// Every reply the library judges: byte 0 picks the command and the version, the rest is the message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvex/wire/gripper/protocol.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "korvex/wire/robot/state.hpp"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The top bit picks version 10; otherwise it is 5.
  const std::uint16_t version = (data[0] & 0x80) ? 10 : 5;
  // Bits 4–6 give 0–7, and taking that mod 7 folds 7 onto 0, so every one of the 7 mode values is
  // reached and mode 0 twice as often.
  const auto mode = static_cast<RobotMode>(((data[0] >> 4) & 0x7) % 7);
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  // The low four bits pick one of ten cases; the values 10–15 all go to `utf8_lossy`.
  switch (data[0] & 0xF) {
    case 0: (void)parse_connect_reply(message, wire::HeaderVariant::Long, version); break;
    // This case ignores the version bit and always uses the gripper's version with the short
    // header.
    case 1: (void)parse_connect_reply(message, wire::HeaderVariant::Short, gripper::kVersion); break;
    case 2:
      // The status is judged only when the move reply parses.
      if (auto status = parse_move_reply(message, version)) {
        (void)move_status_message(*status, mode);
        (void)check_move_status(*status, mode);
      }
      break;
    case 3: (void)check_reply(Command::StopMove, message, version, mode); break;
    case 4: (void)check_reply(Command::SetCollisionBehavior, message, version, mode); break;
    case 5: (void)check_reply(Command::SetJointImpedance, message, version, mode); break;
    case 6: (void)check_reply(Command::SetCartesianImpedance, message, version, mode); break;
    case 7: (void)check_reply(Command::AutomaticErrorRecovery, message, version, mode); break;
    case 8: (void)parse_robot_model_reply(message, version, mode); break;
    case 9: (void)gripper::parse_command_reply(message); break;
    default: (void)utf8_lossy(message); break;
  }
  return 0;
}
