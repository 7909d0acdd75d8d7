/*
 * Reads the arm's commands from a UDP socket and writes states back to it. The constructor asks
 * the kernel to timestamp each datagram. `receive` reads one datagram without blocking and takes
 * that timestamp when it is present. `wait` sleeps in poll until data arrives or a deadline
 * passes. `drain` calls `receive` until it returns nothing.
 */
#include "sim/command_inbox.hpp"

#include <poll.h>

#include <cstring>
#include <ctime>

namespace korvex::sim {

CommandInbox::CommandInbox(int fd, std::uint16_t version) : fd_(fd), version_(version) {
  // With this option set, recvmsg attaches an SCM_TIMESTAMPNS control message that `receive`
  // reads; without it, `receive` keeps the local clock reading.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

std::optional<std::size_t> CommandInbox::receive(ArrivalClock::time_point& at) {
  iovec iov{in_.data(), in_.size()};
  // Room for exactly one timespec control message, aligned as CMSG_FIRSTHDR and CMSG_DATA require.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_DONTWAIT returns -1 at once when nothing waits, which ends drain's loop.
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  at = ArrivalClock::now();
  if (const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
    timespec t;
    std::memcpy(&t, CMSG_DATA(cm), sizeof t);
    // The kernel stamp counts from the realtime epoch, so it maps directly onto system_clock.
    at = ArrivalClock::time_point(std::chrono::duration_cast<ArrivalClock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  }
  return static_cast<std::size_t>(n);
}

void CommandInbox::wait(TickClock::Clock::time_point deadline) const {
  // Rounding up keeps a wait of 0.2 ms from becoming a 0 ms poll that returns at once; for
  // example, 0.2 ms becomes 1 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TickClock::Clock::now()).count();
  if (left <= 0) return;
  pollfd p{fd_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(left));
}

void CommandInbox::send(const sockaddr_in& to, std::span<const std::uint8_t> bytes) const {
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace korvex::sim
