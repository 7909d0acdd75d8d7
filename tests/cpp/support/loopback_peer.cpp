/*
 * Test-side network peers. LoopbackPeer listens on a system-chosen loopback TCP port, accepts one
 * client lazily on its first read or write, and reads and writes whole frames in the header
 * variant given at construction. UdpPeer binds a datagram socket and sends or receives one
 * datagram at a time. Every wait goes through poll, bounded by kPeerTimeout, and every failure is
 * thrown as std::runtime_error naming the operation, so a test fails instead of hanging.
 */
#include "support/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "korvex/wire/frame.hpp"

namespace korvex::testing {
namespace {

[[noreturn]] void die(const std::string& what) {
  // Appends strerror(errno), so it must be called right after the failing call.
  throw std::runtime_error("loopback peer: " + what + ": " + std::strerror(errno));
}

[[noreturn]] void timed_out(const std::string& what) {
  throw std::runtime_error("loopback peer: " + what + ": nothing within " + std::to_string(kPeerTimeout.count()) +
                           " ms");
}

//! Waits until `fd` is ready for `events`, at most kPeerTimeout.
void wait_for(int fd, short events, const char* what) {
  // A wait interrupted by a signal is retried. Any other negative result throws, and a zero result
  // means kPeerTimeout passed with the descriptor still not ready.
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(kPeerTimeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) die(what);
  if (n == 0) timed_out(what);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port and address are stored in network byte order.
  a.sin_port = htons(port);
  return a;
}

//! A socket bound to `host` (127.0.0.1 unless given) with a system-chosen port.
int bound_socket(int type, std::uint16_t& port, const char* host = "127.0.0.1") {
  // SOCK_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a = loopback(0);
  // The loopback address set by loopback(0) is replaced by host. Port 0 lets bind pick a free
  // port, which getsockname then reports.
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1) die("address");
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    // The socket is closed before throwing, so a failed bind leaks no descriptor.
    die("bind");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

net::Bytes header_bytes(net::HeaderVariant variant, std::uint32_t command, std::uint32_t id, std::uint32_t size) {
  // The buffer is sized to the variant's header length and filled by wire::put_header with the
  // command, id and size.
  net::Bytes out(net::header_size(variant));
  wire::put_header(out.data(), variant, {command, id, size});
  return out;
}

net::Bytes frame(net::HeaderVariant variant, std::uint32_t command, std::uint32_t id,
                 std::span<const std::uint8_t> payload) {
  return wire::frame(variant, command, id, payload);
}

// --- LoopbackPeer ---

LoopbackPeer::LoopbackPeer(net::HeaderVariant variant) : variant_(variant) {
  listener_ = bound_socket(SOCK_STREAM, port_);
  // A backlog of 1 is enough for the single client this peer serves.
  if (::listen(listener_, 1) != 0) {
    ::close(listener_);
    die("listen");
  }
}

LoopbackPeer::~LoopbackPeer() {
  close();
  ::close(listener_);
}

std::string LoopbackPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackPeer::accept() {
  // Accepts at most once; later calls reuse conn_ until close() resets it.
  if (conn_ >= 0) return;
  wait_for(listener_, POLLIN, "accept");
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) die("accept");
}

net::Bytes LoopbackPeer::read_exact(std::size_t n) {
  accept();
  net::Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    wait_for(conn_, POLLIN, "read");
    // MSG_DONTWAIT after poll keeps recv from blocking. EAGAIN returns to poll, and a zero read
    // means the client hung up.
    const ssize_t r = ::recv(conn_, out.data() + got, n - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) die("read");
    if (r == 0) throw std::runtime_error("loopback peer: read: the client closed the connection");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

PeerMessage LoopbackPeer::read_message() {
  const std::size_t header = net::header_size(variant_);
  const wire::FrameHeader h = wire::get_header(read_exact(header).data(), variant_);
  // The size field counts the header too, so the payload is size - header bytes. A size below the
  // header is rejected before that subtraction could wrap around.
  if (h.size < header) throw std::runtime_error("loopback peer: read: size " + std::to_string(h.size) + " below header");
  PeerMessage m{h.command, h.id, read_exact(h.size - header)};
  return m;
}

void LoopbackPeer::write(std::span<const std::uint8_t> bytes) {
  accept();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    wait_for(conn_, POLLOUT, "write");
    // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE.
    const ssize_t r = ::send(conn_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) die("write");
    sent += static_cast<std::size_t>(r);
  }
}

void LoopbackPeer::reply(std::uint32_t command, std::uint32_t id, std::span<const std::uint8_t> payload) {
  write(korvex::testing::frame(variant_, command, id, payload));
}

void LoopbackPeer::close() {
  if (conn_ >= 0) ::close(conn_);
  // Resetting conn_ to -1 makes repeated calls and the destructor close the socket only once, and
  // the next accept() waits for a new client.
  conn_ = -1;
}

// --- UdpPeer ---

UdpPeer::UdpPeer(const char* host) { fd_ = bound_socket(SOCK_DGRAM, port_, host); }

UdpPeer::~UdpPeer() { ::close(fd_); }

void UdpPeer::send_to(std::uint16_t port, std::span<const std::uint8_t> bytes, const char* host) {
  sockaddr_in to = loopback(port);
  if (::inet_pton(AF_INET, host, &to.sin_addr) != 1) die("send_to: address");
  const ssize_t r = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A datagram goes out whole or not at all, so any count other than its full size counts as
  // failure.
  if (r != static_cast<ssize_t>(bytes.size())) die("send_to");
}

net::Bytes UdpPeer::receive() {
  // 65536 bytes holds any UDP datagram. The buffer is shrunk to the received length afterwards.
  net::Bytes out(65536);
  wait_for(fd_, POLLIN, "receive");
  const ssize_t r = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
  if (r < 0) die("receive");
  out.resize(static_cast<std::size_t>(r));
  return out;
}

}  // namespace korvex::testing
