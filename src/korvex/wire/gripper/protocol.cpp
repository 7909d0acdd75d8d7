/*
 * Encodes and decodes the gripper's payloads: command names, grasp and move requests, status
 * replies and the state datagram. Every number goes through the little-endian wire helpers, with
 * doubles as 8 bytes, so each encoder and its decoder share fixed byte offsets.
 */
#include "korvex/wire/gripper/protocol.hpp"

#include "korvex/wire/bytes.hpp"

namespace korvex::gripper {
namespace {

using namespace korvex::wire;

constexpr std::array<std::string_view, 5> kNames = {"Connect", "Homing", "Grasp", "Move", "Stop"};

}  // namespace

// kNames.at throws std::out_of_range for a command value past the table. command_from_name maps
// names back by index, so the table order is the order of Command's values.
std::string_view command_name(Command command) { return kNames.at(static_cast<std::size_t>(command)); }

std::optional<Command> command_from_name(std::string_view name) {
  // The match is exact and case-sensitive; an unknown name gives nullopt.
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Command>(i);
  return std::nullopt;
}

std::array<std::uint8_t, 40> grasp_request(double width, double epsilon_inner, double epsilon_outer, double speed,
                                           double force) {
  std::array<std::uint8_t, 40> out{};
  const double values[] = {width, epsilon_inner, epsilon_outer, speed, force};
  // Five doubles at offsets 0, 8, 16, 24 and 32 fill the 40 bytes in argument order, the order in
  // which decode_grasp_request reads them back.
  for (std::size_t i = 0; i < 5; ++i) put_f64(out.data() + 8 * i, values[i]);
  return out;
}

std::array<std::uint8_t, 16> move_request(double width, double speed) {
  std::array<std::uint8_t, 16> out{};
  put_f64(out.data(), width);
  put_f64(out.data() + 8, speed);
  return out;
}

std::optional<GraspRequest> decode_grasp_request(std::span<const std::uint8_t> payload) {
  // Any size other than exactly 40 is rejected rather than read short.
  if (payload.size() != 40) return std::nullopt;
  const std::uint8_t* p = payload.data();
  return GraspRequest{get_f64(p), get_f64(p + 8), get_f64(p + 16), get_f64(p + 24), get_f64(p + 32)};
}

std::optional<MoveRequest> decode_move_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 16) return std::nullopt;
  return MoveRequest{get_f64(payload.data()), get_f64(payload.data() + 8)};
}

std::array<std::uint8_t, 2> status_payload(std::uint16_t status) {
  std::array<std::uint8_t, 2> out{};
  put_u16(out.data(), status);
  return out;
}

Result<bool> parse_command_reply(std::span<const std::uint8_t> message) {
  // message includes the header, so the u16 status sits right after kHeaderSize. Success maps to
  // true and Unsuccessful to false. Fail and Aborted become command errors, and anything else a
  // protocol error.
  if (message.size() < kHeaderSize + 2) return fail(Error::protocol("libkorvex: Incorrect TCP message size."));
  switch (get_u16(message.data() + kHeaderSize)) {
    case static_cast<std::uint16_t>(Status::Success): return true;
    case static_cast<std::uint16_t>(Status::Unsuccessful): return false;
    case static_cast<std::uint16_t>(Status::Fail): return fail(Error::command("libkorvex gripper: Command failed!"));
    case static_cast<std::uint16_t>(Status::Aborted):
      return fail(Error::command("libkorvex gripper: Command aborted!"));
    default: return fail(Error::protocol("libkorvex gripper: Unexpected response while handling command!"));
  }
}

Result<GripperState> decode_state(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kStateSize) return fail(Error::protocol("libkorvex: incorrect object size"));
  const std::uint8_t* p = datagram.data();
  GripperState s;
  // The u32 at offset 0 is read as milliseconds, so 1500 gives 1.5 s. Width is at 4 and max_width
  // at 12. A nonzero byte 20 means grasped, and temperature is at 21.
  s.time = static_cast<double>(get_u32(p)) * 0.001;
  s.width = get_f64(p + 4);
  s.max_width = get_f64(p + 12);
  s.is_grasped = p[20] != 0;
  s.temperature = get_u16(p + 21);
  return s;
}

std::array<std::uint8_t, kStateSize> encode_state(std::uint32_t message_id, double width, double max_width,
                                                  bool is_grasped, std::uint16_t temperature) {
  std::array<std::uint8_t, kStateSize> out{};
  // message_id fills the slot that decode_state reads as the millisecond time.
  put_u32(out.data(), message_id);
  put_f64(out.data() + 4, width);
  put_f64(out.data() + 12, max_width);
  out[20] = is_grasped ? 1 : 0;
  put_u16(out.data() + 21, temperature);
  return out;
}

}  // namespace korvex::gripper
