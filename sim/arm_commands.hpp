#pragma once
// The arm's answer to one TCP request, as a pure function: what the arm is in, what was asked, what it
// replies and what changes. No sockets, no clock, no lock.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvex/wire/robot/arm_side.hpp"
#include "korvex/wire/robot/protocol.hpp"
#include "korvex/wire/robot/state.hpp"
#include "sim/arm_motion.hpp"

namespace korvex::sim {

constexpr std::size_t kArmCommandCount = static_cast<std::size_t>(Command::GetRobotModel) + 1;
//! Wire statuses that replace the arm's own answer, by command.
using ForcedStatuses = std::array<std::optional<std::uint8_t>, kArmCommandCount>;

//! What the command handling reads of the arm.
struct ArmView {
  std::uint16_t version = kCurrentVersion;
  RobotMode mode = RobotMode::Idle;
  bool moving = false;  //!< a Move runs
  const ArmSettings* settings = nullptr;
  std::string_view description;  //!< served by Get Robot Model
  const ForcedStatuses* forced = nullptr;
};

//! What a request changes; the caller applies it.
struct ArmEffects {
  std::optional<std::uint16_t> stream_to_port;  //!< Connect accepted: states go to this UDP port of the client
  std::optional<MoveRequest> start_motion;
  bool preempt_motion = false;  //!< Stop Move ends the running motion with Preempted
  bool recover = false;         //!< back to Idle, the errors cleared
  std::optional<ArmSettings> settings;
  std::optional<Load> load;  //!< the payload declared at the flange
};

struct ArmResponse {
  Command command = Command::Connect;
  std::vector<std::uint8_t> reply;  //!< payload of the reply, same command and id as the request
  ArmEffects effects;
};

//! True for the wire ids of the version's commands; an arm hangs up on any other.
bool is_arm_command(std::uint32_t wire_command, std::uint16_t version);

//! The arm's answer to a request of a known command (see is_arm_command).
ArmResponse handle_arm_command(const ArmView& arm, std::uint32_t wire_command, std::span<const std::uint8_t> payload);

}  // namespace korvex::sim
