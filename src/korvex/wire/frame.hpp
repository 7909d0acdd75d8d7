#pragma once
// The header in front of every TCP message of the arm (long) and the gripper (short) channel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvex::wire {

enum class HeaderVariant : std::uint8_t {
  Long,   //!< u32 command, u32 id, u32 size (12 bytes)
  Short,  //!< u16 command, u32 id, u32 size (10 bytes)
};

constexpr std::size_t header_size(HeaderVariant v) { return v == HeaderVariant::Long ? 12 : 10; }
//! Largest message a header may announce [bytes].
constexpr std::uint32_t kMaxMessageSize = 16u * 1024u * 1024u;

struct FrameHeader {
  std::uint32_t command = 0;  //!< the short header keeps the low 16 bits
  std::uint32_t id = 0;
  std::uint32_t size = 0;  //!< whole message, header included [bytes]
};

//! Writes header_size(variant) bytes at `out`.
void put_header(std::uint8_t* out, HeaderVariant variant, const FrameHeader& header);
//! Reads the header_size(variant) bytes at `in`.
FrameHeader get_header(const std::uint8_t* in, HeaderVariant variant);
//! A size a header may announce: at least the header, at most kMaxMessageSize.
constexpr bool valid_message_size(HeaderVariant variant, std::uint32_t size) {
  return size >= header_size(variant) && size <= kMaxMessageSize;
}

//! One whole message: the header with its correct size, then the payload.
std::vector<std::uint8_t> frame(HeaderVariant variant, std::uint32_t command, std::uint32_t id,
                                std::span<const std::uint8_t> payload);

}  // namespace korvex::wire
