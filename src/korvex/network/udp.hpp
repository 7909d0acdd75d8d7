#pragma once
// Datagram channel for states in and commands out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include <netinet/in.h>
#include <sys/socket.h>

#include "korvex/error.hpp"

namespace korvex::net {

class UdpChannel {
 public:
  //! `timeout` is the receive timeout the socket was given.
  UdpChannel(int fd, std::uint16_t local_port, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  ~UdpChannel();
  UdpChannel(const UdpChannel&) = delete;
  UdpChannel& operator=(const UdpChannel&) = delete;

  //! From now on only datagrams from this host (any port) count; others are read and dropped, so a
  //! forger can neither pose as the sender of states nor become where commands go.
  void accept_only_from(const sockaddr_storage& host);
  //! From now on only the sender of the last received datagram (address and port) counts: the socket
  //! is connected to it, so the kernel drops every other datagram before anyone reads it.
  Status accept_only_sender();

  //! Blocks up to the timeout; remembers the sender as the server address. Ends early, with
  //! "libkorvex: UDP receive: Interrupted", when the thread's interrupt check fires.
  Result<std::size_t> receive(std::span<std::uint8_t> buffer);
  //! Nothing when no datagram is waiting.
  Result<std::optional<std::size_t>> try_receive(std::span<std::uint8_t> buffer);
  //! Sends one datagram to the most recent sender.
  Status send(std::span<const std::uint8_t> bytes);
  //! Whether the kernel dropped datagrams on this socket since the last call (its receive buffer was
  //! full): the datagrams still waiting are then older than ones the sender has sent since. False when
  //! the kernel cannot tell.
  bool dropped_since_last_call();

  std::uint16_t local_port() const { return local_port_; }

 private:
  enum class Got { Datagram, Nothing, Foreign };
  //! One recvfrom; `n` is the byte count of a datagram from the accepted host.
  Result<Got> receive_one(std::span<std::uint8_t> buffer, int flags, std::size_t& n);
  //! Waits in slices (for the interrupt check, or after a foreign datagram) until the deadline.

  int fd_;
  std::uint16_t local_port_;
  std::chrono::milliseconds timeout_;
  std::atomic<std::uint32_t> drops_seen_{0};
  std::optional<in_addr> accepted_host_;  // IPv4 host of the sender of states; unset: anyone
  // Set once connected: the one sender whose datagrams count (datagrams queued before the connect
  // still come through recvfrom and are checked against it).
  std::optional<sockaddr_in> accepted_sender_;
  std::mutex server_mutex_;
  sockaddr_storage server_{};
  socklen_t server_len_ = 0;  // 0: no state received yet
};

}  // namespace korvex::net
