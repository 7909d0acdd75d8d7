#pragma once
// The arm's UDP side: a 1 ms grid on the steady clock, robot commands in with the kernel's arrival
// time, state datagrams out.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

#include "korvex/wire/robot/codec.hpp"

namespace korvex::sim {

//! Ticks every millisecond of the steady clock.
class TickClock {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPeriod{1};
  //! After a stall longer than this the grid restarts at now instead of catching up with a burst.
  static constexpr std::chrono::milliseconds kMaxLag{50};

  //! Sleeps until the next tick.
  void sleep_until_next() {
    next_ += kPeriod;
    const auto now = Clock::now();
    if (now - next_ > kMaxLag) next_ = now;
    std::this_thread::sleep_until(next_);
  }
  //! The grid starts again from now.
  void restart() { next_ = Clock::now(); }

 private:
  Clock::time_point next_ = Clock::now();
};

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
