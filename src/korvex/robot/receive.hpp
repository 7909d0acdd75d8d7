#pragma once
// Reception of the newest state, which feeds the shared bookkeeping.
#include <array>
#include <cstdint>
#include <span>

#include "korvex/error.hpp"
#include "korvex/network/tcp.hpp"
#include "korvex/network/udp.hpp"
#include "korvex/robot/bookkeeping.hpp"
#include "korvex/wire/robot/codec.hpp"
#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! A decoded state with the motion modes its datagram showed.
struct ReceivedState {
  RobotState state;
  MotionModes modes;
};

//! One byte more than the largest state, so that an oversized datagram shows as one instead of a
//! silently truncated state of the right size.
using StateBuffer = std::array<std::uint8_t, kMaxStateSize + 1>;

//! One blocking receive (up to the UDP timeout) of a datagram of exactly the version's state size;
//! Protocol "libkorvex: incorrect object size" for any other size.
Result<std::span<const std::uint8_t>> receive_state_datagram(net::UdpChannel& udp, StateBuffer& buffer,
                                                             std::uint16_t version);

//! Drains the socket and returns the newest state with an id above the last accepted one, blocking
//! (up to the UDP timeout) when none is waiting. A UDP network failure shuts the TCP channel down with
//! itself as the reason; once shut, this fails at once with the channel's closed error.
Result<ReceivedState> receive_newest_state(net::UdpChannel& udp, net::TcpChannel& tcp, StateBookkeeping& bookkeeping,
                                           std::uint16_t version);

}  // namespace korvex
