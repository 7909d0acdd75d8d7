/*
 * Resolves a host to an IPv4 address and opens two sockets on it: a TCP socket listening on the
 * requested port and a UDP socket on a port the system picks. Both binds reuse the one resolved
 * address. The TCP port is read back, so asking for 0 yields the system's choice. UniqueFd closes
 * whatever was opened when an early return drops the Listener.
 */
#include "sim/listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvex/network/connect.hpp"

namespace korvex::sim {

// Closes only a valid descriptor and then marks it -1, so a second call, or the destructor of a
// moved-from object, does nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Listener> open_listener(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res); rc != 0 || !res)
    return fail(Error::network("korvex-sim: cannot resolve " + host + ": " + ::gai_strerror(rc)));
  sockaddr_in addr{};
  // Only the first resolved address is used; the AF_INET hint makes it a sockaddr_in, so the copy
  // fits.
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  ::freeaddrinfo(res);

  const auto failed = [&](const char* what) {
    return fail(Error::network(std::string("korvex-sim: cannot ") + what + " " + host + ":" + port_text + ": " +
                               net::os_error_text(errno)));
  };
  Listener l;
  l.tcp = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.tcp) return failed("listen on");
  const int one = 1;
  ::setsockopt(l.tcp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.tcp.get(), 4) != 0)
    return failed("listen on");
  socklen_t len = sizeof addr;
  ::getsockname(l.tcp.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);

  // States leave from the device's own host, as they would from a real one.
  l.udp = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Same host address as the listener, but port 0 lets the system choose the UDP port.
  addr.sin_port = 0;
  if (!l.udp || ::bind(l.udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind UDP on");
  return l;
}

}  // namespace korvex::sim
