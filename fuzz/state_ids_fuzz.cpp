// The state ids a motion loop goes by: datagrams of any id, size and modes reach a real loopback state
// socket from the arm's own address and port (and from another port), and every receive is checked
// against a model of the queue: it returns the newest state above the last accepted id, fails at a
// wrong size from the arm, never takes a datagram from elsewhere, and the id a command would echo never
// goes backwards. Each input is a list of 10-byte steps: op, 8-byte id, mode byte.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "korvex/network/tcp.hpp"
#include "korvex/network/udp.hpp"
#include "korvex/robot/bookkeeping.hpp"
#include "korvex/robot/receive.hpp"
#include "korvex/wire/bytes.hpp"

namespace {

using namespace korvex;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "state ids: %s\n", what);
  std::abort();
}

int bound_socket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0)
    broken("cannot bind a loopback socket");
  return fd;
}

struct Datagram {
  std::uint64_t id;
  bool right_size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kStep = 10;
  constexpr std::size_t kMaxQueued = 32;  // well inside the socket's receive buffer
  const std::uint16_t version = size > 0 && (data[0] & 1) ? 10 : 5;
  const std::size_t state_bytes = state_size(version);

  sockaddr_in local, arm_address, other_address;
  const int own = bound_socket(local);
  const int arm = bound_socket(arm_address);
  const int other = bound_socket(other_address);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) broken("socketpair");
  net::UdpChannel udp(own, ntohs(local.sin_port), std::chrono::milliseconds(200));
  net::TcpChannel tcp(pair[0], net::HeaderVariant::Long);
  StateBookkeeping book;

  // The first datagram makes the arm's port the only one that counts, as at connect.
  std::vector<std::uint8_t> bytes(kMaxStateSize + 1, 0);
  const auto send_from = [&](int fd, std::size_t n) {
    if (::sendto(fd, bytes.data(), n, 0, reinterpret_cast<const sockaddr*>(&local), sizeof local) !=
        static_cast<ssize_t>(n))
      broken("sendto");
  };
  send_from(arm, state_bytes);
  StateBuffer first;
  if (!receive_state_datagram(udp, first, version)) broken("first state");
  if (!udp.accept_only_sender()) broken("connect");

  std::vector<Datagram> queue;
  std::uint64_t accepted = 0;
  for (std::size_t at = 1; at + kStep <= size; at += kStep) {
    const std::uint8_t op = data[at] % 4;
    std::uint64_t id;
    std::memcpy(&id, data + at + 1, sizeof id);
    const std::uint8_t modes = data[at + 9];
    if (op <= 2) {  // a datagram: the arm's state, the arm's wrong size, or a forgery from another port
      if (queue.size() >= kMaxQueued) continue;
      std::fill(bytes.begin(), bytes.end(), 0);
      wire::put_u64(bytes.data(), id);
      // Generator, controller and robot mode bytes of each version's layout.
      const std::size_t at_modes[3] = {version == 10 ? 1288u : 2280u, version == 10 ? 1289u : 2281u,
                                       version == 10 ? 1372u : 2364u};
      bytes[at_modes[0]] = modes & 7;
      bytes[at_modes[1]] = modes >> 3 & 3;
      bytes[at_modes[2]] = modes >> 5;
      const std::size_t n = op == 1 ? (modes % 2 ? state_bytes + 1 : state_bytes - 1) : state_bytes;
      send_from(op == 2 ? other : arm, n);
      if (op != 2) queue.push_back({id, op == 0});
      continue;
    }
    // A receive, only when it cannot block: something newer than the accepted id is queued.
    std::optional<std::uint64_t> newest;
    std::size_t consumed = 0;
    bool size_error = false;
    for (const Datagram& d : queue) {
      ++consumed;
      if (!d.right_size) {
        size_error = true;
        break;
      }
      if (d.id > newest.value_or(accepted)) newest = d.id;
    }
    if (!size_error && !newest) continue;
    auto got = receive_newest_state(udp, tcp, book, version);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (size_error) {
      if (got || got.error().message() != "libkorvex: incorrect object size") broken("a wrong size passed");
      if (tcp.closed()) broken("a wrong size closed the connection");
      continue;
    }
    if (!got) broken("a receive with a newer state waiting failed");
    if (got->state.time != *newest) broken("not the newest waiting state");
    if (book.last_message_id() != *newest || book.for_command().message_id != *newest) broken("bookkeeping");
    accepted = *newest;
  }
  ::close(arm);
  ::close(other);
  ::close(pair[1]);
  return 0;
}
