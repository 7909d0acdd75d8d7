// State datagrams of both versions: byte 0 picks the version and whether the rest is cut or padded to
// the exact state size (so the decoder is reached past its size check).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvex/wire/robot/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint16_t version = (data[0] & 1) ? 10 : 5;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if (data[0] & 2) datagram.resize(korvex::state_size(version), 0);
  if (auto state = korvex::decode_state(datagram, version)) {
    (void)korvex::state_message_id(datagram);
    (void)korvex::state_modes(datagram, version);
    (void)state->current_errors.display();
  }
  return 0;
}
