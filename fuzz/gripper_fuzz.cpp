// Gripper replies and states: byte 0 picks which.
#include <cstddef>
#include <cstdint>
#include <span>

#include "korvex/wire/gripper/protocol.hpp"
#include "korvex/wire/robot/protocol.hpp"

using namespace korvex;

// Byte 0 mod 3 picks the decoder, and the rest of the input, possibly empty, is the message.
// Results are dropped: the harness only needs each call to return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: (void)gripper::decode_state(bytes); break;
    case 1: (void)gripper::parse_command_reply(bytes); break;
    // Byte-0 values 2, 5, 8 and so on take this branch: a connect reply with the short header and
    // the gripper's version.
    default: (void)parse_connect_reply(bytes, wire::HeaderVariant::Short, gripper::kVersion); break;
  }
  return 0;
}
