#pragma once
// The arm's UDP side: robot commands in with the kernel's arrival time, state datagrams out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "korvex/wire/robot/codec.hpp"
#include "sim/tick_clock.hpp"

namespace korvex::sim {

//! The arm's UDP socket (not owned): commands of one protocol version in, states out.
class CommandInbox {
 public:
  //! The clock of the kernel's receive timestamps.
  using ArrivalClock = std::chrono::system_clock;

  CommandInbox(int fd, std::uint16_t version);

  //! Takes every waiting command without blocking; `newest` keeps the one answering the newest state.
  //! `arrived(command, time)` sees each well-formed command.
  template <class Arrived>
  void drain(std::optional<RobotCommand>& newest, Arrived&& arrived);
  //! Waits until a datagram is waiting or the deadline has passed.
  void wait(TickClock::Clock::time_point deadline) const;
  //! One datagram to `to`.
  void send(const sockaddr_in& to, std::span<const std::uint8_t> bytes) const;

 private:
  //! One waiting datagram and its arrival, or none when nothing waits.
  std::optional<std::size_t> receive(ArrivalClock::time_point& at);

  int fd_;
  std::uint16_t version_;
  std::array<std::uint8_t, 1024> in_{};
};

template <class Arrived>
void CommandInbox::drain(std::optional<RobotCommand>& newest, Arrived&& arrived) {
  ArrivalClock::time_point at{};
  while (auto n = receive(at)) {
    auto command = decode_command(std::span<const std::uint8_t>(in_.data(), *n), version_);
    if (!command) continue;  // a datagram of another size
    if (!newest || command->message_id >= newest->message_id) newest = *command;
    arrived(*command, at);
  }
}

}  // namespace korvex::sim
