/*
 * Writes and reads the little-endian header of the arm and gripper TCP messages and wraps a
 * payload into a whole message. Both variants put the command first, followed by the id and the
 * size as u32 fields.
 */
#include "korvex/wire/frame.hpp"

#include <algorithm>

#include "korvex/wire/bytes.hpp"

namespace korvex::wire {
namespace {

//! Bytes of the command field; the id and the size follow it.
constexpr std::size_t command_bytes(HeaderVariant v) { return v == HeaderVariant::Long ? 4 : 2; }

}  // namespace

void put_header(std::uint8_t* out, HeaderVariant variant, const FrameHeader& header) {
  const std::size_t c = command_bytes(variant);
  if (c == 4) put_u32(out, header.command);
  else put_u16(out, static_cast<std::uint16_t>(header.command));
  // In the Short layout the command takes bytes 0-1, the id 2-5 and the size 6-9. Long shifts the
  // id and size by two bytes.
  put_u32(out + c, header.id);
  put_u32(out + c + 4, header.size);
}

FrameHeader get_header(const std::uint8_t* in, HeaderVariant variant) {
  const std::size_t c = command_bytes(variant);
  return {c == 4 ? get_u32(in) : get_u16(in), get_u32(in + c), get_u32(in + c + 4)};
}

std::vector<std::uint8_t> frame(HeaderVariant variant, std::uint32_t command, std::uint32_t id,
                                std::span<const std::uint8_t> payload) {
  const std::size_t header = header_size(variant);
  std::vector<std::uint8_t> out(header + payload.size());
  // size counts the header too, so a 40-byte payload in a Short frame announces 50.
  put_header(out.data(), variant, {command, id, static_cast<std::uint32_t>(out.size())});
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header));
  return out;
}

}  // namespace korvex::wire
