#include "korvex/robot/receive.hpp"

#include <chrono>
#include <utility>

#include "korvex/network/wait.hpp"

namespace korvex {
namespace {

// An arm that only repeats old states (after a restart of its counter, say) is as silent as one that
// sends nothing: the receive gives up after the same second.
constexpr auto kStaleStateTimeout = std::chrono::seconds(1);

Error size_error() { return Error::protocol("libkorvex: incorrect object size"); }

}  // namespace

Result<std::span<const std::uint8_t>> receive_state_datagram(net::UdpChannel& udp, StateBuffer& buffer,
                                                             std::uint16_t version) {
  auto n = udp.receive(buffer);
  if (!n) return fail(std::move(n.error()));
  if (*n != state_size(version)) return fail(size_error());
  return std::span<const std::uint8_t>(buffer.data(), *n);
}

Result<ReceivedState> receive_newest_state(net::UdpChannel& udp, net::TcpChannel& tcp, StateBookkeeping& bookkeeping,
                                           std::uint16_t version) {
  const std::uint64_t last = bookkeeping.last_message_id();
  const std::size_t size = state_size(version);
  // Given up after an earlier failure: say so, rather than what the dead socket would say.
  if (tcp.closed()) return fail(tcp.closed_error());
  // An interrupted wait says nothing about the arm: the connection stays usable.
  const auto network_failure = [&tcp](Error e) {
    if (e.kind() == ErrorKind::Network && !net::interrupted()) tcp.shutdown(e.message());
    return fail(std::move(e));
  };

  // Two buffers: `kept` holds the newest datagram so far, `incoming` the one being received.
  StateBuffer a, b;
  StateBuffer* kept = &a;
  StateBuffer* incoming = &b;
  bool found = false;
  std::uint64_t newest = last;

  for (;;) {
    auto n = udp.try_receive(*incoming);
    if (!n) return network_failure(std::move(n.error()));
    if (!*n) break;
    if (**n != size) return fail(size_error());
    const std::uint64_t id = state_message_id(*incoming);
    if (id > newest) {
      newest = id;
      found = true;
      std::swap(kept, incoming);
    }
  }
  // A full receive buffer keeps the oldest datagrams and drops the newer ones: after a reader was away
  // for long, the newest waiting state can be seconds old. The buffer is empty now, so the next
  // datagram is one the arm sent after this call began. (Asked only when the drain found a state: a
  // loop that keeps up always waits for the next one anyway.)
  std::uint64_t floor = last;
  if (found && udp.dropped_since_last_call()) floor = newest, found = false;
  const auto deadline = std::chrono::steady_clock::now() + kStaleStateTimeout;
  while (!found) {
    auto datagram = receive_state_datagram(udp, *kept, version);
    if (!datagram) return network_failure(std::move(datagram.error()));
    newest = state_message_id(*datagram);
    found = newest > floor;
    if (!found && std::chrono::steady_clock::now() >= deadline)
      return network_failure(Error::network("libkorvex: UDP receive: Timeout"));
  }

  const std::span<const std::uint8_t> datagram(kept->data(), size);
  const StateModes raw = state_modes(datagram, version);
  bookkeeping.record(newest, raw);
  auto state = decode_state(datagram, version);
  if (!state) return fail(std::move(state.error()));
  return ReceivedState{std::move(*state), MotionModes::of(raw)};
}

}  // namespace korvex
