// TCP framing: the input is what the peer writes on the stream; four requests are awaited, replies to
// any other id are dropped. Byte 0 picks the header variant.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvex/network/tcp.hpp"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 100000) return 0;  // the socket pair holds the whole input
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  {
    net::TcpChannel tcp(fds[0], (data[0] & 1) ? net::HeaderVariant::Short : net::HeaderVariant::Long);
    for (int i = 0; i < 4; ++i) (void)tcp.send(1, {});
    if (::write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
    ::shutdown(fds[1], SHUT_WR);
    for (std::size_t step = 0; step < size + 8; ++step) {
      auto reply = tcp.try_receive_reply(static_cast<std::uint32_t>(step % 4));
      if (!reply && reply.error().kind() == ErrorKind::Network) break;  // the stream has ended
      if (reply && *reply && (*reply)->size() < tcp.header_length()) std::abort();
    }
  }
  ::close(fds[1]);
  return 0;
}
