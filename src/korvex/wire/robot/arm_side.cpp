/*
 * Decodes the request payloads the arm reads on its command channel and builds the reply payloads
 * it writes, in the byte layout the client encoders in protocol.cpp produce. Each decoder checks
 * the payload size first and returns none on any mismatch, so no read runs past a short payload
 * and no extra bytes go unnoticed. Fields are then read in wire order, and each bytes helper that
 * takes an array returns the pointer just past what it read.
 */
#include "korvex/wire/robot/arm_side.hpp"

#include <algorithm>

#include "korvex/wire/bytes.hpp"

namespace korvex {
namespace {

using namespace korvex::wire;

// Version 5 Move payload: two u32 modes (8 bytes) and two 24-byte deviations; the version 10 size
// adds 57 reserved bytes that must be zero.
constexpr std::size_t kMoveSizeV5 = 56;
constexpr std::size_t kMoveSizeV10 = 113;

// The size must be exactly N doubles, e.g. 56 bytes for Vec7, before all N are read in order.
template <class Vec>
std::optional<Vec> decode_doubles(std::span<const std::uint8_t> payload) {
  Vec out{};
  if (payload.size() != out.size() * 8) return std::nullopt;
  get_f64s(payload.data(), out);
  return out;
}

Deviation get_deviation(const std::uint8_t* p) { return {get_f64(p), get_f64(p + 8), get_f64(p + 16)}; }

}  // namespace

// Version first, then the UDP port, each a u16, the order connect_request writes them.
std::optional<ConnectRequest> decode_connect_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 4) return std::nullopt;
  return ConnectRequest{get_u16(payload.data()), get_u16(payload.data() + 2)};
}

// Example: long header, status 0, version 10 gives three bytes, 0 and then the version as u16; the
// short header gives four.
std::vector<std::uint8_t> connect_reply(wire::HeaderVariant variant, std::uint16_t status, std::uint16_t version) {
  const std::size_t status_size = variant == wire::HeaderVariant::Short ? 2 : 1;
  std::vector<std::uint8_t> out(status_size + 2);
  if (status_size == 2) put_u16(out.data(), status);
  else out[0] = static_cast<std::uint8_t>(status);
  put_u16(out.data() + status_size, version);
  return out;
}

std::optional<MoveRequest> decode_move_request(std::span<const std::uint8_t> payload, std::uint16_t version) {
  const bool v5 = version == kLegacyVersion;
  if (payload.size() != (v5 ? kMoveSizeV5 : kMoveSizeV10)) return std::nullopt;
  const std::uint8_t* p = payload.data();
  const std::uint32_t controller = get_u32(p);
  const std::uint32_t generator = get_u32(p + 4);
  // Highest generator value accepted: CartesianVelocity on version 5 and None on any other,
  // matching move_request's refusal of None on version 5.
  const auto last_generator = v5 ? MotionGeneratorMode::CartesianVelocity : MotionGeneratorMode::None;
  if (controller > static_cast<std::uint32_t>(ControllerMode::ExternalController) ||
      generator > static_cast<std::uint32_t>(last_generator))
    return std::nullopt;
  // On version 5 the payload ends at byte 56, so this range is empty and the check passes.
  if (std::any_of(payload.begin() + kMoveSizeV5, payload.end(), [](std::uint8_t b) { return b != 0; }))
    return std::nullopt;
  // The path deviation sits at 8 and the goal pose deviation at 32, 24 bytes each.
  return MoveRequest{static_cast<ControllerMode>(controller), static_cast<MotionGeneratorMode>(generator),
                     get_deviation(p + 8), get_deviation(p + 32)};
}

// Field order must match set_collision_behavior_request; each call starts where the previous one
// stopped.
std::optional<CollisionThresholds> decode_set_collision_behavior_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 52 * 8) return std::nullopt;
  CollisionThresholds t;
  const std::uint8_t* p = payload.data();
  p = get_f64s(p, t.lower_torque_acceleration);
  p = get_f64s(p, t.upper_torque_acceleration);
  p = get_f64s(p, t.lower_torque_nominal);
  p = get_f64s(p, t.upper_torque_nominal);
  p = get_f64s(p, t.lower_force_acceleration);
  p = get_f64s(p, t.upper_force_acceleration);
  p = get_f64s(p, t.lower_force_nominal);
  get_f64s(p, t.upper_force_nominal);
  return t;
}

std::optional<Vec7> decode_set_joint_impedance_request(std::span<const std::uint8_t> payload) {
  return decode_doubles<Vec7>(payload);
}

std::optional<Vec6> decode_set_cartesian_impedance_request(std::span<const std::uint8_t> payload) {
  return decode_doubles<Vec6>(payload);
}

std::optional<Load> decode_set_load_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != 13 * 8) return std::nullopt;
  Load load;
  load.mass = get_f64(payload.data());
  // The inner call reads F_x_Cload from offset 8 and returns its end, where I_load starts.
  get_f64s(get_f64s(payload.data() + 8, load.F_x_Cload), load.I_load);
  return load;
}

// An empty body gives a one-byte payload; the client reads the body after the header and this
// status byte.
std::vector<std::uint8_t> status_reply(std::uint8_t status, std::string_view body) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + body.size());
  out.push_back(status);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace korvex
