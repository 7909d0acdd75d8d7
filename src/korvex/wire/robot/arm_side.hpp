#pragma once
// The arm's side of the command channel: requests as the arm reads them, reply payloads as it writes
// them. The simulator serves with these, so both sides share one byte layout.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvex/wire/frame.hpp"
#include "korvex/wire/robot/protocol.hpp"

namespace korvex {

struct ConnectRequest {
  std::uint16_t version = 0;   //!< requested protocol version
  std::uint16_t udp_port = 0;  //!< where the client wants its states
};
//! The Connect payload of either channel; none unless exactly 4 bytes.
std::optional<ConnectRequest> decode_connect_request(std::span<const std::uint8_t> payload);
//! Connect reply payload: status u8 on the long header, u16 on the short one, then the version (u16).
std::vector<std::uint8_t> connect_reply(wire::HeaderVariant variant, std::uint16_t status, std::uint16_t version);

struct MoveRequest {
  ControllerMode controller = ControllerMode::JointImpedance;
  MotionGeneratorMode generator = MotionGeneratorMode::JointPosition;
  Deviation max_path_deviation{};
  Deviation max_goal_pose_deviation{};
};
//! None unless the payload has the version's size, both modes exist on the version and the bytes after
//! the deviations (version 10) are zero.
std::optional<MoveRequest> decode_move_request(std::span<const std::uint8_t> payload, std::uint16_t version);

//! None unless exactly 52 doubles.
std::optional<CollisionThresholds> decode_set_collision_behavior_request(std::span<const std::uint8_t> payload);
//! None unless exactly 7 doubles.
std::optional<Vec7> decode_set_joint_impedance_request(std::span<const std::uint8_t> payload);
//! None unless exactly 6 doubles.
std::optional<Vec6> decode_set_cartesian_impedance_request(std::span<const std::uint8_t> payload);
//! None unless exactly 13 doubles.
std::optional<Load> decode_set_load_request(std::span<const std::uint8_t> payload);

//! One status byte, then `body` (the model text of Get Robot Model).
std::vector<std::uint8_t> status_reply(std::uint8_t status, std::string_view body = {});

}  // namespace korvex
