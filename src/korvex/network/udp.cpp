#include "korvex/network/udp.hpp"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "korvex/network/connect.hpp"
#include "korvex/network/wait.hpp"

namespace korvex::net {
namespace {

// A flood of foreign datagrams ends a non-blocking drain after this many, as if nothing were waiting.
constexpr int kForeignPerDrain = 4096;

Error timeout_error() { return Error::network("libkorvex: UDP receive: Timeout"); }

//! The IPv4 host of an address, also when written as an IPv4-mapped IPv6 address.
std::optional<in_addr> ipv4_host(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(address).sin_addr;
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr a;
      std::memcpy(&a, a6.s6_addr + 12, sizeof a);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace

UdpChannel::UdpChannel(int fd, std::uint16_t local_port, std::chrono::milliseconds timeout)
    : fd_(fd), local_port_(local_port), timeout_(timeout) {}

UdpChannel::~UdpChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// The socket is IPv4: an IPv6-only host could not send to it, so it leaves the channel open to all.
void UdpChannel::accept_only_from(const sockaddr_storage& host) { accepted_host_ = ipv4_host(host); }

Status UdpChannel::accept_only_sender() {
  sockaddr_storage server;
  {
    std::lock_guard lock(server_mutex_);
    if (server_len_ == 0 || server_.ss_family != AF_INET) return {};
    server = server_;
  }
  const sockaddr_in sender = reinterpret_cast<const sockaddr_in&>(server);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sender), sizeof sender) != 0)
    return fail(Error::network("libkorvex: " + os_error_text(errno)));
  accepted_sender_ = sender;
  return {};
}

Result<UdpChannel::Got> UdpChannel::receive_one(std::span<std::uint8_t> buffer, int flags, std::size_t& n) {
  sockaddr_storage source{};
  socklen_t source_len;
  ssize_t got;
  do {
    source_len = sizeof source;
    got = ::recvfrom(fd_, buffer.data(), buffer.size(), flags, reinterpret_cast<sockaddr*>(&source), &source_len);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // A connected socket reports the ICMP answer to an earlier command as ECONNREFUSED: for the state
    // stream that is silence, as it was before the connect.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == ECONNREFUSED) return Got::Nothing;
    return fail(Error::network("libkorvex: UDP receive: " + os_error_text(errno)));
  }
  if (source.ss_family != AF_INET && source.ss_family != AF_INET6)
    return fail(Error::network("libkorvex: UDP receive: unsupported address family"));
  if (accepted_sender_) {
    const auto& from = reinterpret_cast<const sockaddr_in&>(source);
    if (source.ss_family != AF_INET || from.sin_addr.s_addr != accepted_sender_->sin_addr.s_addr ||
        from.sin_port != accepted_sender_->sin_port)
      return Got::Foreign;
  } else if (accepted_host_) {
    const auto host = ipv4_host(source);
    if (!host || host->s_addr != accepted_host_->s_addr) return Got::Foreign;
  }
  {
    std::lock_guard lock(server_mutex_);
    server_ = source;
    server_len_ = source_len;
  }
  n = static_cast<std::size_t>(got);
  return Got::Datagram;
}

Result<std::size_t> UdpChannel::receive(std::span<std::uint8_t> buffer) {
  // Every wait blocks in the kernel, a slice (the socket's receive timeout) at a time: a thread that
  // waits beside the control loop (read_once) then queues for states like the loop does instead of
  // losing every one to it, and a flood of foreign datagrams cannot stretch the wait.
  std::optional<Clock::time_point> deadline;
  for (;;) {
    std::size_t n = 0;
    auto got = receive_one(buffer, 0, n);
    if (!got) return fail(std::move(got.error()));
    if (*got == Got::Datagram) return n;
    const auto now = Clock::now();
    if (!deadline) deadline = now + timeout_ - (*got == Got::Nothing ? kInterruptSlice : Clock::duration::zero());
    if (now >= *deadline) return fail(timeout_error());
    if (*got == Got::Nothing && interrupt_requested()) return fail(interrupted_error("UDP receive"));
  }
}

Result<std::optional<std::size_t>> UdpChannel::try_receive(std::span<std::uint8_t> buffer) {
  for (int foreign = 0; foreign < kForeignPerDrain; ++foreign) {
    std::size_t n = 0;
    auto got = receive_one(buffer, MSG_DONTWAIT, n);
    if (!got) return fail(std::move(got.error()));
    if (*got == Got::Datagram) return n;
    if (*got == Got::Nothing) return std::nullopt;
  }
  return std::nullopt;
}

bool UdpChannel::dropped_since_last_call() {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
    return false;
  return drops_seen_.exchange(info[SK_MEMINFO_DROPS], std::memory_order_relaxed) != info[SK_MEMINFO_DROPS];
}

Status UdpChannel::send(std::span<const std::uint8_t> bytes) {
  sockaddr_storage server;
  socklen_t server_len;
  {
    std::lock_guard lock(server_mutex_);
    server = server_;
    server_len = server_len_;
  }
  if (server_len == 0)
    return fail(Error::network("libkorvex: UDP send: no state received yet, server address unknown"));
  const ssize_t n =
      ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server), server_len);
  if (n < 0) return fail(Error::network("libkorvex: UDP send: " + os_error_text(errno)));
  if (static_cast<std::size_t>(n) != bytes.size()) return fail(Error::network("libkorvex: could not send UDP data"));
  return {};
}

}  // namespace korvex::net
